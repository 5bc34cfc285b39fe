#include "VellumbrightCore/StagePlan/StageTestVideo.hpp"

#include "Platform/Text.hpp"
#include "VellumbrightCore/Billing/NativeMeter.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"

namespace vb {

std::optional<NativeBillingEntry> stageTestVideoCost(const NativeEngine& engine, const NativeRenderServer& server,
                                                     const std::string& chapterID, const std::string& takeID,
                                                     double estimatedUSD, double seconds) {
  if (!server.vastInstanceID || !(estimatedUSD > 0)) return std::nullopt;
  NativeBillingEntry entry(platform::Text::lowercased(engine.uuid()), engine.now(), NativeMeter::sessionID(),
                           NativeCostStep::video, NativeDataLocation::cloud, NativeDataLocations::providerName("vast"),
                           "MiniMax H3 (Stage test)", seconds, "GPU seconds", seconds > 0 ? estimatedUSD / seconds : 0,
                           estimatedUSD);
  entry.chapterID = chapterID;
  entry.takeID = takeID;
  entry.instanceID = server.vastInstanceID;
  entry.detail = "Vellumbright Stage test render (estimate until reconciled)";
  return entry;
}

}  // namespace vb
