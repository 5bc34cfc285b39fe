#pragma once
// Higgsfield, the hosted video service, as far as the render configuration needs it.
#include "VellumbrightCore/CloudProviders/NativeProviderBase.hpp"

namespace vb {

struct NativeRenderServer;

struct NativeHiggsfield {
  static constexpr const char* provider = "higgsfield";
  // The vault account of the user's key.
  static constexpr const char* account = "higgsfield";
  static constexpr const char* serverID = "higgsfield";
  static constexpr const char* target = "server:higgsfield";
  static constexpr const char* name = "Higgsfield";
  static constexpr int defaultMaxJobs = 2;
  // The API base address, a setting with the service's public address as its default.
  static constexpr NativeProviderBase base{"native.higgsfield.base", "https://platform.higgsfield.ai"};

  // The render-server entry under which this service's renders are queued.
  static NativeRenderServer server(int maxJobs);
};

}  // namespace vb
