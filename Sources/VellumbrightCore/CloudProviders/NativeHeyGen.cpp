#include "VellumbrightCore/CloudProviders/NativeHeyGen.hpp"

#include "VellumbrightCore/Services/NativeRenderConfiguration.hpp"

namespace vb {

NativeRenderServer NativeHeyGen::server(int maxJobs) {
  NativeRenderServer entry;
  entry.id = serverID;
  entry.name = name;
  entry.group.clear();
  entry.address = base.get();
  entry.enabled = true;
  entry.maxJobs = maxJobs;
  entry.vastInstanceID.reset();
  entry.credentialOverride = account;
  entry.reviewReason.reset();
  entry.provider = provider;
  return entry;
}

}  // namespace vb
