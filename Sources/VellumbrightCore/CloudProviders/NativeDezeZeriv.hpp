#pragma once
// DezeZeriv, the hosted video service: its render-server entry, and what a feature says, and
// posts, when the user has not signed in.
#include <string>

#include "VellumbrightCore/CloudProviders/NativeProviderBase.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {

struct NativeRenderServer;

struct NativeDezeZeriv {
  static constexpr const char* provider = "dezezeriv";
  // The vault account of the user's key.
  static constexpr const char* account = "dezezeriv";
  static constexpr const char* serverID = "dezezeriv";
  static constexpr const char* target = "server:dezezeriv";
  static constexpr const char* name = "DezeZeriv";
  static constexpr int defaultMaxJobs = 3;
  // The API base address, a setting with the service's public address as its default.
  static constexpr NativeProviderBase api{"native.dezezeriv.api", "https://api.dezezeriv.com"};

  // The render-server entry under which this service's renders are queued.
  static NativeRenderServer server(int maxJobs);

  // Posted on the default notification centre with the message as its object; the studio
  // answers it with its sign-in prompt.
  static constexpr const char* signInNeeded = "NativeDezeZerivSignInNeeded";

  static std::string missingMessage(const std::string& feature);
  // Posts `signInNeeded` with `missingMessage(feature)` and returns the failure for the caller to throw.
  static NativeFailure missing(const std::string& feature);
};

}  // namespace vb
