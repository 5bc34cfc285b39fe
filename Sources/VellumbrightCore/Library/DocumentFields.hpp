#pragma once
// The one way to read fields of a stored or exchanged JSON document.
//
// Lenient reads (the free functions): a missing key, a value of another type or a document
// that is not an object all read as absent. For code that skips what it can't use.
//
// Strict reads (`fields::Record`): a record decoded as a whole, where a required field that is
// missing, null or of the wrong type fails the whole record with the NativeFailure
// "Can't read the <record>: <reason>". An optional field may be missing or null; keys the
// record does not know are ignored. Integers and reals are kept apart: an integer field takes
// 3 or 3.0 but refuses 3.5, and a Boolean is never a number.
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb::fields {

// The value under `key`, whatever its type; null when absent or `object` is not an object.
inline const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// The same as a value: null when absent or `object` is not an object. Valid while `object`
// lives and is not changed.
inline const nlohmann::json& valueOf(const nlohmann::json& object, std::string_view key) {
  static const nlohmann::json none;
  const nlohmann::json* value = member(object, key);
  return value ? *value : none;
}

inline std::optional<std::string> text(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* value = member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// The text in place, valid while `object` lives and is not changed: for scans that compare
// many entries without copying each text.
inline const std::string* textRef(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* value = member(object, key);
  if (!value || !value->is_string()) return nullptr;
  return &value->get_ref<const std::string&>();
}

// The same, as a view.
inline std::optional<std::string_view> textView(const nlohmann::json& object, std::string_view key) {
  const std::string* value = textRef(object, key);
  if (!value) return std::nullopt;
  return std::string_view(*value);
}

// Whether the text under `key` is `expected`; false when there is no text.
inline bool textIs(const nlohmann::json& object, std::string_view key, std::string_view expected) {
  const std::string* value = textRef(object, key);
  return value && *value == expected;
}

inline std::optional<bool> flag(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* value = member(object, key);
  if (!value || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

// Whether `key` holds true; anything else, absent included, reads as false.
inline bool isTrue(const nlohmann::json& object, std::string_view key) { return flag(object, key).value_or(false); }

// The list under `key`, or an empty list when it is absent or not a list.
inline const nlohmann::json& listOf(const nlohmann::json& object, std::string_view key) {
  static const nlohmann::json empty = nlohmann::json::array();
  const nlohmann::json* value = member(object, key);
  return value && value->is_array() ? *value : empty;
}

// A list whose every element is an object.
inline bool isEntryList(const nlohmann::json* value) {
  if (!value || !value->is_array()) return false;
  for (const nlohmann::json& element : *value)
    if (!element.is_object()) return false;
  return true;
}

inline std::optional<double> number(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* value = member(object, key);
  if (!value || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

// JSON integers only, within 64 bits: a real such as 6.0 reads as absent.
inline std::optional<std::int64_t> integer(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* value = member(object, key);
  if (!value || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned() &&
      value->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::nullopt;
  return value->get<std::int64_t>();
}

// JSON integers only, as a real: a real such as 6.0 reads as absent.
inline std::optional<double> wholeNumber(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* value = member(object, key);
  if (!value || !value->is_number_integer()) return std::nullopt;
  return value->is_number_unsigned() ? static_cast<double>(value->get<std::uint64_t>())
                                     : static_cast<double>(value->get<std::int64_t>());
}

// The list under `key` when every entry of it is an object; any other value, or a list with
// one entry of another kind, reads as an empty list (the list is read whole or not at all).
inline const nlohmann::json& objectsOf(const nlohmann::json& object, std::string_view key) {
  static const nlohmann::json empty = nlohmann::json::array();
  const nlohmann::json& list = listOf(object, key);
  return isEntryList(&list) ? list : empty;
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

inline std::optional<long long> integral(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* value = member(object, key);
  if (!value) return std::nullopt;
  return integralValue(*value);
}

// Strict reading of one record, named in every failure ("take", "render options", ...).
class Record {
 public:
  Record(const nlohmann::json& object, std::string_view record) : object_(object), record_(record) {
    if (!object_.is_object()) fail("it is not a JSON object.");
  }

  // Fails the record with `reason`, a sentence about one of its fields.
  [[noreturn]] void fail(const std::string& reason) const {
    throw NativeFailure("Can't read the " + std::string(record_) + ": " + reason);
  }

  static std::string quoted(std::string_view key) { return "\"" + std::string(key) + "\""; }

  // The value under `key`, which must be there and not null.
  const nlohmann::json& required(std::string_view key) const {
    auto found = object_.find(key);
    if (found == object_.end() || found->is_null()) fail(quoted(key) + " is missing.");
    return *found;
  }

  // Missing and null both mean absent.
  const nlohmann::json* optional(std::string_view key) const {
    auto found = object_.find(key);
    return found == object_.end() || found->is_null() ? nullptr : &*found;
  }

  std::string text(std::string_view key) const { return textOf(key, required(key)); }
  std::optional<std::string> optionalText(std::string_view key) const {
    const nlohmann::json* value = optional(key);
    if (!value) return std::nullopt;
    return textOf(key, *value);
  }

  bool flag(std::string_view key) const { return flagOf(key, required(key)); }
  std::optional<bool> optionalFlag(std::string_view key) const {
    const nlohmann::json* value = optional(key);
    if (!value) return std::nullopt;
    return flagOf(key, *value);
  }

  double number(std::string_view key) const { return numberOf(key, required(key)); }
  std::optional<double> optionalNumber(std::string_view key) const {
    const nlohmann::json* value = optional(key);
    if (!value) return std::nullopt;
    return numberOf(key, *value);
  }

  // A whole number of either JSON kind that fits `Int`.
  template <class Int = std::int64_t>
  Int integer(std::string_view key) const {
    return integerOf<Int>(key, required(key));
  }
  template <class Int = std::int64_t>
  std::optional<Int> optionalInteger(std::string_view key) const {
    const nlohmann::json* value = optional(key);
    if (!value) return std::nullopt;
    return integerOf<Int>(key, *value);
  }

  const nlohmann::json& list(std::string_view key) const { return listOf(key, required(key)); }
  const nlohmann::json* optionalList(std::string_view key) const {
    const nlohmann::json* value = optional(key);
    return value ? &listOf(key, *value) : nullptr;
  }

  std::vector<std::string> texts(std::string_view key) const { return textsOf(key, required(key)); }
  std::optional<std::vector<std::string>> optionalTexts(std::string_view key) const {
    const nlohmann::json* value = optional(key);
    if (!value) return std::nullopt;
    return textsOf(key, *value);
  }

  std::optional<std::map<std::string, std::string>> optionalTextMap(std::string_view key) const {
    const nlohmann::json* value = optional(key);
    if (!value) return std::nullopt;
    if (!value->is_object()) fail(quoted(key) + " is not a map of texts.");
    std::map<std::string, std::string> map;
    for (const auto& [name, element] : value->items()) {
      if (!element.is_string()) fail(quoted(key) + " is not a map of texts.");
      map.emplace(name, element.get<std::string>());
    }
    return map;
  }

  // The readers of one value, for elements of lists and maps read under `key`.
  std::string textOf(std::string_view key, const nlohmann::json& value) const {
    if (!value.is_string()) fail(quoted(key) + " is not text.");
    return value.get<std::string>();
  }

  bool flagOf(std::string_view key, const nlohmann::json& value) const {
    if (!value.is_boolean()) fail(quoted(key) + " is not true or false.");
    return value.get<bool>();
  }

  // is_number() is false for Booleans, so true never passes as 1. A NaN or an infinity has no
  // JSON form (it would be written as null), so it is no number here either.
  double numberOf(std::string_view key, const nlohmann::json& value) const {
    if (!value.is_number() || !std::isfinite(value.get<double>())) fail(quoted(key) + " is not a number.");
    return value.get<double>();
  }

  // 3 and 3.0 give 3; 3.5 or a Boolean are refused. A 64-bit field says "too large" beyond its
  // range; a narrower one names its range.
  template <class Int>
  Int integerOf(std::string_view key, const nlohmann::json& value) const {
    static_assert(std::is_integral_v<Int> && !std::is_same_v<Int, bool>);
    constexpr bool wide = std::is_same_v<Int, std::int64_t>;
    const auto outOfRange = [&]() -> Int {
      if constexpr (wide) {
        fail(quoted(key) + " is too large.");
      } else {
        fail(quoted(key) + " is not a whole number from " + std::to_string(std::numeric_limits<Int>::min()) +
             " to " + std::to_string(std::numeric_limits<Int>::max()) + ".");
      }
    };
    if (value.is_number_unsigned()) {
      const auto raw = value.get<std::uint64_t>();
      if (raw > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return outOfRange();
      return static_cast<Int>(raw);
    }
    if (value.is_number_integer()) {
      const auto raw = value.get<std::int64_t>();
      if constexpr (!wide) {
        const bool fits = raw < 0 ? raw >= static_cast<std::int64_t>(std::numeric_limits<Int>::min())
                                  : static_cast<std::uint64_t>(raw) <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max());
        if (!fits) return outOfRange();
      }
      return static_cast<Int>(raw);
    }
    if (value.is_number_float()) {
      const double real = value.get<double>();
      if (std::isfinite(real) && std::trunc(real) == real) {
        // The bounds as doubles: min is exact, and max + 1 is a power of two, exact too.
        const double low = static_cast<double>(std::numeric_limits<Int>::min());
        const double high = static_cast<double>(std::numeric_limits<Int>::max() / 2 + 1) * 2.0;
        if (real >= low && real < high) return static_cast<Int>(real);
        if constexpr (!wide) return outOfRange();
      }
    }
    if constexpr (wide) {
      fail(quoted(key) + " is not a whole number.");
    } else {
      return outOfRange();
    }
  }

 private:
  const nlohmann::json& listOf(std::string_view key, const nlohmann::json& value) const {
    if (!value.is_array()) fail(quoted(key) + " is not a list.");
    return value;
  }

  std::vector<std::string> textsOf(std::string_view key, const nlohmann::json& value) const {
    if (!value.is_array()) fail(quoted(key) + " is not a list of texts.");
    std::vector<std::string> list;
    list.reserve(value.size());
    for (const nlohmann::json& element : value) {
      if (!element.is_string()) fail(quoted(key) + " is not a list of texts.");
      list.push_back(element.get<std::string>());
    }
    return list;
  }

  const nlohmann::json& object_;
  std::string_view record_;
};

// Writes `value` under `key` when present; an absent optional is left out, never null.
template <class T>
void put(nlohmann::json& object, const char* key, const std::optional<T>& value) {
  if (value) object[key] = *value;
}

}  // namespace vb::fields
