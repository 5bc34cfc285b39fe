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

namespace fields {

const Document* find(const Document& record, std::string_view key) {
  if (!record.is_object()) return nullptr;
  auto it = record.find(key);
  return it == record.end() ? nullptr : &*it;
}

std::string text(const Document& record, std::string_view key) {
  const Document* value = find(record, key);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

bool textIs(const Document& record, std::string_view key, std::string_view expected) {
  const Document* value = find(record, key);
  return value && value->is_string() && value->get_ref<const std::string&>() == expected;
}

bool isEntryList(const Document* value) {
  if (!value || !value->is_array()) return false;
  for (const Document& element : *value)
    if (!element.is_object()) return false;
  return true;
}

bool isBlank(std::string_view text) { return platform::Text::trimmed(text).empty(); }

}  // namespace fields

}  // namespace vb::NativeScriptPlan
