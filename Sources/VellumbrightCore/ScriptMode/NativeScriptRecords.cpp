#include "VellumbrightCore/ScriptMode/NativeScriptRecords.hpp"

namespace vb {
namespace {

void mix(std::size_t& seed, std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }

// Both zeros compare equal, so they must hash alike.
std::size_t hashSeconds(double seconds) { return std::hash<double>()(seconds == 0 ? 0.0 : seconds); }

}  // namespace

std::vector<NativeScriptDialogLine> NativeScriptPerformance::lines() const {
  std::vector<NativeScriptDialogLine> out;
  out.reserve(cues.size());
  for (const NativeScriptCue& cue : cues) out.push_back(cue.line);
  return out;
}

}  // namespace vb

std::size_t std::hash<vb::NativeScriptDialogLine>::operator()(const vb::NativeScriptDialogLine& line) const noexcept {
  std::size_t seed = 0;
  vb::mix(seed, std::hash<std::string>()(line.speaker));
  vb::mix(seed, std::hash<std::string>()(line.text));
  vb::mix(seed, std::hash<std::string>()(line.delivery));
  return seed;
}

std::size_t std::hash<vb::NativeScriptCue>::operator()(const vb::NativeScriptCue& cue) const noexcept {
  std::size_t seed = 0;
  vb::mix(seed, vb::hashSeconds(cue.start));
  vb::mix(seed, vb::hashSeconds(cue.end));
  vb::mix(seed, std::hash<std::string>()(cue.line.speaker));
  vb::mix(seed, std::hash<std::string>()(cue.line.text));
  vb::mix(seed, std::hash<std::string>()(cue.line.delivery));
  return seed;
}
