#include "VellumbrightCore/ScriptPipeline/ScriptLabels.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Text.hpp"

namespace vb {

std::string takeRange(const Document& takes) {
  std::vector<std::int64_t> numbers;
  std::vector<std::string> titles;
  if (takes.is_array()) {
    for (const Document& take : takes) {
      if (!take.is_object()) continue;
      const auto number = take.find("number");
      if (number != take.end() && number->is_number_integer()) numbers.push_back(number->get<std::int64_t>());
      const auto title = take.find("title");
      if (title != take.end() && title->is_string()) {
        std::string trimmed = platform::Text::trimmed(title->get<std::string>(), platform::Text::TrimSet::whitespace);
        if (!trimmed.empty()) titles.push_back(std::move(trimmed));
      }
    }
  }
  if (numbers.empty()) return "takes";
  const auto [lowest, highest] = std::minmax_element(numbers.begin(), numbers.end());
  std::string label = *lowest == *highest ? "Take " + std::to_string(*lowest)
                                          : "Takes " + std::to_string(*lowest) + "\u2013" + std::to_string(*highest);
  if (titles.empty()) return label;
  label += " \u00b7 ";
  for (std::size_t i = 0; i < titles.size() && i < 3; ++i) label += (i ? ", " : "") + titles[i];
  if (titles.size() > 3) label += "\u2026";
  return label;
}

}  // namespace vb
