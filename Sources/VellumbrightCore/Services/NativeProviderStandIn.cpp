#include "VellumbrightCore/Services/NativeProviderStandIn.hpp"

namespace vb {

std::string NativeProviderKey::missingMessage(const std::string& account, const std::string& feature) {
  if (account == "openai")
    return feature + " needs an OpenAI API key, and none is saved. Get one at https://platform.openai.com/api-keys: "
                     "Sign in at platform.openai.com, add a payment method under Billing, then choose API keys → Create "
                     "new secret key and copy it (it is shown once). Then add it in Settings → Connections.";
  return feature + " needs an API key. Add it in Settings → Connections.";
}

}  // namespace vb
