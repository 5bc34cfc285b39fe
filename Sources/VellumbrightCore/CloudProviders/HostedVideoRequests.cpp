#include "VellumbrightCore/CloudProviders/HostedVideoRequests.hpp"


#include <array>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include "Platform/Text.hpp"
#include "Platform/Url.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"

namespace vb::hosted {
using nlohmann::json;

bool has(const json& plan, const char* key) {
  if (!plan.is_object()) return false;
  auto found = plan.find(key);
  return found != plan.end() && !found->is_null();
}

std::string takeNumber(const json& plan) { return fmt::format("{}", fields::integer(plan, "number").value_or(0)); }

std::string takeLabel(const json& plan) { return "Take " + takeNumber(plan); }

std::string oneDecimal(double value) { return fmt::format("{:.1f}", value); }

int billedSeconds(double duration, int lower, int upper) {
  const double whole = std::ceil(duration - 0.001);
  if (std::isnan(whole) || whole < lower) return lower;
  if (whole > upper) return upper;
  return static_cast<int>(whole);
}

std::string rewrite(const std::string& text, const std::string& pattern,
                    const std::function<std::string(const std::string&)>& transform) {
  std::optional<platform::Regex> expression;
  try {
    expression.emplace(pattern);
  } catch (const std::invalid_argument&) {
    return text;
  }
  const std::vector<platform::Regex::Match> found = expression->matches(text);
  std::string out = text;
  // From the last match back, so the byte ranges of the earlier ones stay where they were.
  for (auto match = found.rbegin(); match != found.rend(); ++match) {
    const std::optional<std::string>& group = match->group(1);
    if (!group || match->end > out.size() || match->start > match->end) continue;
    out.replace(match->start, match->end - match->start, transform(*group));
  }
  return out;
}

std::string replacedAll(std::string text, std::string_view what, std::string_view with) {
  if (what.empty()) return text;
  std::size_t at = 0;
  while ((at = text.find(what, at)) != std::string::npos) {
    text.replace(at, what.size(), with);
    at += with.size();
  }
  return text;
}

std::string namePictures(const std::string& prompt, const json& plan) {
  const json none = json::array();
  const json* references = &none;
  if (plan.is_object()) {
    auto found = plan.find("references");
    if (found != plan.end() && found->is_array()) references = &*found;
  }
  return rewrite(prompt, picturePattern, [&](const std::string& digits) -> std::string {
    std::size_t number = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (error != std::errc() || end != digits.data() + digits.size() || number < 1 || number > references->size())
      return "the subject";
    return fields::text((*references)[number - 1], "name").value_or("the subject");
  });
}

bool knownAspect(const std::string& aspect) {
  static const std::array<const char*, 6> aspects = {"21:9", "16:9", "4:3", "1:1", "3:4", "9:16"};
  for (const char* known : aspects)
    if (aspect == known) return true;
  return false;
}

std::string trimmedKey(const std::optional<std::string>& key) {
  return platform::Text::trimmed(key.value_or(""), platform::Text::TrimSet::whitespaceAndNewlines);
}

bool hasWhitespace(std::string_view text) {
  return platform::Text::containsCharacter(text, platform::Text::isWhitespaceOrNewline);
}

std::optional<std::string> httpsAddress(const json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  // The scheme as written: a parser would lower-case it first.
  if (text.rfind("https:", 0) != 0) return std::nullopt;
  auto url = platform::Url::parse(text);
  if (!url || !url->host()) return std::nullopt;
  return text;
}

std::optional<std::string> hostOf(const std::string& address) {
  auto url = platform::Url::parse(address);
  if (!url) return std::nullopt;
  return url->host();
}

std::optional<std::string> resolved(const std::string& base, const std::string& path) {
  auto url = platform::Url::parse(base);
  if (!url) return std::nullopt;
  auto target = url->resolved(path);
  if (!target) return std::nullopt;
  return target->text();
}

std::string extension(const std::string& file) {
  std::string dotted = std::filesystem::path(file).extension().string();
  if (dotted.empty()) return {};
  return platform::Text::lowercased(dotted.substr(1));
}

}  // namespace vb::hosted
