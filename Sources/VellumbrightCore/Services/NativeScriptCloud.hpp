#pragma once
// Structured-JSON requests to Gemini's generateContent and Anthropic's Messages API, each
// answered within one exchange.
#include "VellumbrightCore/Services/NativeScriptRequest.hpp"

namespace vb::NativeScriptModels {

// Returns the model's reply text; fails with a sentence naming the provider's stop reason when
// the reply is not a finished answer.
std::string cloud(const NativeScriptRequest& request, const NativeScriptSettings& settings, const Credentials& credentials,
                  const Send& send);

}  // namespace vb::NativeScriptModels
