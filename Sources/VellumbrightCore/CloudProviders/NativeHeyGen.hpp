#pragma once
// HeyGen, the hosted video service, as far as the render configuration needs it.
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Platform/Clock.hpp"
#include "VellumbrightCore/CloudProviders/NativeProviderBase.hpp"

namespace vb {

struct NativeRenderServer;
struct NativeBillingEntry;

struct NativeHeyGen {
  static constexpr const char* provider = "heygen";
  // The vault account of the user's key.
  static constexpr const char* account = "heygen";
  static constexpr const char* serverID = "heygen";
  static constexpr const char* target = "server:heygen";
  static constexpr const char* name = "HeyGen";
  static constexpr int defaultMaxJobs = 10;
  // HeyGen's one video model.
  static constexpr const char* modelID = "heygen-video-1";
  static constexpr const char* modelName = "HeyGen Video";
  // The day the list prices were last checked.
  static constexpr const char* checked = "October 19, 2026";
  // The API base address, a setting with the service's public address as its default.
  static constexpr NativeProviderBase base{NativeService::heyGen};

  // The render-server entry under which this service's renders are queued.
  static NativeRenderServer server(int maxJobs);

  // Output resolutions, in the order offered.
  static const std::vector<std::string>& resolutions();
  // List prices, US dollars per billed second, by resolution: image or text to video, and
  // reference to video.
  static const std::map<std::string, double>& perSecond();
  static const std::map<std::string, double>& referencePerSecond();
  // The price of one second; a resolution outside the tables is priced as "768p".
  static double rate(const std::string& resolution, bool reference);

  // The ledger entry of a finished HeyGen render, at the list price its plan holds. `now` dates a
  // job that holds neither completion nor check time. Never fails.
  static NativeBillingEntry billingEntry(const nlohmann::json& job, const nlohmann::json& plan,
                                         double now = platform::Clock::now());
};

}  // namespace vb
