/*
 * Walks a list of cuts with one index, which points at an existing step once the first is pushed,
 * so current() can read it unchecked.
 */
#include "Vellumbright/TakeAudioEditor/TakeCut.hpp"

namespace vb {

std::optional<TakeCut> TakeCutHistory::current() const {
  if (steps_.empty()) return std::nullopt;
  return steps_[index_];
}

void TakeCutHistory::push(TakeCut cut) {
  if (!steps_.empty()) {
    if (steps_[index_] == cut) return;
    steps_.resize(index_ + 1);
  }
  steps_.push_back(cut);
  index_ = steps_.size() - 1;
}

void TakeCutHistory::undo() {
  if (canUndo()) --index_;
}

void TakeCutHistory::redo() {
  if (canRedo()) ++index_;
}

}  // namespace vb
