/*
 * Turns frame modes into their stored text and back, with JSON decoding going through the same
 * exact-text lookup, so an unknown text yields an empty optional from `from` but a type error from
 * `from_json`.
 */
#include "VellumbrightCore/Library/NativeFrameMode.hpp"

#include <string>

#include <nlohmann/json.hpp>

namespace vb {

std::optional<NativeFrameMode> NativeFrameMode::from(std::string_view rawValue) {
  if (rawValue == "single") return NativeFrameMode::single;
  if (rawValue == "firstLast") return NativeFrameMode::firstLast;
  return std::nullopt;
}

std::optional<NativeFrameMode> NativeFrameMode::from(const nlohmann::json& stored) {
  if (!stored.is_string()) return std::nullopt;
  return from(std::string_view(stored.get_ref<const std::string&>()));
}

void to_json(nlohmann::json& json, const NativeFrameMode& mode) { json = std::string(mode.rawValue()); }

void from_json(const nlohmann::json& json, NativeFrameMode& mode) {
  auto parsed = NativeFrameMode::from(json);
  // Thrown before `mode` is assigned, so a failed decode leaves the caller's value as it was.
  if (!parsed) throw nlohmann::json::type_error::create(302, "frame mode must be \"single\" or \"firstLast\"", &json);
  mode = *parsed;
}

}  // namespace vb
