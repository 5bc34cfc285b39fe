/*
 * Creates and updates the stored record of an image run through engine commands on one collection.
 * The create functions assemble a document with `newJob`, a keyframe job adds its take and model,
 * and `insert` stores it and hands back the id that later updates need. Errors while creating
 * reach the caller, so creation has to come before the run's other work. Status changes go through
 * `updateCommand`, sent by `updateKeyframeJob`, which swallows failures instead. `finish` chooses
 * between the two failure statuses and uses that same path.
 */
#include "VellumbrightCore/Keyframes/NativeImageJobs.hpp"

#include <cstdint>
#include <exception>

#include <nlohmann/json.hpp>

#include "Platform/Text.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"

namespace vb::NativeImageJobs {
namespace {

// What every kind of job starts with.
Document newJob(NativeEngine& engine, const std::string& chapterID, const char* kind, const std::string& title,
                const std::string& message) {
  return {{"_id", platform::Text::lowercased(engine.uuid())},
          {"chapter", chapterID},
          {"kind", kind},
          {"title", title},
          {"status", preparing},
          {"message", message},
          // Always a real, so readers can tell it from the integer fields of other jobs.
          {"createdAt", static_cast<double>(engine.now())}};
}

std::string insert(NativeEngine& engine, Document job) {
  // The id is copied out first because the next line moves the job away.
  std::string id = job["_id"].get<std::string>();
  engine.command({{"insert", collection}, {"documents", Document::array({std::move(job)})}});
  return id;
}

}  // namespace

std::string keyframeTitle(const Document& take, NativeKeyframeSlot slot) {
  std::string digits = "0";
  if (take.is_object()) {
    // Only a JSON integer is a take number; a real such as 3.0 is not.
    if (auto found = take.find("number"); found != take.end() && found->is_number_integer()) {
      // An unsigned value gets its own branch because it may exceed the signed range:
      // 18446744073709551615 read as a signed integer would print as -1.
      digits = found->is_number_unsigned() ? std::to_string(found->get<std::uint64_t>())
                                           : std::to_string(found->get<std::int64_t>());
    }
  }
  std::string title = slot == NativeKeyframeSlot::end ? "Closing keyframe" : "Keyframe";
  title += " \u00B7 Take ";
  title += digits;
  title += " \u00B7 ";
  title += fields::text(take, "title").value_or("Take");
  return title;
}

std::string storyboardTitle(const std::vector<std::string>& frameTakeIDs) {
  // The set drops repeats, so frames from takes A, A and B give "2 takes". An empty list gives 0.
  const std::set<std::string> takes(frameTakeIDs.begin(), frameTakeIDs.end());
  return "Storyboard \u00B7 " + std::to_string(takes.size()) + " takes";
}

std::string createKeyframeJob(NativeEngine& engine, const std::string& chapterID, const Document& take,
                              NativeKeyframeSlot slot, const std::string& model) {
  const char* const message =
      slot == NativeKeyframeSlot::end ? "Preparing closing keyframe\u2026" : "Preparing opening keyframe\u2026";
  Document job = newJob(engine, chapterID, keyframeKind, keyframeTitle(take, slot), message);
  // A take without a text "id" stores an empty string, so the field is present in every keyframe
  // job.
  job["take"] = fields::text(take, "id").value_or("");
  job["model"] = model;
  return insert(engine, std::move(job));
}

std::string createSheetJob(NativeEngine& engine, const std::string& chapterID, const std::string& title) {
  return insert(engine, newJob(engine, chapterID, sheetKind, title, "Preparing " + title + "\u2026"));
}

std::string createStoryboardJob(NativeEngine& engine, const std::string& chapterID,
                                const std::vector<std::string>& frameTakeIDs) {
  return insert(engine, newJob(engine, chapterID, storyboardKind, storyboardTitle(frameTakeIDs),
                               "Preparing storyboard\u2026"));
}

Document updateCommand(const std::string& jobID, const std::string& status, const std::string& message,
                       const Document& extra) {
  Document set = {{"status", status}, {"message", message}};
  if (extra.is_object()) {
    // This runs after the two defaults are in place, and assignment replaces an existing key. With
    // status "submitting" and an extra "status" of "completed", the job gets "completed". An extra
    // that is not an object, such as null, adds nothing.
    for (const auto& [key, value] : extra.items()) set[key] = value;
  }
  return {{"update", collection},
          {"updates", Document::array({{{"q", {{"_id", jobID}}}, {"u", {{"$set", std::move(set)}}}}})}};
}

void finish(NativeEngine& engine, const std::string& jobID, bool outcomeUnknown, const std::string& description) {
  // With an unknown outcome the fixed warning takes the place of `description`, which is then not
  // stored at all.
  if (outcomeUnknown) {
    updateKeyframeJob(engine, jobID, needsAttention, interruptedResponse);
  } else {
    updateKeyframeJob(engine, jobID, failed, description);
  }
}

}  // namespace vb::NativeImageJobs

namespace vb {

void updateKeyframeJob(NativeEngine& engine, const std::string& jobID, const std::string& status,
                       const std::string& message, const Document& extra) {
  // The outer try covers building the command as well as sending it. The inner one guards the
  // logging itself, which allocates text and could throw from inside the handler.
  try {
    engine.command(NativeImageJobs::updateCommand(jobID, status, message, extra));
  } catch (...) {
    // The run goes on; the job keeps its previous status and message.
    try {
      std::string reason;
      try {
        // Rethrows the exception being handled, so that its type can be told apart and its text
        // read.
        throw;
      } catch (const std::exception& error) {
        reason = error.what();
      } catch (...) {
        reason = "unknown failure";
      }
      engine.log("The image job " + jobID + " could not be updated to \"" + status + "\": " + reason);
    } catch (...) {
    }
  }
}

void updateKeyframeJob(NativeEngine& engine, const std::string& jobID, const std::string& status,
                       const std::string& message) {
  updateKeyframeJob(engine, jobID, status, message, Document::object());
}

}  // namespace vb
