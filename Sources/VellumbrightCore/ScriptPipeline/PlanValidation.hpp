#pragma once
// The checks a script plan and a stored take must pass before they are used or saved.
#include <cstdint>
#include <exception>
#include <string>

#include "VellumbrightCore/ScriptPipeline/NativeScriptPlan.hpp"

namespace vb::NativeScriptPlan {

// Refuses a plan whose cast, scene links, word ranges, speakers, audio modes, directions or
// bound character images are wrong; its takes must cover words 0 to `wordCount` - 1 in order,
// each exactly once. `references` are the chapter's saved reference images. Throws
// NativeFailure with the first fault.
void validatePlan(const Document& plan, std::int64_t wordCount, const Document& references);

// Refuses a stored take with bad clip times (against the recording's `duration`), audio mode,
// texts, review status or video prompt. Throws NativeFailure with the first fault.
void validateShot(const Document& take, double duration);

// The error of a local model's batch plan, with every problem of the batch in `message`.
struct LocalRangeError : std::exception {
  std::string message;  // the issues, joined by "; "
  explicit LocalRangeError(std::string issues);
  // The sentence shown to the user.
  const std::string& errorDescription() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  std::string description_;
};

// Checks the take count (1 to `maxTakes`) and the local word ranges of one batch plan of the
// local model, reporting every issue at once. Returns the index one past the last word the
// takes cover; throws LocalRangeError.
std::int64_t localCoverage(const Document& plan, std::int64_t wordCount, std::int64_t maxTakes);

}  // namespace vb::NativeScriptPlan
