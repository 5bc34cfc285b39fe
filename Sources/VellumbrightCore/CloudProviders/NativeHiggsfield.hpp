#pragma once
// Higgsfield, the hosted video service, as far as the render configuration needs it.
#include <optional>
#include <string>
#include <vector>

#include "VellumbrightCore/CloudProviders/NativeHiggsfieldModel.hpp"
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
  // The day the list prices of the model table were last checked.
  static constexpr const char* checked = "October 17, 2026";
  // The API base address, a setting with the service's public address as its default.
  static constexpr NativeProviderBase base{NativeService::higgsfield};

  // The render-server entry under which this service's renders are queued.
  static NativeRenderServer server(int maxJobs);

  // Higgsfield's video models with their list prices, in the order offered.
  static const std::vector<NativeHiggsfieldModel>& models();
  // The model with exactly this id; none for no id or an id not in the table.
  static std::optional<NativeHiggsfieldModel> model(const std::optional<std::string>& id);
};

}  // namespace vb
