#include "VellumbrightCore/ScriptPipeline/ScriptLabels.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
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

std::string clock(double seconds) {
  const auto whole = static_cast<std::int64_t>(std::llround(seconds));
  char text[48];
  std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(whole / 60), static_cast<long long>(whole % 60));
  return text;
}

std::string takeLabel(const Document& take) {
  std::int64_t number = 0;
  std::string title;
  if (take.is_object()) {
    if (auto found = take.find("number"); found != take.end() && found->is_number_integer())
      number = found->get<std::int64_t>();
    if (auto found = take.find("title"); found != take.end() && found->is_string())
      title = platform::Text::trimmed(found->get_ref<const std::string&>());
  }
  std::string label = "Take " + std::to_string(number);
  if (!title.empty()) label += " \u00b7 " + title;
  return label;
}

std::string runningFocus(const Document& takes, const std::vector<std::vector<std::string>>& groups) {
  auto idOf = [](const Document& take) {
    if (take.is_object())
      if (auto found = take.find("id"); found != take.end() && found->is_string()) return found->get<std::string>();
    return std::string();
  };
  std::vector<std::string> labels;
  for (const auto& group : groups) {
    const std::set<std::string> ids(group.begin(), group.end());
    std::vector<std::int64_t> numbers;
    if (takes.is_array())
      for (const Document& take : takes) {
        if (!ids.contains(idOf(take))) continue;
        if (auto found = take.find("number"); found != take.end() && found->is_number_integer())
          numbers.push_back(found->get<std::int64_t>());
      }
    if (numbers.empty()) continue;
    const auto [lowest, highest] = std::minmax_element(numbers.begin(), numbers.end());
    labels.push_back(*lowest == *highest ? std::to_string(*lowest)
                                         : std::to_string(*lowest) + "\u2013" + std::to_string(*highest));
  }
  if (labels.empty()) return "";
  if (groups.size() == 1) {
    const std::set<std::string> ids(groups.front().begin(), groups.front().end());
    Document chosen = Document::array();
    for (const Document& take : takes)
      if (ids.contains(idOf(take))) chosen.push_back(take);
    return takeRange(chosen);
  }
  std::string label = "Takes ";
  for (std::size_t i = 0; i < labels.size(); ++i) label += (i ? ", " : "") + labels[i];
  return label + " \u00b7 " + std::to_string(groups.size()) + " groups in parallel";
}

std::string names(const Document& items, std::size_t limit) {
  std::vector<std::string> found;
  if (items.is_array())
    for (const Document& item : items)
      if (item.is_object())
        if (auto name = item.find("name"); name != item.end() && name->is_string()) found.push_back(name->get<std::string>());
  std::string text;
  for (std::size_t i = 0; i < found.size() && i < limit; ++i) text += (i ? ", " : "") + found[i];
  if (found.size() > limit) text += " and " + std::to_string(found.size() - limit) + " more";
  return text;
}

}  // namespace vb
