#pragma once
// The API base addresses of the model services that have no client type of their own here.
// Each is a setting with the service's public address as its default; the meter recognises a
// provider's requests by the host of its setting, so tests point both at 127.0.0.1 together.
#include "VellumbrightCore/CloudProviders/NativeProviderBase.hpp"

namespace vb {

struct NativeServiceBases {
  static constexpr NativeProviderBase openAI{"native.openai.base", "https://api.openai.com"};
  static constexpr NativeProviderBase gemini{"native.gemini.base", "https://generativelanguage.googleapis.com"};
  static constexpr NativeProviderBase anthropic{"native.anthropic.base", "https://api.anthropic.com"};
  static constexpr NativeProviderBase xAI{"native.xai.base", "https://api.x.ai"};
  static constexpr NativeProviderBase elevenLabs{"native.elevenlabs.base", "https://api.elevenlabs.io"};
};

}  // namespace vb
