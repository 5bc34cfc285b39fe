#pragma once
// HeyGen, the hosted video service, as far as the render configuration needs it.
#include "VellumbrightCore/CloudProviders/NativeProviderBase.hpp"

namespace vb {

struct NativeRenderServer;

struct NativeHeyGen {
  static constexpr const char* provider = "heygen";
  // The vault account of the user's key.
  static constexpr const char* account = "heygen";
  static constexpr const char* serverID = "heygen";
  static constexpr const char* target = "server:heygen";
  static constexpr const char* name = "HeyGen";
  static constexpr int defaultMaxJobs = 10;
  // The API base address, a setting with the service's public address as its default.
  static constexpr NativeProviderBase base{"native.heygen.base", "https://api.heygen.com"};

  // The render-server entry under which this service's renders are queued.
  static NativeRenderServer server(int maxJobs);
};

}  // namespace vb
