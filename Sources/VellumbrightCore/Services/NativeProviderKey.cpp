#include "VellumbrightCore/Services/NativeProviderKey.hpp"

#include "VellumbrightCore/CloudProviders/NativeDezeZeriv.hpp"
#include "VellumbrightCore/Services/NativeSecrets.hpp"

namespace vb {

const std::vector<NativeProviderKey>& NativeProviderKey::all() {
  static const std::vector<NativeProviderKey> entries = {
      {"openai", "OpenAI", "https://platform.openai.com/api-keys",
       "Sign in at platform.openai.com, add a payment method under Billing, then choose API keys → Create new "
       "secret key and copy it (it is shown once)."},
      {"anthropic", "Anthropic (Claude)", "https://console.anthropic.com/settings/keys",
       "Sign in at console.anthropic.com, add credits under Settings → Billing, then open Settings → API keys → "
       "Create key and copy the sk-ant- key (it is shown once)."},
      {"gemini", "Gemini", "https://aistudio.google.com/app/apikey",
       "Sign in to Google AI Studio with your Google account, choose Get API key → Create API key, and copy it. "
       "Enable billing in AI Studio for paid models and higher limits."},
      {"xai", "xAI (Grok)", "https://console.x.ai/",
       "Sign in at console.x.ai, add a payment method, then open API Keys → Create API Key and copy it (it is "
       "shown once)."},
      {"elevenlabs", "ElevenLabs", "https://elevenlabs.io/app/settings/api-keys",
       "Sign in to ElevenLabs, open Developers → API Keys → Create Key, and turn on Text to Speech, Speech to "
       "Speech and Voices (Read and Write) before copying it."},
      {"vast", "Vast.ai", "https://cloud.vast.ai/manage-keys/",
       "Sign in to the Vast.ai console, add credit under Billing, then open Keys → API Keys → New, create the key "
       "and copy it (it is shown once)."},
      {"fal", "fal", "https://fal.ai/dashboard/keys",
       "Sign in at fal.ai, open Dashboard → Keys, create a key and copy it."},
      {"higgsfield", "Higgsfield", "https://cloud.higgsfield.ai/api-keys",
       "Sign in at cloud.higgsfield.ai, add funds under Billing, then create an API key and copy its key ID and "
       "secret. Paste them joined by a colon: KEY_ID:KEY_SECRET (the secret is shown once)."},
      {"heygen", "HeyGen", "https://app.heygen.com/settings?nav=API",
       "Sign in to HeyGen’s API platform, add pay-as-you-go API credits (separate from HeyGen’s app plans), then "
       "create an API key and copy it."},
      {"dezezeriv", "DezeZeriv", "https://dezezeriv.com/connect",
       "For Seedance 2.5 (browser), connect your signed-in browser tab under Connections → DezeZeriv and keep it "
       "open while rendering. Other models use the API sign-in: in Settings → Connections choose DezeZeriv, click "
       "Sign In to DezeZeriv and approve the code on dezezeriv.com. Renders and images use your DezeZeriv credits "
       "(API credit packs at developers.dezezeriv.com)."},
  };
  return entries;
}

std::optional<NativeProviderKey> NativeProviderKey::provider(const std::string& id) {
  for (const NativeProviderKey& entry : all()) {
    if (entry.id == id) return entry;
  }
  return std::nullopt;
}

bool NativeProviderKey::isSaved(const std::string& id) {
  try {
    return NativeSecrets::contains(id);
  } catch (const NativeFailure&) {
    return false;
  }
}

std::string NativeProviderKey::missingMessage(const std::string& provider, const std::string& feature) {
  std::optional<NativeProviderKey> entry = NativeProviderKey::provider(provider);
  if (!entry) return feature + " needs an API key. Add it in Settings → Connections.";
  if (entry->id == "dezezeriv") return NativeDezeZeriv::missingMessage(feature);
  const char first = entry->name.empty() ? '\0' : entry->name.front();
  const bool vowel = first == 'A' || first == 'E' || first == 'I' || first == 'O' || first == 'U';
  return feature + " needs a" + (vowel ? "n" : "") + " " + entry->name + " API key, and none is saved. Get one at " +
         entry->url + ": " + entry->steps + " Then add it in Settings → Connections.";
}

NativeFailure NativeProviderKey::missing(const std::string& provider, const std::string& feature) {
  if (provider == "dezezeriv") return NativeDezeZeriv::missing(feature);
  return NativeFailure(missingMessage(provider, feature));
}

}  // namespace vb
