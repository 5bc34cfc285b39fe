#pragma once
// The DezeZeriv video service: what a feature says, and posts, when the user has not signed in.
#include <string>

#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {

struct NativeDezeZeriv {
  // Posted on the default notification centre with the message as its object; the studio
  // answers it with its sign-in prompt.
  static constexpr const char* signInNeeded = "NativeDezeZerivSignInNeeded";

  static std::string missingMessage(const std::string& feature);
  // Posts `signInNeeded` with `missingMessage(feature)` and returns the failure for the caller to throw.
  static NativeFailure missing(const std::string& feature);
};

}  // namespace vb
