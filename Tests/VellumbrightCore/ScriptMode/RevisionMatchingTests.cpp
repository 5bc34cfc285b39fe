#include "VellumbrightCore/ScriptMode/RevisionMatching.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TestSupport/ChapterLibrary.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/ScriptMode/RevisionChapter.hpp"

namespace vb {
namespace {

using nlohmann::json;
using namespace NativeScriptRevisions;

TEST(RevisionMatching, NameKeysIgnoreCaseSpacingQuotesAndCompatibilityForms) {
  struct Case {
    std::string a, b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"O\u2019Brien  Smith", "o'brien smith", true},
      {"\u2018Ann\u2019", "'ann'", true},
      {" Ann\n\tLee ", "ann lee", true},
      {"\uFF21nn", "ann", true},  // a full-width letter
      {"Ann", "Anne", false},
      {"O\u2019Brien", "OBrien", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(revisionNameKey(c.a) == revisionNameKey(c.b), c.same);
  }
  EXPECT_EQ(revisionNameKey(json(3)), "");
  EXPECT_EQ(revisionNameKey(json()), "");
  EXPECT_EQ(revisionNameKey(json(" O\u2019Brien ")), "o'brien");
}

TEST(RevisionMatching, RepeatsGoAndCatalogueSpellingsWin) {
  EXPECT_EQ(unique({"Ann", "ANN ", "ann", "Bo"}), (std::vector<std::string>{"Ann", "Bo"}));
  const std::vector<std::string> catalog = {"Ann", "O'Brien"};
  EXPECT_EQ(catalogName("o\u2019brien", catalog), "O'Brien");
  EXPECT_EQ(catalogName("  ANN", catalog), "Ann");
  EXPECT_EQ(catalogName("Bo", catalog), std::nullopt);
}

TEST(RevisionMatching, PromptsCompareByWordsNotSpacing) {
  struct Case {
    std::optional<std::string> a, b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"A  b\nc", "A b c", true},     {" A b\r\n\r\nc ", "A b c", true},   {"A b c", "a b c", false},
      {"A b c", std::nullopt, false}, {std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a.value_or("(none)") + " / " + c.b.value_or("(none)"));
    EXPECT_EQ(samePrompt(c.a, c.b), c.same);
  }
}

TEST(RevisionMatching, LinkedNamesOfATake) {
  const json references = {{{"id", "r1"}, {"kind", "character"}, {"name", "Bo"}},
                           {{"id", "r2"}, {"kind", "object"}, {"name", "Sword"}},
                           {{"id", "r3"}, {"kind", "character"}, {"name", "Cy"}},
                           {{"id", "r4"}, {"kind", "character"}}};
  const json take = {{"role", "Ann"},
                     {"silentCharacters", {"O'Brien"}},
                     {"objectNames", {"Lamp"}},
                     {"referenceIds", {"r3", "r2", "r1", "r4"}}};
  EXPECT_EQ(names(take, "character", references), (std::vector<std::string>{"Ann", "O'Brien", "Bo", "Cy"}));
  EXPECT_EQ(names(take, "object", references), (std::vector<std::string>{"Lamp", "Sword"}));
  EXPECT_EQ(names(json::object(), "character", references), (std::vector<std::string>{""}));
  EXPECT_TRUE(names(json::object(), "object", references).empty());
}

TEST(RevisionMatching, TheSnapshotHoldsTheSixRevisableFields) {
  EXPECT_EQ(values({{"title", "T"}, {"videoPrompt", "P"}, {"text", "spoken"}}), json({{"title", "T"},
                                                                                      {"visual", nullptr},
                                                                                      {"style", nullptr},
                                                                                      {"voiceDirection", nullptr},
                                                                                      {"continuity", nullptr},
                                                                                      {"videoPrompt", "P"}}));
}

TEST(RevisionMatching, FingerprintsFollowWhatARevisionReads) {
  const json take = test::revisionTake(1);
  struct Case {
    const char* change;
    json changed;
    bool same;
  };
  json withNull = take;
  withNull["videoPrompt"] = nullptr;
  json linked = take;
  linked["referenceIds"] = {"a", "b"};
  json reordered = take;
  reordered["referenceIds"] = {"b", "a"};
  json keysAdded = take;
  keysAdded["reviewed"] = false;
  keysAdded["clip"] = "take-001.wav";
  json realStart = take;
  realStart["start"] = 0;  // stored as an integer instead of 0.0
  json silent = take;
  silent["silentCharacters"] = {"Bo"};
  const std::vector<Case> cases = {
      {"videoPrompt null instead of missing", withNull, true},
      {"fields the revision does not read", keysAdded, true},
      {"a silent character", silent, false},
      {"an integer start", realStart, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    EXPECT_EQ(revisionFingerprint(c.changed) == revisionFingerprint(take), c.same);
  }
  EXPECT_NE(revisionFingerprint(linked), revisionFingerprint(reordered));
  EXPECT_EQ(json::parse(revisionFingerprint(take)).size(), 11u);
  EXPECT_EQ(revisionFingerprint({{"title", "\xff"}}), "null");
}

TEST(RevisionMatching, TheContextFollowsStyleCastAndReferences) {
  const json chapter = test::revisionChapter();
  const std::string context = revisionContext(chapter);
  EXPECT_EQ(json::parse(context), json({"Ink wash",
                                        {{{"name", "Ann"}, {"description", "A courier."}, {"voice", "Low."}},
                                         {{"name", "O'Brien"}, {"description", "A guard."}, {"voice", "Gruff."}}},
                                        json::array()}));

  json voiced = chapter;
  voiced["characters"][0]["voice"] = "High.";
  json referenced = chapter;
  referenced["references"].push_back({{"id", "s1"}, {"kind", "style"}, {"file", "s.png"}});
  json takeChanged = chapter;
  takeChanged["shots"][0]["title"] = "New";
  json restyled = chapter;
  restyled["style"] = "Oil";
  json uncast = chapter;
  uncast.erase("characters");
  for (const json* changed : {&voiced, &referenced, &restyled, &uncast}) EXPECT_NE(revisionContext(*changed), context);
  EXPECT_EQ(revisionContext(takeChanged), context);
  EXPECT_EQ(json::parse(revisionContext(referenced))[2], json({{"s1", "style", "", ""}}));
  EXPECT_EQ(revisionContext(json::object()), R"(["",[],[]])");
}

TEST(RevisionMatching, SavingAndLoadingTheChapterKeepsBothTexts) {
  test::ChapterLibrary library;
  json chapter = test::revisionChapter();
  json& take = chapter["shots"][0];
  take["start"] = 5;
  take["end"] = 7.5;
  take["videoPrompt"] = "Slow push in \u2014 \u201Cquiet\u201D. / done";
  take["referenceIds"] = {"r2", "r1"};
  take["keyframeId"] = nullptr;
  chapter["references"] = {{{"id", "r1"}, {"kind", "character"}, {"name", "Ann"}, {"description", "Sheet."}},
                           {{"id", "r2"}, {"kind", "style"}, {"name", "Dusk"}, {"file", "dusk.png"}}};
  save(*library.engine, chapter, 0);
  const json loaded = load(*library.engine, test::chapterA).project;
  EXPECT_EQ(revisionFingerprint(loaded["shots"][0]), revisionFingerprint(take));
  EXPECT_EQ(revisionContext(loaded), revisionContext(chapter));
  EXPECT_NE(revisionFingerprint(take).find(",5,7.5,"), std::string::npos);
}

}  // namespace
}  // namespace vb
