/*
 * Checks the image job records kept in the native_render_jobs collection, from title and creation
 * through updates to the final status. Title and command builders are called directly and compared
 * with fixed values. The fixture tests write through an engine and read the stored documents back,
 * so they check what was persisted, not what was passed in. The id returned by a create call links
 * a job to its later updates and to finish. Two tests close the engine to make a command fail,
 * then reconnect before reading the rows again.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TestSupport/ChapterLibrary.hpp"
#include "VellumbrightCore/Keyframes/NativeImageJobs.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"

using namespace vb;
using nlohmann::json;

namespace {

// GoogleTest constructs a new fixture object for each TEST_F, so tests do not share a library
// object or the clock value set on it.
class ImageJobs : public ::testing::Test {
 protected:
  NativeEngine& engine() { return *library.engine; }
  std::vector<json> jobs() { return library.rows("native_render_jobs"); }
  // An id without a row gives a null JSON value, because calling front() on an empty vector would
  // be undefined.
  json job(const std::string& id) {
    const auto found = library.rows("native_render_jobs", {{"_id", id}});
    return found.empty() ? json() : found.front();
  }
  // The default nlohmann object keeps its keys sorted, so expected lists must be alphabetical.
  // "_id" comes first because an underscore sorts before lower-case letters.
  static std::vector<std::string> keys(const json& document) {
    std::vector<std::string> out;
    for (const auto& [key, value] : document.items()) out.push_back(key);
    return out;
  }
  // Accepts only the 36-character form with hyphens at offsets 8, 13, 18 and 23 and lower-case hex
  // digits elsewhere. Version and variant digits are not examined.
  static bool isLowerCaseUUID(const std::string& id) {
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
      const char c = id[i];
      const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
      // The condition is true for a wrong character: at a hyphen offset anything but '-',
      // elsewhere anything outside 0-9 and a-f. An upper-case 'A' at offset 0 therefore fails.
      if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
  }

  test::ChapterLibrary library;
  const std::string chapter = test::chapterA;
};

TEST(ImageJobTitles, NameTheSlotTakeNumberAndTitle) {
  struct Case {
    const char* name;
    json take;
    NativeKeyframeSlot slot;
    std::string title;
  };
  // The number counts only when it is a JSON integer, so 3.0 and "3" both become 0. The title
  // falls back to "Take" when it is absent or not a string, but an empty string is kept and leaves
  // the separator at the end.
  const std::vector<Case> cases = {
      {"a closing keyframe of a titled take", {{"number", 3}, {"title", "Arrival"}}, NativeKeyframeSlot::end,
       "Closing keyframe \u00B7 Take 3 \u00B7 Arrival"},
      {"no title and no integer number", {{"number", 3.0}}, NativeKeyframeSlot::start, "Keyframe \u00B7 Take 0 \u00B7 Take"},
      {"a number held as text and a title of another type", {{"number", "3"}, {"title", 7}}, NativeKeyframeSlot::start,
       "Keyframe \u00B7 Take 0 \u00B7 Take"},
      {"an empty title is a title", {{"number", 12}, {"title", ""}}, NativeKeyframeSlot::start, "Keyframe \u00B7 Take 12 \u00B7 "},
      {"a negative number", {{"number", -1}, {"title", "Prologue"}}, NativeKeyframeSlot::start,
       "Keyframe \u00B7 Take -1 \u00B7 Prologue"},
      {"a take that is no record", json::array(), NativeKeyframeSlot::end, "Closing keyframe \u00B7 Take 0 \u00B7 Take"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NativeImageJobs::keyframeTitle(c.take, c.slot), c.title);
  }
  // Repeated take ids count once: t1, t1, t2, t3, t2 gives 3.
  EXPECT_EQ(NativeImageJobs::storyboardTitle({"t1", "t1", "t2", "t3", "t2"}), "Storyboard \u00B7 3 takes")
      << "five frames of three takes";
  // The wording does not change with the count.
  EXPECT_EQ(NativeImageJobs::storyboardTitle({"t1"}), "Storyboard \u00B7 1 takes");
}

TEST_F(ImageJobs, KeyframeJobsAreMadeWithExactlyTheirNineKeys) {
  // The quarter second has an exact binary form, so the stored time can be compared for equality
  // without a tolerance.
  library.clock = 1'800'000'123.25;
  struct Case {
    const char* name;
    json take;
    NativeKeyframeSlot slot;
    std::string title, message;
  };
  const std::vector<Case> cases = {
      {"opening", {{"id", "t7"}, {"number", 7}, {"title", "Dock"}}, NativeKeyframeSlot::start,
       "Keyframe \u00B7 Take 7 \u00B7 Dock", "Preparing opening keyframe\u2026"},
      {"closing", {{"id", "t3"}, {"number", 3}, {"title", "Arrival"}}, NativeKeyframeSlot::end,
       "Closing keyframe \u00B7 Take 3 \u00B7 Arrival", "Preparing closing keyframe\u2026"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = NativeImageJobs::createKeyframeJob(engine(), chapter, c.take, c.slot, "gpt-image-1-mini");
    EXPECT_TRUE(isLowerCaseUUID(id)) << id;
    const json stored = job(id);
    // Comparing the complete key list catches an extra field as well as a lost one.
    EXPECT_EQ(keys(stored), (std::vector<std::string>{"_id", "chapter", "createdAt", "kind", "message", "model", "status",
                                                      "take", "title"}));
    EXPECT_EQ(stored["chapter"], chapter);
    EXPECT_EQ(stored["take"], c.take["id"]);
    EXPECT_EQ(stored["kind"], "keyframe");
    EXPECT_EQ(stored["title"], c.title);
    EXPECT_EQ(stored["status"], "preparing");
    EXPECT_EQ(stored["message"], c.message);
    EXPECT_EQ(stored["model"], "gpt-image-1-mini");
    EXPECT_TRUE(stored["createdAt"].is_number_float());
    EXPECT_EQ(stored["createdAt"].get<double>(), 1'800'000'123.25);
  }
  // A whole second is still stored as a real.
  library.clock = 1'800'000'000.0;
  const std::string whole = NativeImageJobs::createKeyframeJob(engine(), chapter, {{"id", "t1"}}, NativeKeyframeSlot::start, "m");
  // The check looks at the stored number type, not its value, since 1800000000 and 1800000000.0
  // compare equal in nlohmann JSON.
  EXPECT_TRUE(job(whole)["createdAt"].is_number_float());
}

TEST_F(ImageJobs, SheetAndStoryboardJobsHaveSevenKeys) {
  const std::string storyboard = NativeImageJobs::createStoryboardJob(engine(), chapter, {"t1", "t2", "t1", "t3", "t3"});
  const std::string sheet = NativeImageJobs::createSheetJob(engine(), chapter, "Anna character sheet");
  // These are the keyframe job's keys without "model" and "take", as a storyboard or sheet job is
  // stored with neither.
  const std::vector<std::string> seven = {"_id", "chapter", "createdAt", "kind", "message", "status", "title"};

  const json board = job(storyboard);
  EXPECT_EQ(keys(board), seven);
  EXPECT_EQ(board["kind"], "storyboard");
  EXPECT_EQ(board["title"], "Storyboard \u00B7 3 takes");
  EXPECT_EQ(board["message"], "Preparing storyboard\u2026");
  EXPECT_EQ(board["status"], "preparing");
  EXPECT_TRUE(board["createdAt"].is_number_float());

  const json drawn = job(sheet);
  EXPECT_EQ(keys(drawn), seven);
  EXPECT_EQ(drawn["kind"], "sheet");
  EXPECT_EQ(drawn["title"], "Anna character sheet");
  EXPECT_EQ(drawn["message"], "Preparing Anna character sheet\u2026");
  EXPECT_NE(storyboard, sheet);
}

TEST_F(ImageJobs, AFailedInsertFailsTheRunAndLeavesNoJob) {
  // With the engine closed the insert must throw, unlike an update, whose failure is swallowed.
  // The empty collection after reconnecting shows that no partial record was left behind.
  engine().close();
  EXPECT_THROW(NativeImageJobs::createStoryboardJob(engine(), chapter, {"t1"}), NativeFailure);
  engine().connect();
  EXPECT_TRUE(jobs().empty());
}

TEST(ImageJobUpdates, AreOneSetByIdThatNeverCreates) {
  const json command =
      NativeImageJobs::updateCommand("job-1", "submitting", "Submitted to OpenAI. Do not duplicate while the outcome is unknown.",
                                     {{"prompt", "A harbour"}, {"model", "gpt-image-1-mini"}});
  // JSON objects compare without regard to the order in which keys were written, so only the
  // content of the command matters here.
  EXPECT_EQ(command, json::parse(R"({
    "update": "native_render_jobs",
    "updates": [{
      "q": {"_id": "job-1"},
      "u": {"$set": {"status": "submitting",
                     "message": "Submitted to OpenAI. Do not duplicate while the outcome is unknown.",
                     "prompt": "A harbour", "model": "gpt-image-1-mini"}}
    }]})"));
  ASSERT_EQ(command["updates"].size(), 1u);
  // In MongoDB's update command both flags default to false. Leaving them out means an unknown id
  // matches nothing and inserts nothing, and at most one document changes.
  EXPECT_FALSE(command["updates"][0].contains("upsert"));
  EXPECT_FALSE(command["updates"][0].contains("multi"));

  // Extra fields are applied over the positional status and message, so "failed" and "extra"
  // replace "completed" and "positional".
  const json wins = NativeImageJobs::updateCommand("job-1", "completed", "positional", {{"message", "extra"}, {"status", "failed"}});
  EXPECT_EQ(wins["updates"][0]["u"]["$set"], json({{"status", "failed"}, {"message", "extra"}}));
}

TEST_F(ImageJobs, UpdatesChangeOnlyTheirOwnJobAndNeverFail) {
  const std::string id = NativeImageJobs::createKeyframeJob(engine(), chapter, {{"id", "t1"}, {"number", 1}},
                                                            NativeKeyframeSlot::start, "gpt-image-1-mini");
  const std::string other = NativeImageJobs::createSheetJob(engine(), chapter, "Lamp object sheet");
  // This snapshot is compared again further down, to show that updates to the first job leave its
  // neighbour untouched.
  const json otherBefore = job(other);

  // The update sets only the fields it names, so the model stored at creation must survive while
  // file and prompt are added.
  updateKeyframeJob(engine(), id, "result-saved", "Image saved locally; publishing the keyframe.",
                    {{"file", "keyframe-1.png"}, {"prompt", "A harbour"}});
  json stored = job(id);
  EXPECT_EQ(stored["status"], "result-saved");
  EXPECT_EQ(stored["message"], "Image saved locally; publishing the keyframe.");
  EXPECT_EQ(stored["file"], "keyframe-1.png");
  EXPECT_EQ(stored["prompt"], "A harbour");
  EXPECT_EQ(stored["model"], "gpt-image-1-mini") << "no key is ever removed";

  // The precedence of extra fields is checked again through the database, where the positional
  // message must not appear.
  updateKeyframeJob(engine(), id, "completed", "positional", {{"message", "Keyframe saved as a new version. Choose Use Keyframe to select it."}});
  EXPECT_EQ(job(id)["message"], "Keyframe saved as a new version. Choose Use Keyframe to select it.");
  EXPECT_EQ(job(id)["status"], "completed");
  EXPECT_EQ(job(other), otherBefore);

  // The stage test image's job id names no document: its updates create nothing.
  const auto before = library.collections();
  updateKeyframeJob(engine(), "stage-test", "submitting", "Submitted to xAI. Do not duplicate while the outcome is unknown.",
                    {{"prompt", "p"}, {"model", "grok-imagine-image-2.0"}});
  updateKeyframeJob(engine(), "stage-test", "failed", "Nothing.");
  EXPECT_EQ(library.collections(), before);

  // A command that fails is dropped: nothing is raised, nothing changes.
  engine().close();
  EXPECT_NO_THROW(updateKeyframeJob(engine(), id, "failed", "Not stored."));
  engine().connect();
  // The old status also shows that the failed update was not held back and applied after the
  // reconnect.
  EXPECT_EQ(job(id)["status"], "completed");
}

TEST_F(ImageJobs, ARunsFailureEndsInAttentionOnlyWhileARequestWasInDoubt) {
  struct Case {
    const char* name;
    bool outcomeUnknown;
    std::string status, message;
  };
  // An unknown outcome selects a fixed warning and "needs-attention". A known failure stores the
  // caller's message with "failed".
  const std::vector<Case> cases = {
      {"a lost answer", true, "needs-attention",
       "The provider response was interrupted. Check your provider account before resubmitting; it may already have "
       "charged."},
      {"a provider's error", false, "failed", "Provider returned HTTP 400."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = NativeImageJobs::createStoryboardJob(engine(), chapter, {"t1"});
    updateKeyframeJob(engine(), id, "submitting", "Submitted to Gemini. Do not duplicate while the outcome is unknown.");
    // Both cases pass the same HTTP 400 text, so its absence from the first result proves that it
    // is ignored when the outcome is unknown.
    NativeImageJobs::finish(engine(), id, c.outcomeUnknown, "Provider returned HTTP 400.");
    EXPECT_EQ(job(id)["status"], c.status);
    EXPECT_EQ(job(id)["message"], c.message);
    // Both endings must belong to the set of final statuses.
    EXPECT_TRUE(NativeImageJobs::finalStatuses.contains(c.status));
  }
}

}  // namespace
