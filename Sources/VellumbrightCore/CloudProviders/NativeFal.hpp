#pragma once
// fal, the hosted video queue, as far as the render configuration needs it.
#include "VellumbrightCore/CloudProviders/NativeProviderBase.hpp"

namespace vb {

struct NativeRenderServer;

struct NativeFal {
  static constexpr const char* provider = "fal";
  // The vault account of the user's key.
  static constexpr const char* account = "fal";
  static constexpr const char* serverID = "fal";
  static constexpr const char* target = "server:fal";
  static constexpr const char* name = "fal";
  static constexpr int defaultMaxJobs = 5;
  // The API base address, a setting with the service's public address as its default.
  static constexpr NativeProviderBase base{"native.fal.base", "https://queue.fal.run"};

  // The render-server entry under which this service's renders are queued.
  static NativeRenderServer server(int maxJobs);
};

}  // namespace vb
