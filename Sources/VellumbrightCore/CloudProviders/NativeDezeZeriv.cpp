#include "VellumbrightCore/CloudProviders/NativeDezeZeriv.hpp"

#include "VellumbrightCore/Services/NativeRenderConfiguration.hpp"

namespace vb {

NativeRenderServer NativeDezeZeriv::server(int maxJobs) {
  NativeRenderServer entry;
  entry.id = serverID;
  entry.name = name;
  entry.group.clear();
  entry.address = api.get();
  entry.enabled = true;
  entry.maxJobs = maxJobs;
  entry.vastInstanceID.reset();
  entry.credentialOverride = account;
  entry.reviewReason.reset();
  entry.provider = provider;
  return entry;
}

}  // namespace vb
