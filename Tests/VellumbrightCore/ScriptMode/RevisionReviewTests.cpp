#include "VellumbrightCore/ScriptMode/RevisionReview.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TestSupport/FailureMessage.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/ScriptMode/RevisionChapter.hpp"
#include "VellumbrightCore/ScriptMode/RevisionMatching.hpp"

namespace vb {
namespace {

using NativeScriptRevisions::decideScriptRevision;
using NativeScriptRevisions::scriptRevisions;
using nlohmann::json;
using test::failureMessage;

// A chapter of eight takes with a "ready" revision that proposes a new visual for takes 3 to 7,
// made from the takes as they stand now.
json reviewedChapter() {
  json chapter = test::revisionChapter();
  chapter["shots"] = json::array();
  for (int number = 1; number <= 8; ++number) chapter["shots"].push_back(test::revisionTake(number));
  chapter["duration"] = 16.0;
  chapter["queue"] = {{{"shotId", "take-3"}}, {{"shotId", "take-6"}}, {{"note", "no take"}}};
  json proposals = json::array();
  json fingerprints = json::object();
  for (int number = 3; number <= 7; ++number) {
    const json& take = chapter["shots"][number - 1];
    fingerprints[take["id"].get<std::string>()] = NativeScriptRevisions::revisionFingerprint(take);
    proposals.push_back({{"shotId", take["id"]},
                         {"number", number},
                         {"before", {{"title", take["title"]}, {"visual", take["visual"]}}},
                         {"after",
                          {{"title", take["title"]},
                           {"visual", "Ann waits in a cave " + std::to_string(number) + "."},
                           {"silentCharacters", json::array()}}},
                         {"reason", "Darker."},
                         {"status", "pending"}});
  }
  chapter["scriptRevisions"] = {{{"id", "rev"},
                                 {"status", "ready"},
                                 {"model", "gpt-6.1-sol"},
                                 {"createdAt", "2027-01-01T10:00:00Z"},
                                 {"fingerprints", fingerprints},
                                 {"nativeContext", NativeScriptRevisions::revisionContext(chapter)},
                                 {"proposals", proposals}}};
  return chapter;
}

class RevisionReview : public ::testing::Test {
 protected:
  void store(const json& chapter) {
    const auto lock = library.engine->serialise();
    std::int64_t revision = 0;
    try {
      revision = load(*library.engine, test::chapterA).revision;
    } catch (const NativeFailure&) {
    }
    save(*library.engine, chapter, revision);
  }
  json stored() { return load(*library.engine, test::chapterA).project; }

  test::ChapterLibrary library;
};

TEST_F(RevisionReview, AFailedDecisionSavesNothing) {
  struct Case {
    std::string name;
    std::function<void(json&)> change;
    std::vector<std::string> takes;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a repeated take", [](json&) {}, {"take-3", "take-3"}, "Choose distinct proposed takes."},
      {"take 7 edited", [](json& c) { c["shots"][6]["visual"] = "Edited by hand."; }, {"take-3", "take-7"},
       "Take 7 changed since the model reviewed it. Generate a new revision for that take."},
      {"a reference added",
       [](json& c) { c["references"].push_back({{"id", "r1"}, {"kind", "character"}, {"name", "Ann"}, {"file", "a.png"}}); },
       {"take-3"}, "Chapter style or character references changed. Generate a new revision before saving these proposals."},
      {"no pending proposal", [](json&) {}, {"take-8"}, "A selected proposal is missing or already reviewed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json chapter = reviewedChapter();
    c.change(chapter);
    store(chapter);
    const auto before = library.collections();
    EXPECT_EQ(failureMessage([&] { decideScriptRevision(*library.engine, test::chapterA, "rev", c.takes, true); }), c.message);
    EXPECT_EQ(library.collections(), before);
  }
  json running = reviewedChapter();
  running["scriptRevisions"][0]["status"] = "running";
  store(running);
  EXPECT_EQ(failureMessage([&] { decideScriptRevision(*library.engine, test::chapterA, "rev", {"take-3"}, false); }),
            "This revision is not ready for review.");
}

TEST_F(RevisionReview, KeepingThreeOfFiveSavesThemForReview) {
  store(reviewedChapter());
  decideScriptRevision(*library.engine, test::chapterA, "rev", {"take-3", "take-4", "take-5"}, true);
  const json chapter = stored();
  const json& entry = chapter["scriptRevisions"][0];
  EXPECT_EQ(entry["message"], "3 saved \u00b7 2 awaiting review.");
  EXPECT_EQ(entry["status"], "ready");
  EXPECT_EQ(entry["proposals"][0]["status"], "accepted");
  EXPECT_TRUE(entry["proposals"][0]["reviewedAt"].get<std::string>().ends_with("Z"));
  EXPECT_EQ(entry["proposals"][3]["status"], "pending");
  for (int number = 3; number <= 5; ++number) {
    SCOPED_TRACE(number);
    const json& take = chapter["shots"][number - 1];
    EXPECT_EQ(take["visual"], "Ann waits in a cave " + std::to_string(number) + ".");
    EXPECT_EQ(take["reviewed"], false);
    EXPECT_EQ(take["silentCharacters"], json::array());
  }
  EXPECT_EQ(chapter["shots"][5]["reviewed"], true) << "a pending take is left alone";
  EXPECT_EQ(chapter["queue"], json({{{"shotId", "take-6"}}, {{"note", "no take"}}}));

  decideScriptRevision(*library.engine, test::chapterA, "rev", {"take-6", "take-7"}, false);
  const json after = stored();
  EXPECT_EQ(after["scriptRevisions"][0]["status"], "reviewed");
  EXPECT_EQ(after["scriptRevisions"][0]["message"], "3 saved \u00b7 0 awaiting review.");
  EXPECT_EQ(after["queue"].size(), 2u) << "discarding leaves the queue alone";
}

TEST_F(RevisionReview, TheListShowsChangedFieldsNewestFirst) {
  json chapter = reviewedChapter();
  json old = chapter["scriptRevisions"][0];
  old["id"] = "undated";
  old["createdAt"] = "yesterday";
  chapter["scriptRevisions"] = {old, chapter["scriptRevisions"][0]};
  store(chapter);
  const auto list = scriptRevisions(*library.engine, test::chapterA);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "rev");
  EXPECT_EQ(list[1].id, "undated");
  EXPECT_EQ(list[1].createdAt, NativeScriptRevision::distantPast);
  ASSERT_EQ(list[0].proposals.size(), 5u);
  EXPECT_EQ(list[0].pending(), 5u);
  const NativeRevisionProposal& first = list[0].proposals[0];
  EXPECT_EQ(first.title, "Title 3");
  EXPECT_EQ(first.changes,
            (std::vector<NativeRevisionChange>{
                {"visual", "Camera & scene direction", "Ann crosses the square 3.", "Ann waits in a cave 3."},
                {"silentCharacters", "Characters on screen (silent)", "", "None"}}));
}

}  // namespace
}  // namespace vb
