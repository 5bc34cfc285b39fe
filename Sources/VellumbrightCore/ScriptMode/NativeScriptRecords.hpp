#pragma once
// The plain records that carry a script chapter's dialog track between the script-mode steps.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vb {

// One line heard in the film, in script order.
struct NativeScriptDialogLine {
  std::string speaker;   // the script's speaker label; exactly "Narrator" for narration
  std::string text;      // the spoken words
  std::string delivery;  // how the line is performed; empty when there is none

  bool operator==(const NativeScriptDialogLine&) const = default;
};

// The result of one dialog extraction.
struct NativeScriptDialog {
  std::vector<NativeScriptDialogLine> lines;  // accepted, in script order
  std::vector<std::string> droppedLines;      // texts the model returned that the script does not hold
};

// Where one line sits in the dialog track: its own speech only, never the silence around it.
struct NativeScriptCue {
  double start = 0;  // seconds from the start of the track
  double end = 0;    // seconds, just after the line's last sample; end >= start
  NativeScriptDialogLine line;

  bool operator==(const NativeScriptCue&) const = default;
};

// A finished dialog track.
struct NativeScriptPerformance {
  std::filesystem::path file;  // the WAV file of the track
  double seconds = 0;          // the whole track, lead-in and tail silence included
  double costUSD = 0;          // what speaking the track cost
  std::string voice;           // the narration voice that spoke every line
  std::vector<NativeScriptCue> cues;  // one per dialog line, in line order

  // The cues' lines, in cue order.
  std::vector<NativeScriptDialogLine> lines() const;
};

// What a new chapter made from a script brings with it.
struct NativeScriptChapter {
  std::string source;  // the script text
  NativeScriptPerformance performance;
};

}  // namespace vb

template <>
struct std::hash<vb::NativeScriptDialogLine> {
  std::size_t operator()(const vb::NativeScriptDialogLine& line) const noexcept;
};

template <>
struct std::hash<vb::NativeScriptCue> {
  std::size_t operator()(const vb::NativeScriptCue& cue) const noexcept;
};
