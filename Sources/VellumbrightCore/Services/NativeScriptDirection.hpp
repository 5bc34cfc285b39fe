#pragma once
// Free text from the chapter's text model, with labelled pictures where the caller has them:
// character design, sheets, storyboards, sound directions and the movie-cut plan all ask here.
#include <string>
#include <vector>

#include "VellumbrightCore/Services/NativeScriptRequest.hpp"

namespace vb::NativeScriptDirection {

// The text-model choice of one chapter.
struct Settings {
  std::string model = "gpt-6.1-sol";
  std::string ollamaURL;  // as stored; its trailing "/" goes when the request is built
  std::string ollamaModel = "qwen3.8:latest";
  long long ollamaContext = 16384;
  NativeScriptEndpoints endpoints;

  // From a chapter document ("scriptModel", "ollamaUrl", "ollamaModel", "ollamaContext"); without
  // an "ollamaUrl" the address comes from the Ollama preference in `defaults` (the standard
  // defaults when none is given). Retired model ids become their successors.
  static Settings from(const Document& document, const platform::UserDefaults* defaults = nullptr);
};

struct Image {
  std::string label;  // a short name of what the picture shows
  std::string mime;
  std::string data;
  std::string description;  // may be empty; Ollama gets this instead of the picture
};

// Returns the reply text trimmed of white space at both ends, never empty. Server errors that the
// transport has not already repeated are repeated after `wait(n × retryDelay())`, 3 attempts in all.
std::string complete(const Settings& settings, const std::string& instructions, const std::string& text,
                     const std::vector<Image>& images, const NativeScriptModels::Credentials& credentials,
                     const NativeScriptModels::Send& send, NativeScriptModels::Wait wait = {}, std::stop_token stop = {});

}  // namespace vb::NativeScriptDirection
