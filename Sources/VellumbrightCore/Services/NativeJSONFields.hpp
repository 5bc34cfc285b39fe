#pragma once
// Strict reading and plain writing of record fields, shared by the records that are stored as
// JSON. A required key that is missing, or any value of the wrong JSON type, fails the whole
// read with JSONFieldError; a missing or null optional reads as absent. Include from .cpp files
// only: it pulls in the full JSON header.
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vb {

struct JSONFieldError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

namespace jsonfields {

template <typename T>
struct Reader;

template <>
struct Reader<std::string> {
  static std::string read(const nlohmann::json& value, const char* key) {
    if (!value.is_string()) throw JSONFieldError(std::string("\"") + key + "\" is not a text.");
    return value.get<std::string>();
  }
};

template <>
struct Reader<bool> {
  static bool read(const nlohmann::json& value, const char* key) {
    if (!value.is_boolean()) throw JSONFieldError(std::string("\"") + key + "\" is not a Boolean.");
    return value.get<bool>();
  }
};

template <>
struct Reader<double> {
  static double read(const nlohmann::json& value, const char* key) {
    if (!value.is_number()) throw JSONFieldError(std::string("\"") + key + "\" is not a number.");
    return value.get<double>();
  }
};

// Integers: JSON integers, or reals that hold a whole number in range.
template <typename Int>
Int readInteger(const nlohmann::json& value, const char* key) {
  auto fail = [&]() -> Int { throw JSONFieldError(std::string("\"") + key + "\" is not an integer."); };
  if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return fail();
    return static_cast<Int>(number);
  }
  if (value.is_number_integer()) {
    auto number = value.get<std::int64_t>();
    if (number < static_cast<std::int64_t>(std::numeric_limits<Int>::min()) ||
        number > static_cast<std::int64_t>(std::numeric_limits<Int>::max()))
      return fail();
    return static_cast<Int>(number);
  }
  if (value.is_number_float()) {
    double number = value.get<double>();
    if (!std::isfinite(number) || std::trunc(number) != number ||
        number < static_cast<double>(std::numeric_limits<Int>::min()) ||
        number >= -static_cast<double>(std::numeric_limits<Int>::min()))
      return fail();
    return static_cast<Int>(number);
  }
  return fail();
}

template <>
struct Reader<int> {
  static int read(const nlohmann::json& value, const char* key) { return readInteger<int>(value, key); }
};

template <>
struct Reader<std::int64_t> {
  static std::int64_t read(const nlohmann::json& value, const char* key) {
    return readInteger<std::int64_t>(value, key);
  }
};

template <typename T>
struct Reader<std::vector<T>> {
  static std::vector<T> read(const nlohmann::json& value, const char* key) {
    if (!value.is_array()) throw JSONFieldError(std::string("\"") + key + "\" is not a list.");
    std::vector<T> items;
    items.reserve(value.size());
    for (const auto& item : value) items.push_back(Reader<T>::read(item, key));
    return items;
  }
};

inline void requireObject(const nlohmann::json& json, const char* what) {
  if (!json.is_object()) throw JSONFieldError(std::string(what) + " is not a JSON object.");
}

template <typename T>
T required(const nlohmann::json& json, const char* key) {
  auto found = json.find(key);
  if (found == json.end()) throw JSONFieldError(std::string("\"") + key + "\" is missing.");
  return Reader<T>::read(*found, key);
}

template <typename T>
std::optional<T> optional(const nlohmann::json& json, const char* key) {
  auto found = json.find(key);
  if (found == json.end() || found->is_null()) return std::nullopt;
  return Reader<T>::read(*found, key);
}

template <typename T>
void put(nlohmann::json& json, const char* key, const std::optional<T>& value) {
  if (value) json[key] = *value;
}

}  // namespace jsonfields
}  // namespace vb
