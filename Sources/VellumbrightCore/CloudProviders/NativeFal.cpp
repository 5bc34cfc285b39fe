#include "VellumbrightCore/CloudProviders/NativeFal.hpp"

#include "VellumbrightCore/CloudProviders/HostedRenderServer.hpp"
#include "VellumbrightCore/Services/NativeRenderConfiguration.hpp"

namespace vb {

NativeRenderServer NativeFal::server(int maxJobs) {
  return hostedRenderServer<NativeFal>(base, maxJobs);
}

const std::vector<NativeHiggsfieldModel>& NativeFal::models() {
  static const std::vector<NativeHiggsfieldModel> table = {
      {"fal/seedance-2.5", "Seedance 2.5", "bytedance/seedance-2.5/image-to-video",
       "bytedance/seedance-2.5/reference-to-video", {"480p", "720p", "1080p"}, "720p", {4, 30}, 30, 10, true,
       {{"480p", 0.2205}, {"720p", 0.473}, {"1080p", 1.164}}, 1.0, std::nullopt},
      {"fal/seedance-2.0", "Seedance 2.0", "bytedance/seedance-2.0/image-to-video",
       "bytedance/seedance-2.0/reference-to-video", {"480p", "720p", "1080p"}, "720p", {4, 15}, 9, 3, true,
       {{"480p", 0.134}, {"720p", 0.3024}, {"1080p", 0.68}}, 1.0, std::nullopt},
      {"fal/seedance-2.0-fast", "Seedance 2.0 Fast", "bytedance/seedance-2.0/fast/image-to-video",
       "bytedance/seedance-2.0/fast/reference-to-video", {"480p", "720p"}, "720p", {4, 15}, 9, 3, true,
       {{"480p", 0.108}, {"720p", 0.2419}}, 1.0, std::nullopt},
      {"fal/minimax-h3-max", "MiniMax H3 Max", "minimax/h3-max/image-to-video", "minimax/h3-max/reference-to-video",
       {"768p"}, "768p", {5, 15}, 8, 0, false, {{"768p", 0.08}}, 1.0, std::nullopt},
  };
  return table;
}

std::optional<NativeHiggsfieldModel> NativeFal::model(const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  for (const NativeHiggsfieldModel& entry : models())
    if (entry.id == *id) return entry;
  return std::nullopt;
}

}  // namespace vb
