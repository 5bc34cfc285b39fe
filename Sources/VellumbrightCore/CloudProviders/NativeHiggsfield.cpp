#include "VellumbrightCore/CloudProviders/NativeHiggsfield.hpp"

#include "VellumbrightCore/Services/NativeRenderConfiguration.hpp"

namespace vb {

NativeRenderServer NativeHiggsfield::server(int maxJobs) {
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
