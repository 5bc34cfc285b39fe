#pragma once
// What the JSON forms of the stage records share: finite numbers only, and lists coded element
// by element, one bad element failing the whole list.
#include <cmath>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb::stagecoding {

// JSON has no form for NaN or infinity (nlohmann would write null), so such a value would come
// back as a failed read; refuse it while writing instead.
inline double finite(double value, const char* key, const char* record) {
  if (!std::isfinite(value))
    throw NativeFailure("Can't write the " + std::string(record) + ": " + fields::Record::quoted(key) +
                        " is not a finite number.");
  return value;
}

template <class T>
Document list(const std::vector<T>& values) {
  Document array = Document::array();
  for (const T& value : values) array.push_back(toJSON(value));
  return array;
}

template <class T, class Read>
std::vector<T> listOf(const Document& array, Read read) {
  std::vector<T> values;
  values.reserve(array.size());
  for (const Document& element : array) values.push_back(read(element));
  return values;
}

}  // namespace vb::stagecoding
