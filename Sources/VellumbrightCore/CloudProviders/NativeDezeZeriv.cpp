#include "VellumbrightCore/CloudProviders/NativeDezeZeriv.hpp"

#include "Platform/Notifications.hpp"

namespace vb {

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
