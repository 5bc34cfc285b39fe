#include "VellumbrightCore/ScriptMode/NativeScriptRevisions.hpp"

#include <algorithm>

namespace vb {
namespace {

void combine(std::size_t& seed, std::size_t value) {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

}  // namespace

const std::string& NativeRevisionRequest::defaultPromptDirections() {
  static const std::string text =
      "Make the existing scene more interesting, human and visually detailed, grounded in its saved transcript, "
      "linked characters, objects, style and continuity. Keep the original events and respect the take duration.";
  return text;
}

std::size_t NativeScriptRevision::pending() const {
  return static_cast<std::size_t>(
      std::count_if(proposals.begin(), proposals.end(),
                    [](const NativeRevisionProposal& proposal) { return proposal.status == "pending"; }));
}

}  // namespace vb

std::size_t std::hash<vb::NativeRevisionChange>::operator()(const vb::NativeRevisionChange& change) const noexcept {
  std::size_t seed = std::hash<std::string>()(change.key);
  vb::combine(seed, std::hash<std::string>()(change.label));
  vb::combine(seed, std::hash<std::string>()(change.before));
  vb::combine(seed, std::hash<std::string>()(change.after));
  return seed;
}

std::size_t std::hash<vb::NativeRevisionProposal>::operator()(
    const vb::NativeRevisionProposal& proposal) const noexcept {
  std::size_t seed = std::hash<std::string>()(proposal.takeID);
  vb::combine(seed, std::hash<std::int64_t>()(proposal.number));
  vb::combine(seed, std::hash<std::string>()(proposal.title));
  vb::combine(seed, std::hash<std::string>()(proposal.status));
  vb::combine(seed, std::hash<std::string>()(proposal.reason));
  vb::combine(seed, std::hash<bool>()(proposal.unchanged));
  vb::combine(seed, proposal.changes.size());
  for (const vb::NativeRevisionChange& change : proposal.changes)
    vb::combine(seed, std::hash<vb::NativeRevisionChange>()(change));
  return seed;
}
