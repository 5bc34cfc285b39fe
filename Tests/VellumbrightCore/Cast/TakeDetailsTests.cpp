#include "VellumbrightCore/Cast/TakeDetails.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "CastLibrary.hpp"
#include "TestSupport/FailureMessage.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/TakeWindows.hpp"

using namespace vb;
using nlohmann::json;

namespace {

const std::string kept = "2026-03-01T09:00:00Z";

// Anna speaks on screen in "d"; Bea is heard over "v"; "c" is a recorded take of Anna, heard
// only; "n" is spoken by someone the cast does not know; "l" is locked. Cal has two sheets.
json detailsChapter() {
  return {{"characters", {{{"name", "Anna"}}, {{"name", "Bea"}, {"elevenLabsVoiceId", "v-bea"}}, {{"name", "Cal"}}}},
          {"objects", {{{"name", "Hat"}}, {{"name", "Lamp"}}}},
          {"references",
           {{{"id", "anna-sheet"}, {"kind", "character"}, {"name", "Anna"}},
            {{"id", "bea-sheet"}, {"kind", "character"}, {"name", " bea"}},
            {{"id", "cal-1"}, {"kind", "character"}, {"name", "Cal"}},
            {{"id", "cal-2"}, {"kind", "character"}, {"name", "CAL"}},
            {{"id", "hat-ref"}, {"kind", "object"}, {"name", "Hat"}}}},
          {"shots",
           {{{"id", "d"}, {"number", 1}, {"title", "Door"}, {"mode", "DIALOGUE"}, {"role", "Anna"},
             {"visual", "Anna opens the door."}, {"referenceIds", {"anna-sheet", "hat-ref", "x"}},
             {"silentCharacters", {"Bea"}}, {"objectNames", {"Hat"}}, {"videoPrompt", "Custom prompt."},
             {"reviewed", true}},
            {{"id", "v"}, {"number", 2}, {"mode", "VOICE_OVER"}, {"role", "Bea"},
             {"referenceIds", {"x", "anna-sheet", "hat-ref"}}, {"reviewed", true}},
            {{"id", "c"}, {"number", 3}, {"mode", "VOICE_OVER"}, {"role", "Anna"}, {"clip", "take-c.wav"}},
            {{"id", "n"}, {"number", 4}, {"mode", "VOICE_OVER"}, {"role", "Old Man"}},
            {{"id", "l"}, {"number", 5}, {"mode", "DIALOGUE"}, {"role", "Anna"}, {"renderLocked", true}}}},
          {"queue", {{{"shotId", "d"}}, {{"shotId", "v"}}, {{"x", 1}}}}};
}

class TakeDetailsTest : public test::CastLibraryTest {
 protected:
  TakeDetailsTest() { put(detailsChapter()); }

  // The take as the take list shows it to the editor.
  Take shown(const std::string& id) {
    for (const Take& take : takes(engine(), chapter, std::nullopt).items) {
      if (take.id == id) return take;
    }
    ADD_FAILURE() << "no take " << id;
    return {};
  }
  json storedTake(const std::string& id) {
    const json chapterNow = stored();
    for (const json& take : chapterNow["shots"]) {
      if (take["id"] == id) return take;
    }
    return nullptr;
  }
  std::vector<std::string> listed(const json& take, const char* key) {
    return take.value(key, json::array()).get<std::vector<std::string>>();
  }
  // Saves the take's stored texts and links with the given voice and prompt choices.
  NativeTakeSaveResult saveAsStored(const std::string& id, std::optional<std::string> role,
                                    std::optional<std::string> mode, std::optional<std::string> prompt = std::nullopt,
                                    bool updatePrompt = false) {
    const json take = storedTake(id);
    return saveTakeDetails(engine(), chapter, shown(id), take.value("title", ""), take.value("text", ""),
                           take.value("visual", ""), listed(take, "silentCharacters"), listed(take, "objectNames"),
                           prompt, role, mode, updatePrompt);
  }
};

TEST_F(TakeDetailsTest, RefusedEditsWriteNothing) {
  Take staleCopy = shown("d");
  staleCopy.title = "Door (old)";
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"editing a locked take", [&] { saveAsStored("l", std::nullopt, std::nullopt); },
       "Unlock the take before editing it."},
      {"linking a locked take", [&] { setTakeLinks(engine(), chapter, "l", {"Bea"}, {}); },
       "Unlock the take before changing its links."},
      {"a stale copy",
       [&] { saveTakeDetails(engine(), chapter, staleCopy, "T", "x", "v", {}, {}, std::nullopt, std::nullopt, std::nullopt, false); },
       "This take changed. Refresh before saving."},
      {"a mode that is neither", [&] { saveAsStored("d", std::nullopt, "NARRATOR"); }, "Choose on screen or voice-over."},
      {"a previewed mode that is neither",
       [&] { takeLivePrompt(engine(), chapter, "d", "T", "x", "v", {}, {}, std::nullopt, "NARRATOR"); },
       "Choose on screen or voice-over."},
      {"an unknown speaker", [&] { saveAsStored("d", "Zed", std::nullopt); },
       "Choose a speaker from this chapter’s characters."},
      {"an unknown take", [&] { setTakeLinks(engine(), chapter, "nope", {}, {}); }, "Take not found."},
      {"an unknown take's state", [&] { takeEditState(engine(), chapter, "nope"); }, "Take not found."},
  };
  const LoadedChapter before = load(engine(), chapter);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test::failureMessage(c.call), c.message);
    const LoadedChapter after = load(engine(), chapter);
    EXPECT_EQ(after.revision, before.revision);
    EXPECT_EQ(after.project, before.project);
  }
}

TEST_F(TakeDetailsTest, AChangedVoiceCarriesTheSpeakerSheet) {
  struct Case {
    const char* name;
    std::string take;
    std::optional<std::string> role, mode;
    std::vector<std::string> referenceIds;
    std::string storedRole, storedMode;
    bool voiceChanged;
  };
  const std::vector<Case> cases = {
      {"heard, now seen: the speaker's one sheet goes last", "v", std::nullopt, "DIALOGUE",
       {"x", "anna-sheet", "hat-ref", "bea-sheet"}, "Bea", "DIALOGUE", true},
      {"another speaker on screen", "d", "bea", std::nullopt, {"hat-ref", "x", "bea-sheet"}, "Bea", "DIALOGUE", true},
      {"seen, now heard: the sheet goes", "d", std::nullopt, "VOICE_OVER", {"hat-ref", "x"}, "Anna", "VOICE_OVER", true},
      {"the same speaker and mode, respelled", "d", "  ANNA ", "DIALOGUE", {"anna-sheet", "hat-ref", "x"}, "Anna",
       "DIALOGUE", false},
      {"a speaker with two sheets gets none", "v", "cal", "DIALOGUE", {"x", "anna-sheet", "hat-ref"}, "Cal", "DIALOGUE", true},
      {"a speaker outside the cast, respelled, keeps the given spelling", "n", "old  man", "DIALOGUE", {}, "old  man",
       "DIALOGUE", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(detailsChapter());
    const NativeTakeSaveResult result = saveAsStored(c.take, c.role, c.mode);
    EXPECT_EQ(result.voiceChanged, c.voiceChanged);
    const json take = storedTake(c.take);
    EXPECT_EQ(listed(take, "referenceIds"), c.referenceIds);
    EXPECT_EQ(take["role"], c.storedRole);
    EXPECT_EQ(take["mode"], c.storedMode);
    EXPECT_EQ(take["reviewed"], false);
  }
}

TEST_F(TakeDetailsTest, LinksKeepToTheCastAndPromptsFollowThem) {
  struct Case {
    const char* name;
    std::string take;
    std::vector<std::string> silent, objects;
    std::optional<std::string> prompt;
    bool updatePrompt;
    std::vector<std::string> storedSilent, storedObjects, referenceIds;
    std::string videoPrompt;  // "refreshed" for a prompt rebuilt from the script and links
  };
  const std::vector<Case> cases = {
      {"the on-screen speaker is never silent", "d", {"Anna", "Bea"}, {"Hat"}, std::nullopt, true, {"Bea"}, {"Hat"},
       {"anna-sheet", "hat-ref", "x"}, "Custom prompt."},
      {"unknown names go, respelling is no change", "d", {"bea ", "Zed"}, {"HAT", "Hammer"}, std::nullopt, true, {"Bea"},
       {"Hat"}, {"anna-sheet", "hat-ref", "x"}, "Custom prompt."},
      {"a new link refreshes the prompt on request", "d", {"Bea"}, {"Hat", "Lamp"}, std::nullopt, true, {"Bea"},
       {"Hat", "Lamp"}, {"anna-sheet", "hat-ref", "x"}, "refreshed"},
      {"without the request the custom prompt stays", "d", {}, {"Hat"}, std::nullopt, false, {}, {"Hat"},
       {"anna-sheet", "hat-ref", "x"}, "Custom prompt."},
      {"a blank prompt is no prompt", "d", {"Bea"}, {"Hat"}, " \n ", false, {"Bea"}, {"Hat"},
       {"anna-sheet", "hat-ref", "x"}, "Custom prompt."},
      {"a given prompt is kept as given", "d", {"Bea"}, {"Hat"}, "A new prompt.", true, {"Bea"}, {"Hat"},
       {"anna-sheet", "hat-ref", "x"}, "A new prompt."},
      {"a heard speaker may be seen silently; their sheet leaves, others stay", "v", {"Bea", "Anna"}, {}, std::nullopt,
       false, {"Bea", "Anna"}, {}, {"x", "hat-ref"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(detailsChapter());
    const json before = storedTake(c.take);
    saveTakeDetails(engine(), chapter, shown(c.take), "New title", "New text", "New visual", c.silent, c.objects,
                    c.prompt, std::nullopt, std::nullopt, c.updatePrompt);
    const json take = storedTake(c.take);
    EXPECT_EQ(take["title"], "New title");
    EXPECT_EQ(take["visual"], "New visual");
    EXPECT_EQ(listed(take, "silentCharacters"), c.storedSilent);
    EXPECT_EQ(listed(take, "objectNames"), c.storedObjects);
    EXPECT_EQ(listed(take, "referenceIds"), c.referenceIds);
    if (c.videoPrompt == "refreshed") {
      EXPECT_NE(take["videoPrompt"].get<std::string>().find("LINKED SCENE SUBJECTS:"), std::string::npos);
    } else if (c.videoPrompt.empty()) {
      EXPECT_FALSE(take.contains("videoPrompt"));
    } else {
      EXPECT_EQ(take["videoPrompt"], c.videoPrompt);
    }
    EXPECT_EQ(take["reviewed"], false);
    json queue = json::array();
    const json chapterNow = stored();
    for (const json& entry : chapterNow["queue"]) queue.push_back(entry);
    json expected = json::array();
    const json original = detailsChapter();
    for (const json& entry : original["queue"]) {
      if (entry.value("shotId", "") != c.take) expected.push_back(entry);
    }
    EXPECT_EQ(queue, expected) << "the saved take leaves the queue";
  }
}

TEST_F(TakeDetailsTest, TheSameLinksWriteNothingAndNewLinksReplaceTheCustomPrompt) {
  const std::int64_t revision = load(engine(), chapter).revision;
  setTakeLinks(engine(), chapter, "d", {"BEA", "Anna"}, {" hat"});
  EXPECT_EQ(load(engine(), chapter).revision, revision) << "the speaker is dropped and respelling is no change";

  setTakeLinks(engine(), chapter, "d", {"Bea", "Cal"}, {});
  json take = storedTake("d");
  EXPECT_EQ(listed(take, "silentCharacters"), (std::vector<std::string>{"Bea", "Cal"}));
  EXPECT_EQ(listed(take, "objectNames"), std::vector<std::string>{});
  EXPECT_NE(take["videoPrompt"].get<std::string>().find("LINKED SCENE SUBJECTS:"), std::string::npos);
  EXPECT_EQ(take["reviewed"], false);
  EXPECT_EQ(stored()["queue"], json::array({{{"shotId", "v"}}, {{"x", 1}}}));

  setTakeLinks(engine(), chapter, "v", {"Bea", "Cal"}, {});
  EXPECT_EQ(listed(storedTake("v"), "silentCharacters"), std::vector<std::string>{"Cal"})
      << "a heard speaker is not their own silent character either";
}

TEST_F(TakeDetailsTest, TheEditorReadsTheTakeAndPreviewsWithoutSaving) {
  const NativeTakeEditState state = takeEditState(engine(), chapter, "d");
  EXPECT_EQ(state.silentCharacters, std::vector<std::string>{"Bea"});
  EXPECT_EQ(state.objectNames, std::vector<std::string>{"Hat"});
  EXPECT_EQ(state.speaker, "Anna");
  EXPECT_EQ(state.characters, (std::vector<std::string>{"Anna", "Bea", "Cal"}));
  EXPECT_EQ(state.objects, (std::vector<std::string>{"Hat", "Lamp"}));
  EXPECT_TRUE(state.customPrompt);
  EXPECT_EQ(state.role, "Anna");
  EXPECT_EQ(state.mode, "DIALOGUE");
  EXPECT_EQ(takeEditState(engine(), chapter, "v").speaker, std::nullopt) << "a heard speaker is not shown on screen";
  EXPECT_FALSE(takeEditState(engine(), chapter, "v").customPrompt);

  const std::int64_t revision = load(engine(), chapter).revision;
  EXPECT_EQ(takeLivePrompt(engine(), chapter, "d", "T", "x", "v", {"Bea"}, {"hat"}, std::nullopt, std::nullopt),
            state.livePrompt)
      << "the same links keep the custom prompt";
  const std::string refreshed =
      takeLivePrompt(engine(), chapter, "d", "T", "x", "v", {"Bea", "Cal"}, {"Hat"}, std::nullopt, std::nullopt);
  EXPECT_NE(refreshed.find("LINKED SCENE SUBJECTS:"), std::string::npos);
  EXPECT_NE(refreshed.find("Cal"), std::string::npos);
  EXPECT_EQ(load(engine(), chapter).revision, revision);
}

TEST_F(TakeDetailsTest, ASavedVoiceChangeReportsAudioAndConversion) {
  // "c" plays a kept conversion of its first recording, which is still in the media folder.
  json chapterWithVoices = detailsChapter();
  json& c = chapterWithVoices["shots"][2];
  c["clip"] = "voice-k1.wav";
  c["voiceChange"] = {{"voiceId", "v-old"}, {"jobId", "J"}, {"itemId", "k1"}};
  chapterWithVoices["voiceJobs"] = json::array({{{"id", "J"},
                                                  {"items",
                                                   {{{"id", "k1"}, {"shotId", "c"}, {"status", "accepted"},
                                                     {"file", "voice-k1.wav"}, {"sourceClip", "take-c.wav"},
                                                     {"decidedAt", kept}}}}}});
  chapterWithVoices["renderJobs"] = json::array({{{"id", "r1"}, {"shotId", "c"}, {"createdAt", "2026-02-01T00:00:00Z"}},
                                                 {{"id", "r2"}, {"shotId", "c"}, {"createdAt", "2026-04-01T00:00:00Z"}}});
  struct Case {
    const char* name;
    json chapter;
    std::string take;
    std::optional<std::string> role;
    NativeTakeSaveResult result;
    std::string clip;
  };
  const std::vector<Case> cases = {
      {"no recording", detailsChapter(), "d", "Bea", {true, false, false, false}, ""},
      {"recorded, the new speaker has a voice", detailsChapter(), "c", "Bea", {true, false, true, true}, "take-c.wav"},
      {"recorded, the new speaker has no voice", detailsChapter(), "c", "Cal", {true, false, true, false}, "take-c.wav"},
      {"recorded, same speaker", detailsChapter(), "c", "anna", {false, false, true, false}, "take-c.wav"},
      {"a kept conversion goes back to the first recording", chapterWithVoices, "c", "Bea", {true, true, true, true},
       "take-c.wav"},
  };
  library.media(chapter, "take-c.wav");
  library.media(chapter, "voice-k1.wav");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(c.chapter);
    EXPECT_EQ(saveAsStored(c.take, c.role, std::nullopt), c.result);
    const json take = storedTake(c.take);
    EXPECT_EQ(take.value("clip", ""), c.clip);
    if (c.result.restoredOriginal) {
      EXPECT_FALSE(take.contains("voiceChange"));
      const json renders = stored()["renderJobs"];
      EXPECT_EQ(renders[0]["staleAudio"], false) << "rendered before the conversion was kept";
      EXPECT_EQ(renders[1]["staleAudio"], true);
    }
  }
}

}  // namespace
