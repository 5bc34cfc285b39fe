#pragma once
// DezeZeriv, the hosted video service, as far as the render configuration needs it.
#include "VellumbrightCore/CloudProviders/NativeProviderBase.hpp"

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
};

}  // namespace vb
