#pragma once
// One cut of a take's audio and the undo history of one take audio editor. Plain values, changed
// on the main thread only, never stored: the history lives as long as one editor.
#include <cstddef>
#include <optional>
#include <vector>

namespace vb {

// Seconds on the chapter recording's clock. Equal only when both edges are equal exactly, so two
// cuts a fraction of a millisecond apart are two steps.
struct TakeCut {
  double start = 0;
  double end = 0;
  bool operator==(const TakeCut&) const = default;
};

class TakeCutHistory {
 public:
  TakeCutHistory() = default;
  // A history of the one step `first`.
  explicit TakeCutHistory(TakeCut first) : steps_{first} {}

  const std::vector<TakeCut>& steps() const { return steps_; }
  std::size_t index() const { return index_; }
  bool empty() const { return steps_.empty(); }
  // The step at `index`; none while empty.
  std::optional<TakeCut> current() const;

  // Makes `cut` the current step, dropping the redo tail first; a cut equal to the current step
  // changes nothing, so the redo tail survives it.
  void push(TakeCut cut);
  void undo();
  void redo();
  bool canUndo() const { return index_ >= 1; }
  bool canRedo() const { return index_ + 1 < steps_.size(); }

 private:
  std::vector<TakeCut> steps_;
  std::size_t index_ = 0;
};

}  // namespace vb
