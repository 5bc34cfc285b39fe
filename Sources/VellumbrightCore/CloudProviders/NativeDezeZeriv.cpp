#include "VellumbrightCore/CloudProviders/NativeDezeZeriv.hpp"

#include "VellumbrightCore/CloudProviders/HostedRenderServer.hpp"
#include "Platform/Notifications.hpp"
#include "VellumbrightCore/Services/NativeRenderConfiguration.hpp"

#include <nlohmann/json.hpp>

#include "VellumbrightCore/Library/DocumentFields.hpp"

namespace vb {

NativeRenderServer NativeDezeZeriv::server(int maxJobs) {
  return hostedRenderServer<NativeDezeZeriv>(api, maxJobs);
}

std::string NativeDezeZeriv::missingMessage(const std::string& feature) {
  return feature +
         " needs you to sign in to DezeZeriv. Open Settings → Connections, choose DezeZeriv and click Sign In to "
         "DezeZeriv.";
}

NativeFailure NativeDezeZeriv::missing(const std::string& feature) {
  std::string message = missingMessage(feature);
  platform::NotificationCenter::defaultCenter().post({signInNeeded, message});
  return NativeFailure(std::move(message));
}

const std::vector<NativeDezeZerivVideoModel>& NativeDezeZeriv::videoModels() {
  static const std::vector<std::string> everyAspect = {"21:9", "16:9", "4:3", "1:1", "3:4", "9:16"};
  static const std::vector<NativeDezeZerivVideoModel> models = {
      {"dezezeriv/seedance-2-5-safari", "seedance-2-5", "Seedance 2.5 (Safari)", {"480p", "720p", "1080p"}, "720p",
       everyAspect},
      {"dezezeriv/seedance-2-5", "seedance-2-5", "Seedance 2.5 (API)", {"480p", "720p", "1080p"}, "720p", everyAspect},
      {"dezezeriv/seedance-2", "seedance-2", "Seedance 2.0", {"480p", "720p", "1080p"}, "720p",
       {"16:9", "9:16", "1:1", "4:3", "3:4"}},
      {"dezezeriv/hailuo-3-max", "hailuo-3-max", "MiniMax H3 Max", {"480p", "768p", "1080p"}, "768p", everyAspect},
      {"dezezeriv/hailuo-3-max-turbo", "hailuo-3-max-turbo", "MiniMax H3 Max Turbo", {"480p", "768p", "1080p"}, "768p",
       everyAspect},
  };
  return models;
}

std::optional<NativeDezeZerivVideoModel> NativeDezeZeriv::videoModel(const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  for (const auto& model : videoModels())
    if (model.id == *id) return model;
  return std::nullopt;
}

void NativeDezeZeriv::annotate(nlohmann::json&, const std::string&, const std::optional<std::string>&) {
  throw NativeFailure("Rendering with hosted video providers is not built yet.");
}

std::vector<nlohmann::json> NativeDezeZerivBrowser::images(const nlohmann::json& plan) {
  std::vector<nlohmann::json> pictures;
  for (const auto& reference : fields::listOf(plan, "references")) pictures.push_back(reference);
  const std::size_t references = pictures.size();
  for (const char* key : {"keyframe", "endKeyframe"}) {
    if (!plan.is_object() || !plan.contains(key) || !plan[key].is_object()) continue;
    const nlohmann::json& frame = plan[key];
    const auto file = fields::text(frame, "file");
    bool sent = false;
    for (std::size_t i = 0; i < references && !sent; ++i) sent = fields::text(pictures[i], "file") == file;
    if (!sent) pictures.push_back(frame);
  }
  return pictures;
}

}  // namespace vb
