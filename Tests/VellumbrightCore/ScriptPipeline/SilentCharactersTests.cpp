#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "VellumbrightCore/ScriptPipeline/SilentCharacters.hpp"

using namespace vb;
using namespace vb::NativeScriptPlan;
using nlohmann::json;

namespace {

json cast(const std::vector<std::string>& names) {
  json list = json::array();
  for (const std::string& name : names) list.push_back({{"name", name}, {"description", "Someone."}});
  return list;
}

json silentAfter(const json& characters, json take, bool storyOnly = false) {
  json shots = json::array({std::move(take)});
  addMentionedSilentCharacters(characters, shots, std::nullopt, storyOnly);
  return shots[0].contains("silentCharacters") ? shots[0]["silentCharacters"] : json();
}

}  // namespace

TEST(SilentCharacters, NamesAreFoundAsWholeWordsTakenLiterally) {
  struct Case {
    std::string name;
    std::string text;
    bool found;
  };
  const std::vector<Case> cases = {
      {"Ann", "ann's bag was empty", true},
      {"Ann", "Anne walked in", false},
      {"Ann", "hannah", false},
      {"Ann", "ANN", true},
      {"Ann", "ann_b left", false},
      {"Ann", "ann2", false},
      {"Dr. Reed", "dr. reed nodded", true},
      {"Dr. Reed", "drx reed nodded", false},
      {"Dr.  Reed", "Dr.\nReed nodded", true},
      {"a+b", "then a+b came", true},
      {"a+b", "then aab came", false},
      {"(x", "and (x left", true},
      {"back\\", "the back\\ door", true},
      {"back\\", "the back door", false},
      {"Zoë", "zoë smiled", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " in " + c.text);
    const json expected = c.found ? json::array({c.name}) : json::array();
    EXPECT_EQ(silentAfter(cast({c.name}), {{"mode", "VOICE_OVER"}, {"role", "Narrator"}, {"text", c.text}}), expected);
  }
}

TEST(SilentCharacters, EvidenceFieldsSpeakersAndFirstPerson) {
  const json characters = cast({"Tom", "Ann", "Zed"});
  struct Case {
    const char* name;
    json take;
    bool storyOnly;
    json expected;
  };
  const std::vector<Case> cases = {
      {"a dialogue take loses its own speaker",
       {{"mode", "DIALOGUE"}, {"role", "tom"}, {"text", "Tom and Ann"}, {"silentCharacters", {"TOM"}}}, false,
       json::array({"Ann"})},
      {"a voice-over take keeps it",
       {{"mode", "VOICE_OVER"}, {"role", "Tom"}, {"text", "He went."}, {"silentCharacters", {"TOM"}}}, false,
       json::array({"Tom"})},
      {"a first-person voice-over adds its speaker", {{"mode", "VOICE_OVER"}, {"role", "Tom"}, {"text", "I ran"}}, false,
       json::array({"Tom"})},
      {"a narrator is nobody", {{"mode", "VOICE_OVER"}, {"role", "Narrator"}, {"text", "I ran"}}, false, json::array()},
      {"nor a voice-over role", {{"mode", "VOICE_OVER"}, {"role", "Voice Over"}, {"text", "we ran"}}, false,
       json::array()},
      {"third person adds nobody", {{"mode", "VOICE_OVER"}, {"role", "Tom"}, {"text", "Iris ran"}}, false,
       json::array()},
      {"visual counts", {{"mode", "VOICE_OVER"}, {"visual", "Zed waits."}}, false, json::array({"Zed"})},
      {"only story texts with storyOnly", {{"mode", "VOICE_OVER"}, {"visual", "Zed waits."}, {"continuity", "Ann"}},
       true, json::array()},
      {"the title is story", {{"mode", "VOICE_OVER"}, {"title", "Ann alone"}}, true, json::array({"Ann"})},
      {"the story part of the video prompt",
       {{"mode", "VOICE_OVER"},
        {"videoPrompt", "Zed stands.\nLINKED SCENE SUBJECTS:\nAnn: a girl.\n<Picture 2> is the character sheet for Tom."}},
       false, json::array({"Zed"})},
      {"names of no character are dropped, cast order kept",
       {{"mode", "VOICE_OVER"}, {"silentCharacters", {"Ghost", "zed", "tom"}}}, false, json::array({"Tom", "Zed"})},
      {"a list with a number starts empty", {{"mode", "VOICE_OVER"}, {"silentCharacters", {"zed", 4}}}, false,
       json::array()},
      {"nothing to list still writes the key", {{"mode", "DIALOGUE"}, {"role", "Tom"}}, false, json::array()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(silentAfter(characters, c.take, c.storyOnly), c.expected);
  }
}

TEST(SilentCharacters, OnlyTheGivenTakesChangeAndBlankNamesMatchNothing) {
  const json characters = json::array({{{"name", "Ann"}}, {{"name", "  "}}, {{"name", 12}}, {{"name", "Ann"}}});
  json shots = json::array({{{"text", "Ann"}}, {{"text", "Ann"}}, {{"text", "anything"}}});
  addMentionedSilentCharacters(characters, shots, std::vector<std::size_t>{2, 1, 7}, false);
  EXPECT_FALSE(shots[0].contains("silentCharacters"));
  // Two entries of the cast with the name are both listed once.
  EXPECT_EQ(shots[1]["silentCharacters"], json::array({"Ann", "Ann"}));
  EXPECT_EQ(shots[2]["silentCharacters"], json::array());
}

TEST(SilentCharacters, ReconcileKeepsVoicesAndRenamesCharacterPictures) {
  json chapter = {
      {"characters", json::array({{{"name", "Anna"}, {"elevenLabsVoiceId", "v1"}, {"description", "Old."}},
                                  {{"name", "anna"}, {"elevenLabsVoiceId", "v2"}},
                                  {{"name", "Cy"}, {"elevenLabsVoiceId", "v3"}}})},
      {"references", json::array({{{"kind", "character"}, {"name", "anna"}, {"description", "Old."}, {"file", "a.png"}},
                                  {{"kind", "character"}, {"name", "Cy"}, {"description", "Gone."}},
                                  {{"kind", "style"}, {"name", "Ben"}},
                                  {{"kind", "character"}, {"name", "ben"}, {"description", "Was."}},
                                  "not an entry"})},
  };
  const json fresh = json::array({{{"name", "ANNA "}, {"description", "Young."}, {"elevenLabsVoiceId", "stale"}},
                                  {{"name", "Ben"}, {"voice", "Deep."}}});
  reconcileCharacters(chapter, fresh);
  EXPECT_EQ(chapter["characters"],
            json::array({{{"name", "ANNA "}, {"description", "Young."}, {"elevenLabsVoiceId", "v1"}},
                         {{"name", "Ben"}, {"voice", "Deep."}, {"elevenLabsVoiceId", ""}}}));
  EXPECT_EQ(chapter["references"],
            json::array({{{"kind", "character"}, {"name", "ANNA "}, {"description", "Young."}, {"file", "a.png"}},
                         {{"kind", "character"}, {"name", "Cy"}, {"description", "Gone."}},
                         {{"kind", "style"}, {"name", "Ben"}},
                         {{"kind", "character"}, {"name", "Ben"}},  // Ben has no description: the key goes
                         "not an entry"}));

  json bare = json::object();
  reconcileCharacters(bare, json::array());
  EXPECT_EQ(bare, json({{"characters", json::array()}, {"references", json::array()}}));
}
