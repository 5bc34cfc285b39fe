#include "VellumbrightCore/RenderQueue/NativeRenderSoundDirections.hpp"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TestSupport/ChapterLibrary.hpp"
#include "TestSupport/FailureMessage.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/TakeTools/SoundCueModel.hpp"

namespace vb {
namespace {

using nlohmann::json;
using test::chapterA;
using test::failureMessage;

json spokenTake(const std::string& id, int number, double end) {
  return {{"id", id},
          {"number", number},
          {"title", "Door"},
          {"mode", "DIALOGUE"},
          {"role", "Anna"},
          {"start", 0},
          {"end", end},
          {"clip", id + ".wav"},
          {"text", "The words of " + id + "."},
          {"visual", "Anna at the door."},
          {"videoPrompt", "Anna opens the door."},
          {"reviewed", true},
          {"renderPromptOptions", {{"includeSoundEffects", true}}}};
}

// Two spoken takes that want sound effects (d2 with stored cues), a narrated one that wants them
// too, and a spoken one that does not. The chapter's text model is the loopback Ollama server.
class RenderSoundDirections : public ::testing::Test {
 protected:
  void SetUp() override {
    json chapter = test::chapterDocument(chapterA, 0);
    chapter["scriptModel"] = "ollama";
    chapter["ollamaUrl"] = model.url();
    json d2 = spokenTake("d2", 2, 3);
    d2["soundEffects"] = {{"prompt", "\n0\u20131s: wind\n"}};
    json v1 = spokenTake("v1", 3, 3);
    v1["mode"] = "VOICE_OVER";
    json quiet = spokenTake("d4", 4, 9.13);
    quiet.erase("renderPromptOptions");
    chapter["shots"] = {spokenTake("d1", 1, 3), d2, v1, quiet, spokenTake("d5", 5, 9.13)};
    chapter["keyframes"] = json::array();
    for (const char* take : {"d1", "d2", "v1", "d4", "d5"})
      chapter["keyframes"].push_back({{"id", std::string(take) + "-k"}, {"shotId", take}, {"file", std::string(take) + "-k.png"}});
    save(engine, chapter, 0);
    model.answer = breeze;
  }

  std::vector<NativeRenderItem> prepare(const std::vector<NativeRenderItem>& items, const NativeRenderOptions& options = {},
                                        const std::string& chapterID = chapterA) {
    return prepareRenderSoundDirections(
        engine, chapterID, items, options, [](const std::string&) -> std::optional<std::string> { return std::nullopt; },
        [](const platform::HttpRequest& request) { return test::SoundCueModel::send()(request, {}); }, [](double) {});
  }
  json take(std::size_t index) { return load(engine, chapterA).project["shots"][index]; }

  const std::string breeze = "0.0\u20133.0s: faint breeze";
  test::ChapterLibrary library;
  NativeEngine& engine = *library.engine;
  test::SoundCueModel model;
};

TEST_F(RenderSoundDirections, SpokenTakesGetTheirDirectionWrittenOnce) {
  const std::vector<NativeRenderItem> items = {NativeRenderItem("d1"), NativeRenderItem("d2"), NativeRenderItem("v1"),
                                               NativeRenderItem("d4"), NativeRenderItem("d1")};
  const json before = load(engine, chapterA).project["shots"];
  const auto prepared = prepare(items);
  ASSERT_EQ(prepared.size(), items.size());
  EXPECT_EQ(prepared[0].soundEffectsPrompt, breeze);
  EXPECT_EQ(prepared[1].soundEffectsPrompt, "0\u20131s: wind") << "stored cues, trimmed";
  EXPECT_EQ(prepared[2], items[2]) << "a narrated take";
  EXPECT_EQ(prepared[3], items[3]) << "a take that does not ask for sound effects";
  EXPECT_EQ(prepared[4].soundEffectsPrompt, breeze) << "the same take again";

  ASSERT_EQ(model.requests(), 1u);
  const json& sent = model.asked[0];
  std::set<std::string> keys;
  for (const auto& [key, value] : sent.items()) keys.insert(key);
  EXPECT_EQ(keys, (std::set<std::string>{"duration", "text", "visual"}));
  EXPECT_EQ(sent["duration"], 3);
  EXPECT_EQ(sent["text"], "The words of d1.");
  EXPECT_EQ(sent["visual"], "Anna at the door.");

  const json d1 = take(0);
  EXPECT_EQ(d1["soundEffects"]["prompt"], breeze);
  EXPECT_EQ(d1["videoPrompt"], before[0]["videoPrompt"]);
  EXPECT_EQ(d1["reviewed"], true);
  for (std::size_t i = 1; i < before.size(); ++i) EXPECT_EQ(take(i), before[i]);

  // What was paid for is found the next time.
  EXPECT_EQ(prepare(items), prepared);
  EXPECT_EQ(model.requests(), 1u);

  NativeRenderOptions without;
  without.includeSoundEffects = false;
  EXPECT_EQ(prepare(items, without, test::chapterB), items) << "nothing is read, not even the chapter";
}

TEST_F(RenderSoundDirections, AnAnswerThatFailsItsCheckEndsTheCallAndIsNotKept) {
  struct Case {
    const char* name;
    std::string take;
    std::string answer;
    std::string error;  // empty: kept
  };
  const std::vector<Case> cases = {
      {"too long", "d1", std::string(4'001, 'x'), "Sound effects direction exceeds 4,000 characters."},
      {"past the take's end", "d5", "0\u20139.16s: hum", "Sound effects line 1 must fit within the take duration (9.13s)."},
      {"within the tolerance", "d5", "0\u20139.15s: hum", ""},
      {"the longest", "d1", std::string(4'000, 'x'), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model.answer = c.answer;
    const auto before = library.collections();
    std::vector<NativeRenderItem> prepared;
    EXPECT_EQ(failureMessage([&] { prepared = prepare({NativeRenderItem(c.take)}); }),
              c.error.empty() ? "(no failure)" : c.error);
    if (!c.error.empty()) {
      EXPECT_EQ(library.collections(), before);
      continue;
    }
    ASSERT_EQ(prepared.size(), 1u);
    EXPECT_EQ(prepared[0].soundEffectsPrompt, c.answer);
    EXPECT_EQ(take(c.take == "d1" ? 0 : 4)["soundEffects"]["prompt"], c.answer);
  }
}

TEST_F(RenderSoundDirections, ABlankRequestedDirectionIsWrittenAfreshWithoutReplacingStoredCues) {
  NativeRenderItem blank("d2");
  blank.soundEffectsPrompt = "  ";
  const auto prepared = prepare({blank});
  ASSERT_EQ(prepared.size(), 1u);
  EXPECT_EQ(prepared[0].soundEffectsPrompt, breeze);
  EXPECT_EQ(model.requests(), 1u);
  EXPECT_EQ(take(1)["soundEffects"]["prompt"], "\n0\u20131s: wind\n");
}

TEST_F(RenderSoundDirections, CuesTheUserWritesWhileTheModelIsAskedAreKept) {
  // The engine stays free while the model is asked.
  model.whileAsked = [this](const json&) {
    LoadedChapter current = load(engine, chapterA);
    current.project["shots"][0]["soundEffects"] = {{"prompt", "0\u20132s: rain"}};
    save(engine, current.project, current.revision);
  };
  const auto prepared = prepare({NativeRenderItem("d1")});
  ASSERT_EQ(prepared.size(), 1u);
  EXPECT_EQ(prepared[0].soundEffectsPrompt, breeze);
  EXPECT_EQ(take(0)["soundEffects"]["prompt"], "0\u20132s: rain");
}

}  // namespace
}  // namespace vb
