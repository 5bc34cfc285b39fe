#pragma once
// Lenient reads of one field of a stored document: a missing key, a value of another type or
// a document that is not an object all read as absent. For code that skips what it can't use;
// strict record decoding lives with the records.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace vb::fields {

inline std::optional<std::string> text(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The text in place, valid while `object` lives and is not changed: for scans that compare
// many entries without copying each text.
inline const std::string* textRef(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return nullptr;
  return &found->get_ref<const std::string&>();
}

inline std::optional<bool> flag(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto found = object.find(key);
  if (found == object.end() || !found->is_boolean()) return std::nullopt;
  return found->get<bool>();
}

// The list under `key`, or an empty list when it is absent or not a list.
inline const nlohmann::json& listOf(const nlohmann::json& object, const char* key) {
  static const nlohmann::json empty = nlohmann::json::array();
  if (!object.is_object()) return empty;
  auto found = object.find(key);
  return found != object.end() && found->is_array() ? *found : empty;
}

// Whether `key` holds true; anything else, absent included, reads as false.
inline bool isTrue(const nlohmann::json& object, const char* key) { return flag(object, key).value_or(false); }

inline std::optional<double> number(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto found = object.find(key);
  if (found == object.end() || !found->is_number()) return std::nullopt;
  return found->get<double>();
}

// JSON integers only: a real such as 6.0 reads as absent.
inline std::optional<double> wholeNumber(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto found = object.find(key);
  if (found == object.end() || !found->is_number_integer()) return std::nullopt;
  return found->is_number_unsigned() ? static_cast<double>(found->get<std::uint64_t>())
                                     : static_cast<double>(found->get<std::int64_t>());
}

}  // namespace vb::fields
