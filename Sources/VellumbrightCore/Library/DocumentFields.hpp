#pragma once
// Lenient reads of one field of a stored document: a missing key, a value of another type or
// a document that is not an object all read as absent. For code that skips what it can't use;
// strict record decoding lives with the records.
#include <cmath>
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

// The list under `key` when every entry of it is an object; any other value, or a list with
// one entry of another kind, reads as an empty list (the list is read whole or not at all).
inline const nlohmann::json& objectsOf(const nlohmann::json& object, const char* key) {
  static const nlohmann::json empty = nlohmann::json::array();
  const nlohmann::json& list = listOf(object, key);
  for (const auto& entry : list)
    if (!entry.is_object()) return empty;
  return list;
}

// A number with an integral value, integer or real (6 and 6.0 alike); absent for anything else
// and for a real outside the range of 64-bit integers.
inline std::optional<long long> integralValue(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    auto whole = value.get<std::uint64_t>();
    if (whole > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<long long>(whole);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (!value.is_number_float()) return std::nullopt;
  const double real = value.get<double>();
  if (!std::isfinite(real) || std::floor(real) != real || real < -9.2e18 || real > 9.2e18) return std::nullopt;
  return static_cast<long long>(real);
}

inline std::optional<long long> integral(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto found = object.find(key);
  if (found == object.end()) return std::nullopt;
  return integralValue(*found);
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
