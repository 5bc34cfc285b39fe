/*
 * Turns a wanted cut into one that fits the window, and a cut into listening ranges, snapped edges
 * and the sheet's texts. The functions keep no state: window, cut, words and playhead come in as
 * arguments and the result goes back by value. Callers must therefore pass a snapped cut through
 * clamp() themselves before using it, since a snap returns the time found without rounding it.
 */
#include "Vellumbright/TakeAudioEditor/TakeCutRules.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace vb::takeCutRules {

double toMilliseconds(double x) { return std::round(x * 1000.0) / 1000.0; }

// Expects a window at least `shortest` long. The first two steps leave that much room after the
// start and before the end, so either edge can then give way. With a window of 10 to 20 and a
// current cut of 12 to 15, wanting 12 to 12.1 gives 12 to 12.3, while wanting 14.9 to 15 gives
// 14.7 to 15.
TakeCut clamp(TakeCut wanted, const std::optional<TakeCut>& current, double windowStart, double windowEnd) {
  double start = std::max(wanted.start, windowStart);
  if (start > windowEnd - shortest) start = windowEnd - shortest;
  double end = std::max(wanted.end, windowStart + shortest);
  if (end > windowEnd) end = windowEnd;
  if (end - start < shortest) {
    // Compared with the start as asked, before it was kept inside the window.
    if (current && wanted.start == current->start) {
      end = start + shortest;
    } else {
      // Also taken when there is no current step to compare with.
      start = end - shortest;
    }
  }
  return {toMilliseconds(start), toMilliseconds(end)};
}

std::string nudgeLabel(double step) {
  // Rounded, not truncated, so a product a hair off a whole number still reads as that number:
  // 0.01 gives 10.
  const auto whole = static_cast<long long>(std::llround(std::fabs(step) * 1000.0));
  return (step >= 0 ? "+" : "\u2212") + std::to_string(whole) + " ms";
}

// Never runs past the cut's end: a cut of 12 to 13 plays that one second, not two.
Range hearStart(TakeCut cut) { return {cut.start, std::min(cut.start + edgeListening, cut.end)}; }
Range hearEnd(TakeCut cut) { return {std::max(cut.start, cut.end - edgeListening), cut.end}; }
// Shrinks near the window's edge and is empty, from equal to to, when the cut begins at the
// window's start.
Range hearBefore(TakeCut cut, double windowStart) {
  return {std::max(windowStart, cut.start - edgeListening), cut.start};
}
Range hearAfter(TakeCut cut, double windowEnd) { return {cut.end, std::min(cut.end + edgeListening, windowEnd)}; }
Range click(double at, double windowEnd) { return {at, std::min(at + clickListening, windowEnd)}; }

TakeCut snapStart(const NativeTakeAudioWindow& window, TakeCut cut) {
  // A cut of 12 to 15 is searched from 11.2 to 12.4. For a short cut the upper bound is `shortest`
  // before the end instead: 12 to 12.5 is searched only up to 12.2.
  const double start = window.loudness.cut(cut.start, std::max(window.windowStart, cut.start - snapBefore),
                                           std::min(cut.start + snapAfter, cut.end - shortest));
  return {start, cut.end};
}

TakeCut snapEnd(const NativeTakeAudioWindow& window, TakeCut cut) {
  // The mirror of snapStart(): an end at 15 is searched from 14.2 to 15.4, but no earlier than
  // `shortest` after the start.
  const double end = window.loudness.cut(cut.end, std::max(cut.start + shortest, cut.end - snapBefore),
                                         std::min(cut.end + snapAfter, window.windowEnd));
  return {cut.start, end};
}

TakeCut snapBoth(const NativeTakeAudioWindow& window, TakeCut cut) { return snapEnd(window, snapStart(window, cut)); }

std::string lengthText(TakeCut cut) { return fmt::format("Length {:.3f} s", cut.end - cut.start); }

std::optional<std::string> wasText(TakeCut cut, const std::optional<TakeCut>& saved) {
  if (!saved || saved->end - saved->start == cut.end - cut.start) return std::nullopt;
  return fmt::format("was {:.3f} s", saved->end - saved->start);
}

std::optional<std::string> distanceNote(double value, double first) {
  // A smaller difference would print as a bare 0.000.
  if (std::fabs(value - first) < 0.0005) return std::nullopt;
  return fmt::format("{:+.3f} s from the original", value - first);
}

std::string notice(const NativeTakeAudioWindow& window, bool voiceReset) {
  // The optional sentences bring their own leading space, so leaving one out leaves no gap.
  std::string text = "Saving cuts this take again from the original chapter recording.";
  if (window.voiceChanged && !voiceReset)
    text += " Its ElevenLabs voice is replaced by the original recording, so render it into the character’s voice "
            "again below.";
  if (window.rendered) text += " Its rendered video keeps the earlier audio until you render the take again.";
  text += " Other takes are not changed.";
  return text;
}

std::string helpLine(bool hasWords) {
  std::string text =
      "Drag the Start and End handles; hold Alt while dragging to move them finely. Click anywhere else to hear three "
      "seconds from there. Dashed lines mark the cut script generation made";
  if (hasWords) text += "; words sit where transcription heard them, give or take a little";
  return text + ".";
}

bool inside(const NativeTakeWord& word, TakeCut cut) {
  const double middle = (word.start + word.end) * 0.5;
  return cut.start <= middle && middle <= cut.end;
}

namespace {

// Keeps a word when `own` matches its inTake and differs from being inside the cut. So true
// collects the take's words outside the cut, and false the foreign words inside it.
std::string joined(const std::vector<NativeTakeWord>& words, TakeCut cut, bool own) {
  std::string text;
  for (const auto& word : words) {
    if (word.inTake != own || inside(word, cut) == own) continue;
    if (!text.empty()) text += ' ';
    text += word.word;
  }
  return text;
}

}  // namespace

std::string leftOut(const std::vector<NativeTakeWord>& words, TakeCut cut) { return joined(words, cut, true); }
std::string takenIn(const std::vector<NativeTakeWord>& words, TakeCut cut) { return joined(words, cut, false); }

QString wordsText(const std::vector<NativeTakeWord>& words, const std::string& text, TakeCut cut,
                  const std::optional<double>& playhead) {
  if (words.empty()) return QString::fromStdString(text).toHtmlEscaped();
  QString html;
  html.reserve(static_cast<qsizetype>(words.size()) * 48);
  for (const auto& word : words) {
    const QString escaped = QString::fromStdString(word.word).toHtmlEscaped();
    // Tested before the cut, so a word being heard is marked even where it would be struck
    // through. The end is exclusive: when one word ends at 3.2 and the next starts there, a
    // playhead at 3.2 marks only the next.
    if (playhead && word.start <= *playhead && *playhead < word.end) {
      html += QLatin1String("<span style=\"background-color: rgba(10, 132, 255, 64)\">") + escaped +
              QLatin1String("</span> ");
    } else if (!inside(word, cut)) {
      html += QLatin1String("<span style=\"color: #8a8a8e; text-decoration: line-through\">") + escaped +
              QLatin1String("</span> ");
    } else {
      html += escaped + QLatin1Char(' ');
    }
  }
  return html;
}

}  // namespace vb::takeCutRules
