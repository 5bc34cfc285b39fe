#pragma once
// The text models the studio offers wherever a language model writes text, the ids that moved
// to successors, and the per-model extras of Anthropic requests.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>  // ClaudeOptions holds a document by value

#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {

struct NativeScriptModel {
  std::string id;     // what settings and chapter documents store
  std::string label;  // what model pickers show

  bool operator==(const NativeScriptModel&) const = default;

  static const std::vector<NativeScriptModel>& all();

  static constexpr const char* defaultScript = "gpt-6.1-sol";
  static constexpr const char* defaultCharacterLink = "gpt-6-luna";
  static constexpr const char* defaultPG13 = "gpt-6-luna";
  static constexpr const char* pg13Key = "native.pg13Model";

  // A retired id's successor, else the id unchanged (exact comparison, empty included).
  static std::string current(const std::string& id);

  struct ClaudeOptions {
    Document body;  // merged into the top level of the request body
    std::vector<std::string> betas;
    std::optional<std::string> effort;
  };
  static ClaudeOptions claudeOptions(const std::string& model);

  // The failure to raise for an Anthropic reply the model refused; nothing for any other reply.
  static std::optional<NativeFailure> claudeRefusal(const Document& response);
};

}  // namespace vb
