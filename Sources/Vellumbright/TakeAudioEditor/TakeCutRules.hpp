#pragma once
// The take audio editor's rules that need no widget: keeping a cut inside the window and long
// enough, the ranges the listening aids play, snapping an edge into a pause, and the texts the
// sheet shows for a cut and its words.
#include <optional>
#include <string>
#include <vector>

#include <QString>

#include "Vellumbright/TakeAudioEditor/TakeCut.hpp"
#include "VellumbrightCore/TakeTools/NativeTakeAudioEdit.hpp"

namespace vb::takeCutRules {

inline constexpr double shortest = 0.3;
inline constexpr double clickListening = 3.0;
inline constexpr double edgeListening = 2.0;
inline constexpr double snapBefore = 0.8;
inline constexpr double snapAfter = 0.4;
inline constexpr double nudgeSteps[] = {-0.1, -0.01, 0.01, 0.1};

// x to the nearest millisecond, halves away from zero.
double toMilliseconds(double x);

// `wanted` kept inside `windowStart`…`windowEnd` and at least `shortest` long, in whole
// milliseconds. When it is too short the edge that moved gives way: the end when `wanted` keeps
// the current step's start exactly, else the start.
TakeCut clamp(TakeCut wanted, const std::optional<TakeCut>& current, double windowStart, double windowEnd);

// "−100 ms" (U+2212) for negative steps, "+10 ms" otherwise.
std::string nudgeLabel(double step);

struct Range {
  double from = 0;
  double to = 0;
  bool operator==(const Range&) const = default;
};
Range hearStart(TakeCut cut);
Range hearEnd(TakeCut cut);
Range hearBefore(TakeCut cut, double windowStart);
Range hearAfter(TakeCut cut, double windowEnd);
Range click(double at, double windowEnd);

// The cut with its start (or end) moved into a pause nearby; not yet clamped.
TakeCut snapStart(const NativeTakeAudioWindow& window, TakeCut cut);
TakeCut snapEnd(const NativeTakeAudioWindow& window, TakeCut cut);
// The start first; the end's search then begins after the new start.
TakeCut snapBoth(const NativeTakeAudioWindow& window, TakeCut cut);

// "Length 5.100 s"; "was 5.000 s" only while a saved cut of another length exists.
std::string lengthText(TakeCut cut);
std::optional<std::string> wasText(TakeCut cut, const std::optional<TakeCut>& saved);
// "+0.250 s from the original"; none within half a millisecond of the first cut.
std::optional<std::string> distanceNote(double value, double first);

// The notice over the words, its sentences joined by single spaces.
std::string notice(const NativeTakeAudioWindow& window, bool voiceReset);
// The help line under the waveform.
std::string helpLine(bool hasWords);

// A word counts as inside the cut when its midpoint lies on or between the edges.
bool inside(const NativeTakeWord& word, TakeCut cut);
// The take's own words the cut leaves out, and the others it takes in, each joined by spaces;
// empty when there are none.
std::string leftOut(const std::vector<NativeTakeWord>& words, TakeCut cut);
std::string takenIn(const std::vector<NativeTakeWord>& words, TakeCut cut);
// The words as rich text: the one under the playhead marked, those outside the cut struck
// through in grey; the take's text as plain text when there are no words.
QString wordsText(const std::vector<NativeTakeWord>& words, const std::string& text, TakeCut cut,
                  const std::optional<double>& playhead);

}  // namespace vb::takeCutRules
