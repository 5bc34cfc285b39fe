#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "VellumbrightCore/Cast/SubjectLinks.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"

using namespace vb;
using nlohmann::json;

TEST(KeyframeStale, FollowsTheKeyframesRecordedAtTheSwap) {
  const json frames = json::array({
      {{"id", "O1"}, {"shotId", "t"}},
      {{"id", "O2"}, {"shotId", "t"}},
      {{"id", "E1"}, {"shotId", "t"}, {"position", "end"}},
      {{"id", "E2"}, {"shotId", "t"}, {"position", "end"}},
      {{"shotId", "u"}},
  });
  auto change = [](json opening, json closing) {
    return json{{"keyframeId", opening}, {"endKeyframeId", closing}, {"at", "2026-12-17T10:00:00Z"}};
  };
  struct Case {
    const char* name;
    json take;
    bool stale;
  };
  const std::vector<Case> cases = {
      {"no subject change, no keyframe", {{"id", "t"}, {"keyframeId", nullptr}}, false},
      {"a subject change that is not a record", {{"id", "t"}, {"keyframeId", nullptr}, {"subjectChange", "x"}}, false},
      {"no opening keyframe", {{"id", "t"}, {"keyframeId", nullptr}, {"subjectChange", change("O1", nullptr)}}, true},
      {"opening keyframe gone", {{"id", "t"}, {"keyframeId", "O9"}, {"subjectChange", change(nullptr, nullptr)}}, true},
      {"opening keyframe without an id", {{"id", "u"}, {"subjectChange", change(nullptr, nullptr)}}, true},
      {"opening keyframe still the recorded one", {{"id", "t"}, {"keyframeId", "O1"}, {"subjectChange", change("O1", nullptr)}}, true},
      {"opening keyframe by default (newest) still the recorded one", {{"id", "t"}, {"subjectChange", change("O2", nullptr)}}, true},
      {"opening replaced, no closing keyframe", {{"id", "t"}, {"keyframeId", "O2"}, {"subjectChange", change("O1", nullptr)}}, false},
      {"opening replaced, closing still recorded",
       {{"id", "t"}, {"keyframeId", "O2"}, {"endKeyframeId", "E1"}, {"subjectChange", change("O1", "E1")}}, true},
      {"both replaced",
       {{"id", "t"}, {"keyframeId", "O2"}, {"endKeyframeId", "E2"}, {"subjectChange", change("O1", "E1")}}, false},
      {"a null in the record never equals a current id",
       {{"id", "t"}, {"keyframeId", "O1"}, {"endKeyframeId", "E1"}, {"subjectChange", change(nullptr, nullptr)}}, false},
      {"a recorded closing keyframe the take no longer names",
       {{"id", "t"}, {"keyframeId", "O2"}, {"endKeyframeId", "E9"}, {"subjectChange", change("O1", "E9")}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(keyframeStale(c.take, frames), c.stale);
  }
  EXPECT_FALSE(keyframeStale(json("not a take"), frames));
  EXPECT_TRUE(keyframeStale({{"id", "t"}, {"subjectChange", change("O1", nullptr)}}, json::object()))
      << "no keyframe list: no opening keyframe";
}

namespace {

std::string linkFailure(json chapter, const std::string& kind, const std::string& name, const std::vector<std::string>& ids) {
  const json before = chapter;
  try {
    setLinks(chapter, kind, name, ids);
  } catch (const NativeFailure& error) {
    EXPECT_EQ(chapter, before) << "a refused change changes nothing";
    return error.message;
  }
  return "(no failure)";
}

json linkChapter() {
  return {{"references",
           {{{"id", "mara-1"}, {"kind", "character"}, {"name", "Mara"}},
            {{"id", "mara-2"}, {"kind", "character"}, {"name", " mara "}},
            {{"id", "lamp"}, {"kind", "object"}, {"name", "Mara"}}}},
          {"shots",
           {{{"id", "a"}, {"mode", "DIALOGUE"}, {"role", "MARA"}, {"referenceIds", {"mara-1", "x"}}, {"reviewed", true}},
            {{"id", "b"}, {"mode", "VOICE_OVER"}, {"role", "Mara"}, {"referenceIds", {"mara-1", "x", "mara-2"}}, {"reviewed", true}},
            {{"id", "c"}, {"silentCharacters", {"MARA", "Bo", "mara "}}, {"reviewed", true}},
            {{"id", "d"}, {"silentCharacters", {"Bo", "Mara"}}, {"reviewed", true}},
            {{"id", "e"}, {"silentCharacters", {"Mara", "Bo"}}, {"reviewed", true}}}},
          {"queue", {{{"shotId", "b"}}, {{"shotId", "d"}}, {{"shotId", "c"}}, {{"x", 1}}}}};
}

}  // namespace

TEST(SetLinks, GivesACharacterExactlyTheChosenTakes) {
  json chapter = linkChapter();
  setLinks(chapter, "character", " Mara ", {"c", "d", "e"});
  const json& shots = chapter["shots"];
  EXPECT_EQ(shots[0]["referenceIds"], json::array({"mara-1", "x"})) << "her sheets stay where she speaks";
  EXPECT_EQ(shots[0]["silentCharacters"], json::array()) << "the list becomes present";
  EXPECT_EQ(shots[1]["referenceIds"], json::array({"x"})) << "a voice-over take loses her sheets";
  EXPECT_EQ(shots[1]["reviewed"], true) << "only links mark a take unreviewed";
  EXPECT_EQ(shots[2]["silentCharacters"], json::array({"Bo", "Mara"}));
  EXPECT_EQ(shots[2]["reviewed"], false);
  EXPECT_EQ(shots[3]["silentCharacters"], json::array({"Bo", "Mara"}));
  EXPECT_EQ(shots[3]["reviewed"], true) << "already the last entry, exactly";
  EXPECT_EQ(shots[4]["silentCharacters"], json::array({"Bo", "Mara"}));
  EXPECT_EQ(shots[4]["reviewed"], false) << "moved to the end";
  EXPECT_EQ(chapter["queue"], json::array({{{"shotId", "d"}}, {{"x", 1}}}));

  setLinks(chapter, "object", "Mara", {});
  EXPECT_EQ(chapter["shots"][0]["referenceIds"], json::array({"mara-1", "x"})) << "objects never touch sheets";
  EXPECT_EQ(chapter["shots"][0]["objectNames"], json::array());
}

TEST(SetLinks, RefusesBadTakes) {
  EXPECT_EQ(linkFailure(linkChapter(), "character", "Mara", {"c", "c"}), "Select valid takes.");
  EXPECT_EQ(linkFailure(linkChapter(), "character", "Mara", {"z"}), "Select valid takes.");
  EXPECT_EQ(linkFailure(linkChapter(), "character", "mara", {"c", "a"}), "Speaking takes cannot be marked as silent appearances.");
  EXPECT_EQ(linkFailure(linkChapter(), "character", "Mara", {"b"}), "(no failure)") << "a voice-over take is no speaking take";
  EXPECT_EQ(linkFailure(linkChapter(), "object", "Mara", {"a"}), "(no failure)");
}

TEST(SubjectLinkHelpers, TakeEditorAndSwapPieces) {
  const json chapter = {
      {"characters", {{{"name", "Anna"}}, {{"name", "Bea"}}, {{"name", 7}}}},
      {"references",
       {{{"id", "anna"}, {"kind", "character"}, {"name", "Anna"}},
        {{"id", "bea-1"}, {"kind", "character"}, {"name", "Bea"}},
        {{"id", "bea-2"}, {"kind", "character"}, {"name", "bea"}},
        {{"kind", "character"}, {"name", "Cy"}},
        {{"id", "lamp"}, {"kind", "object"}, {"name", "Anna"}}}}};
  using namespace subjectLinks;
  EXPECT_EQ(known(chapter, {" ANNA", "anna", "Zed", "bea"}, "characters"), (std::vector<std::string>{"Anna", "Bea"}));
  EXPECT_EQ(speakerSheet(chapter, json("anna ")), std::vector<std::string>{"anna"});
  EXPECT_TRUE(speakerSheet(chapter, json("Bea")).empty()) << "two images";
  EXPECT_TRUE(speakerSheet(chapter, json("Cy")).empty()) << "no id";
  EXPECT_TRUE(speakerSheet(chapter, json()).empty());
  EXPECT_TRUE(keepsReference(chapter, "nowhere", {"anna"}));
  EXPECT_TRUE(keepsReference(chapter, "lamp", {"anna"}));
  EXPECT_FALSE(keepsReference(chapter, "anna", {"anna"}));
  EXPECT_EQ(singleImage(chapter, "object", "ANNA"), "lamp");
  EXPECT_EQ(singleImage(chapter, "character", "Bea"), std::nullopt);
  EXPECT_EQ(renamed({"Anna", "Bea", "Carl"}, {{"anna", "Bea"}}), (std::vector<std::string>{"Bea", "Carl"}));
  EXPECT_EQ(withoutSpeaker(json{{"mode", "DIALOGUE"}, {"role", "Bea"}}, {"bea", "Carl"}), std::vector<std::string>{"Carl"});
  EXPECT_EQ(withoutSpeaker(json{{"mode", "VOICE_OVER"}, {"role", "Bea"}}, {"bea", "Carl"}),
            (std::vector<std::string>{"bea", "Carl"}));
  EXPECT_EQ(uniqueReferenceIDs({"a", "b", "a", "c", "b"}), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(longestFirst({"Anna", "Bo", "Anna Maria", "Cyd", "Émile"}),
            (std::vector<std::string>{"Anna Maria", "Émile", "Anna", "Cyd", "Bo"}));
}
