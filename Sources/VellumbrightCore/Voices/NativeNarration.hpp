#pragma once
// Narration's price facts that costing also reads: the fallback text-model prices and the date
// from which the speech model's prices double.
#include <map>
#include <string>
#include <utility>

namespace vb {

struct NativeNarration {
  // Model id (exact text) -> (input, output) US dollars per million tokens.
  static const std::map<std::string, std::pair<double, double>>& textRates();
  // True at or after 2027-01-01 00:00:00 UTC; `at` is seconds since 1970.
  static bool doubled(double at);
};

}  // namespace vb
