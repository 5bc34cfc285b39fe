#include "Vellumbright/Shared/ScriptModelAccount.hpp"

#include "VellumbrightCore/Books/NativeScriptModel.hpp"

namespace vb {

std::string scriptModelAccount(const std::string& id) {
  const std::string model = NativeScriptModel::current(id);
  // Case-sensitive on purpose: stored ids are always lower case, and "Ollama" is no id of ours.
  if (model == "ollama") return "";
  if (model.rfind("gemini-", 0) == 0) return "gemini";
  if (model.rfind("claude-", 0) == 0) return "anthropic";
  return "openai";
}

}  // namespace vb
