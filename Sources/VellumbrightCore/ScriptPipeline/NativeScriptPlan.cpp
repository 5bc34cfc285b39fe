#include "VellumbrightCore/ScriptPipeline/NativeScriptPlan.hpp"

#include <nlohmann/json.hpp>

#include "Platform/Text.hpp"

namespace vb::NativeScriptPlan {

std::string jsonForm(const Document* value) {
  if (!value) return "null";
  try {
    return value->dump();
  } catch (const nlohmann::json::exception&) {
    return "null";
  }
}

bool isBlank(std::string_view text) { return platform::Text::trimmed(text).empty(); }

}  // namespace vb::NativeScriptPlan
