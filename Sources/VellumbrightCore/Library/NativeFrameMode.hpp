#pragma once
// How a take is framed: by an opening keyframe only, or by an opening and a closing keyframe.
#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vb {

struct NativeFrameMode {
  enum Value { single, firstLast };
  Value value = single;

  constexpr NativeFrameMode() = default;
  constexpr NativeFrameMode(Value v) : value(v) {}  // NOLINT(google-explicit-constructor)

  // Both cases, in their order.
  static const std::array<NativeFrameMode, 2> allCases;

  // The stored text, also the mode's id: "single" or "firstLast".
  std::string_view rawValue() const { return value == firstLast ? "firstLast" : "single"; }
  std::string_view id() const { return rawValue(); }
  // "Opening Frame" or "First + Last Frames".
  std::string_view title() const { return value == firstLast ? "First + Last Frames" : "Opening Frame"; }

  // The mode a stored value names: only a text equal to a raw value counts; anything else
  // (another text, other letter case, a number, null) is no mode.
  static std::optional<NativeFrameMode> from(const nlohmann::json& stored);
  static std::optional<NativeFrameMode> from(std::string_view rawValue);

  friend constexpr bool operator==(NativeFrameMode a, NativeFrameMode b) { return a.value == b.value; }
};

inline const std::array<NativeFrameMode, 2> NativeFrameMode::allCases = {NativeFrameMode::single,
                                                                          NativeFrameMode::firstLast};

// Encoded as its raw value text wherever it is part of another record; decoding any other
// value fails as a mistyped field does.
void to_json(nlohmann::json& json, const NativeFrameMode& mode);
void from_json(const nlohmann::json& json, NativeFrameMode& mode);

}  // namespace vb

template <>
struct std::hash<vb::NativeFrameMode> {
  std::size_t operator()(vb::NativeFrameMode mode) const noexcept { return std::hash<std::string_view>()(mode.rawValue()); }
};
