#pragma once
// The keyring account whose API key a script model needs.
#include <string>

namespace vb {

// "gemini", "anthropic" or "openai" by the model's current id; empty for the local model, which
// needs no key. An unknown id counts as an OpenAI model.
std::string scriptModelAccount(const std::string& id);

}  // namespace vb
