#pragma once
// A rental's idle-destruction state as its journal record tells it, for display. The rule
// itself, and the destruction, is NativeVast::enforceIdle.
#include <optional>
#include <string>

#include "VellumbrightCore/Vast/VastRental.hpp"

namespace vb {

struct VastIdleTermination {
  enum class State { off, held, scheduled, estimated, destroying, destroyed, overdue };

  State state = State::off;
  std::optional<double> at;  // seconds since 1970: the moment that belongs to the state
  std::optional<double> limitHours;

  bool operator==(const VastIdleTermination&) const = default;

  // None only when no rental is given. Touches nothing.
  static std::optional<VastIdleTermination> of(const std::optional<VastRental>& rental, double now);
  // "under a minute", "12m" or "2h 1m", minutes rounded up.
  static std::string remaining(double seconds);
  // The hours of a limit as messages show them: the shortest text that reads back to the same
  // number, always with a fraction ("2.0", "0.25").
  static std::string hours(double value);
};

}  // namespace vb
