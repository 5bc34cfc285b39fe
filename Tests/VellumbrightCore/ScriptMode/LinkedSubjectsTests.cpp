#include "VellumbrightCore/ScriptMode/LinkedSubjects.hpp"

#include <unordered_set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/ScriptMode/RevisionChapter.hpp"

namespace vb {
namespace {

using NativeScriptRevisions::linkedSubjects;
using nlohmann::json;

class LinkedSubjects : public ::testing::Test {
 protected:
  LinkedSubjects() {
    json chapter = test::revisionChapter();
    // Take 4 is spoken by Ann, who is also silent in takes 2 and 4, written other ways.
    chapter["shots"][1]["role"] = "O'Brien";
    chapter["shots"][1]["silentCharacters"] = {"  ANN "};
    chapter["shots"][3]["silentCharacters"] = {"ann"};
    chapter["shots"][3]["objectNames"] = {"sword", "lantern"};
    chapter["shots"][3]["referenceIds"] = {"ref-sword", "ref-none"};
    chapter["references"] = {
        {{"id", "ref-sword"}, {"kind", "object"}, {"name", "Sword"}, {"file", "object-missing.png"}},
        {{"id", "ref-ann-empty"}, {"kind", "character"}, {"name", "Ann"}, {"file", ""}},
        {{"id", "ref-ann"}, {"kind", "character"}, {"name", "ann"}, {"file", "reference-ann.png"}},
    };
    const auto lock = library.engine->serialise();
    save(*library.engine, chapter, 0);
  }

  test::ChapterLibrary library;
};

TEST_F(LinkedSubjects, RowsJoinTheTakesThatShowEachSubject) {
  const auto image = library.media(test::chapterA, "reference-ann.png");
  const auto rows = linkedSubjects(*library.engine, test::chapterA, {"take-2", "take-4", "take-99"});
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], (NativeLinkedSubject{"character", "Ann", "A courier.", image, {2, 4}}));
  EXPECT_EQ(rows[1], (NativeLinkedSubject{"character", "O'Brien", "A guard.", std::nullopt, {2}}));
  EXPECT_EQ(rows[2], (NativeLinkedSubject{"object", "lantern", "", std::nullopt, {4}})) << "no catalogue entry";
  EXPECT_EQ(rows[3], (NativeLinkedSubject{"object", "Sword", "A notched blade.", std::nullopt, {4}}))
      << "a missing reference file gives no image and no failure";
  EXPECT_EQ(rows[0].id(), "character:Ann");
  EXPECT_EQ(std::unordered_set<NativeLinkedSubject>(rows.begin(), rows.end()).size(), 4u);
}

TEST_F(LinkedSubjects, TakesTheChapterDoesNotHoldGiveNothing) {
  EXPECT_TRUE(linkedSubjects(*library.engine, test::chapterA, {"take-99"}).empty());
}

}  // namespace
}  // namespace vb
