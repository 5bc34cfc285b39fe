#include "VellumbrightCore/CloudProviders/NativeHiggsfield.hpp"

#include "VellumbrightCore/CloudProviders/HostedRenderServer.hpp"
#include "VellumbrightCore/Services/NativeRenderConfiguration.hpp"

namespace vb {

NativeRenderServer NativeHiggsfield::server(int maxJobs) {
  return hostedRenderServer<NativeHiggsfield>(base, maxJobs);
}

const std::vector<NativeHiggsfieldModel>& NativeHiggsfield::models() {
  static const std::vector<NativeHiggsfieldModel> table = {
      {"seedance-2.5", "Seedance 2.5", "bytedance/seedance-2.5/image-to-video",
       "bytedance/seedance-2.5/reference-to-video", {"480p", "720p", "1080p"}, "720p", {4, 30}, 30, 10, true,
       {{"480p", 0.2056}, {"720p", 0.4622}, {"1080p", 1.1372}}, 1.2, std::nullopt},
      {"seedance-2.0", "Seedance 2.0", "bytedance/seedance-2.0/image-to-video",
       "bytedance/seedance-2.0/reference-to-video", {"480p", "720p", "1080p", "4k"}, "720p", {4, 15}, 9, 3, true,
       {{"480p", 0.1345}, {"720p", 0.3024}, {"1080p", 0.6804}, {"4k", 1.5552}}, 1.2, std::nullopt},
      {"kling-3.0", "Kling 3.0 Pro", "kling-video/v3.0/pro/image-to-video", std::nullopt, {"1080p"}, "1080p", {3, 15},
       0, 0, false, {{"1080p", 0.168}}, 1.0, 2500},
  };
  return table;
}

std::optional<NativeHiggsfieldModel> NativeHiggsfield::model(const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  for (const NativeHiggsfieldModel& entry : models())
    if (entry.id == *id) return entry;
  return std::nullopt;
}

}  // namespace vb
