#pragma once
// fal, the hosted video queue, as far as the render configuration needs it.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Platform/Clock.hpp"
#include "VellumbrightCore/CloudProviders/NativeHiggsfieldModel.hpp"
#include "VellumbrightCore/CloudProviders/NativeProviderBase.hpp"

namespace vb {

struct NativeRenderServer;
struct NativeBillingEntry;

struct NativeFal {
  static constexpr const char* provider = "fal";
  // The vault account of the user's key.
  static constexpr const char* account = "fal";
  static constexpr const char* serverID = "fal";
  static constexpr const char* target = "server:fal";
  static constexpr const char* name = "fal";
  static constexpr int defaultMaxJobs = 5;
  // The day the list prices of the model table were last checked.
  static constexpr const char* checked = "October 24, 2026";
  // The API base address, a setting with the service's public address as its default.
  static constexpr NativeProviderBase base{NativeService::fal};

  // The render-server entry under which this service's renders are queued.
  static NativeRenderServer server(int maxJobs);

  // fal's video models with their list prices, in the order offered.
  static const std::vector<NativeHiggsfieldModel>& models();
  // The model with exactly this id; none for no id or an id not in the table.
  static std::optional<NativeHiggsfieldModel> model(const std::optional<std::string>& id);

  // The ledger entry of a finished fal render, at the list price its plan holds. `now` dates a
  // job that holds neither completion nor check time. Never fails.
  static NativeBillingEntry billingEntry(const nlohmann::json& job, const nlohmann::json& plan,
                                         double now = platform::Clock::now());
};

}  // namespace vb
