/*
 * Pure functions behind the take editor: they compare the edits with the take, filter and order
 * the link names, and word the messages. Nothing is stored between calls, so each result follows
 * from the arguments and, for sorting, the default locale. Name equality goes through
 * Text::nameKey throughout, whereas modes are compared as exact strings.
 */
#include "Vellumbright/TakeEditor/TakeEditorRules.hpp"

#include <algorithm>

#include <QChar>
#include <QCollator>
#include <QLocale>
#include <QString>
#include <nlohmann/json.hpp>

#include "Platform/Text.hpp"

namespace vb::TakeEditorRules {
namespace {

using platform::Text;

// Kept apart from other white space so that trimming the filter removes blanks around it but stops
// at a line break.
bool lineBreak(char32_t c) {
  return c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x85 || c == 0x2028 || c == 0x2029;
}

QCollator collator() {
  // The C locale compares code units only, with no numeric order: the plain English rules stand in.
  QLocale locale;
  if (locale.language() == QLocale::C) locale = QLocale(QLocale::English, QLocale::UnitedStates);
  QCollator collator(locale);
  // Digits compare as numbers, so "Guard 2" comes before "Guard 10".
  collator.setNumericMode(true);
  collator.setCaseSensitivity(Qt::CaseInsensitive);
  return collator;
}

}  // namespace

std::string editsKey(const std::string& title, const std::string& visual, const std::string& text,
                     const std::set<std::string>& silent, const std::set<std::string>& objects, const std::string& role,
                     const std::string& mode) {
  // A JSON array quotes every part, so no text can be mistaken for a separator.
  nlohmann::json key = nlohmann::json::array();
  key.push_back(title);
  key.push_back(visual);
  key.push_back(text);
  // A set iterates in sorted order, so ticking the same names in another sequence gives the same
  // key.
  key.push_back(std::vector<std::string>(silent.begin(), silent.end()));
  key.push_back(std::vector<std::string>(objects.begin(), objects.end()));
  key.push_back(role);
  key.push_back(mode);
  // Invalid UTF-8 would make a strict dump throw; here the bad bytes are replaced instead.
  return key.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A role that differs from the take's only in ways the name key ignores is no change, but any
// difference in the mode is.
bool speakerChanged(const std::string& role, const std::string& mode, const Take& take) {
  return Text::nameKey(role) != Text::nameKey(take.role) || mode != take.mode;
}

std::optional<std::string> onScreenSpeaker(const std::string& role, const std::string& mode) {
  if (mode == "DIALOGUE" && !role.empty()) return role;
  return std::nullopt;
}

// A mode without its own wording is shown in lower case: "NARRATION" with the role "Anna" gives
// "Anna · narration", and without a role just "narration".
std::string subtitle(const std::string& role, const std::string& mode) {
  std::string line = role.empty() ? std::string() : role + " \u00b7 ";
  if (mode == "DIALOGUE") return line + "speaks on screen";
  if (mode == "VOICE_OVER") return line + "voice-over";
  return line + QString::fromStdString(mode).toLower().toStdString();
}

bool isLinked(const std::string& name, const std::set<std::string>& selection) {
  const std::string key = Text::nameKey(name);
  return std::any_of(selection.begin(), selection.end(),
                     [&](const std::string& member) { return Text::nameKey(member) == key; });
}

// Compares keys instead of erasing `name` directly, because the selection may hold the same name
// in another spelling, which isLinked would still report as linked.
void removeSameName(std::set<std::string>& selection, const std::string& name) {
  const std::string key = Text::nameKey(name);
  std::erase_if(selection, [&](const std::string& member) { return Text::nameKey(member) == key; });
}

// Filters first, then sorts by name, and only then applies the chosen sort, so each choice builds
// on the name order. A blank filter keeps every name; otherwise a name stays if it contains the
// trimmed filter in either case.
std::vector<std::string> ordered(const std::vector<std::string>& names, const std::set<std::string>& selection,
                                 const std::string& filter, const std::string& sort) {
  const QString wanted =
      QString::fromStdString(Text::trimmed(filter, [](char32_t c) { return QChar::isSpace(c) && !lineBreak(c); }));
  std::vector<std::string> list;
  for (const std::string& name : names) {
    if (wanted.isEmpty() || QString::fromStdString(name).contains(wanted, Qt::CaseInsensitive)) list.push_back(name);
  }
  const QCollator order = collator();
  std::stable_sort(list.begin(), list.end(), [&](const std::string& a, const std::string& b) {
    return order.compare(QString::fromStdString(a), QString::fromStdString(b)) < 0;
  });
  if (sort == "reverse") {
    std::reverse(list.begin(), list.end());
    return list;
  }
  if (sort == "linked") {
    // The partition is stable, so linked and unlinked names each stay in name order: with Cleo
    // linked, Bob, Anna and Cleo become Cleo, Anna, Bob.
    std::stable_partition(list.begin(), list.end(), [&](const std::string& name) { return isLinked(name, selection); });
  }
  return list;
}

std::string voiceTitle(std::int64_t takeNumber, const VoiceOffer& offer) {
  if (offer.result.canConvert) {
    return "Change Take " + std::to_string(takeNumber) + " to " + offer.speaker + "\u2019s voice?";
  }
  return offer.speaker + " has no voice yet";
}

// Joins two independent choices: the first sentence says which recording the take now has, the
// second depends on whether the voice can be converted at once, as in voiceTitle.
std::string voiceMessage(const VoiceOffer& offer) {
  std::string message = offer.result.restoredOriginal
                            ? "The take had the previous speaker\u2019s ElevenLabs voice, so its original recording is back."
                            : "The take\u2019s audio is still the original recording.";
  if (offer.result.canConvert) {
    message += " ElevenLabs can change it to " + offer.speaker +
               "\u2019s voice. You see the cost first, then review the new voice before it\u2019s kept.";
  } else {
    message += " To change it to " + offer.speaker + "\u2019s voice, choose a voice for " + offer.speaker +
               " in Cast, then use Edit Take Audio \u2192 Change Voice.";
  }
  return message;
}

// Text, links and prompt are always named; the speaker and the restored recording appear only when
// the result reports them.
std::string savedMessage(std::int64_t takeNumber, const NativeTakeSaveResult& result) {
  std::string message = "Take " + std::to_string(takeNumber) + " saved: text, ";
  if (result.voiceChanged) message += "speaker, ";
  message += "links and prompt.";
  if (result.restoredOriginal) message += " Its original recording is back in place of the previous speaker\u2019s voice.";
  return message;
}

}  // namespace vb::TakeEditorRules
