#include "VellumbrightCore/CloudProviders/NativeDezeZeriv.hpp"

#include "Platform/Notifications.hpp"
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

}  // namespace vb
