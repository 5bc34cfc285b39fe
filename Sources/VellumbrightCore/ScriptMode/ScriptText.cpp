#include "VellumbrightCore/ScriptMode/ScriptText.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "Platform/Text.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Voices/NativeNarration.hpp"

namespace vb::NativeScriptMode {
namespace {

using platform::Regex;
using platform::Text;

std::size_t characters(std::string_view text) { return Text::graphemeCount(text); }

bool isLineBreak(char32_t c) { return Text::isWhitespaceOrNewline(c) && !Text::isWhitespace(c); }

std::string trimmedBlanks(std::string_view text) { return Text::trimmed(text, Text::TrimSet::whitespace); }

// The runs of a text between line-break characters (empty runs are not returned).
std::vector<std::string> lineRuns(std::string_view text) {
  static const Regex line(R"([^\n\r\x{0B}\x{0C}\x{85}\x{2028}\x{2029}]+)");
  std::vector<std::string> out;
  for (auto& match : line.matches(text)) out.push_back(std::move(match.text));
  return out;
}

const Regex& parenthetical() {
  static const Regex pattern(R"(\([^)]*\))");
  return pattern;
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

}  // namespace

std::vector<std::string> sections(std::string_view script, std::size_t limit) {
  static const Regex heading(R"(^\s*(INT|EXT|INT\./EXT|I/E|EST)[\.\s])", Regex::caseInsensitive);
  const std::size_t half = limit / 2;
  std::vector<std::string> result;
  std::string current;
  std::size_t currentLength = 0;
  auto add = [&](std::string piece) {
    const std::size_t length = characters(piece);
    if (!current.empty() && ((heading.search(piece) && currentLength > half) || currentLength + 2 + length > limit)) {
      result.push_back(std::move(current));
      current.clear();
      currentLength = 0;
    }
    if (!current.empty()) {
      current += "\n\n";
      currentLength += 2;
    }
    current += piece;
    currentLength += length;
  };
  std::size_t start = 0;
  while (start <= script.size()) {
    std::size_t end = script.find("\n\n", start);
    if (end == std::string_view::npos) end = script.size();
    std::string block = Text::trimmed(script.substr(start, end - start), isLineBreak);
    start = end + 2;
    if (Text::trimmed(block).empty()) continue;
    if (characters(block) > limit) {
      for (std::string& passage : NativeNarration::passages(block, limit)) add(std::move(passage));
    } else {
      add(std::move(block));
    }
  }
  if (!current.empty()) result.push_back(std::move(current));
  return result;
}

std::string dialogText(const std::vector<NativeScriptDialogLine>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const NativeScriptDialogLine& line = lines[i];
    if (i > 0) out += "\n";
    out += line.speaker;
    out += ": ";
    if (!line.delivery.empty()) {
      std::string delivery = line.delivery;
      delivery.erase(std::remove(delivery.begin(), delivery.end(), ')'), delivery.end());
      out += "(" + delivery + ") ";
    }
    std::string text = line.text;
    std::replace(text.begin(), text.end(), '\n', ' ');
    out += text;
  }
  return out;
}

std::vector<NativeScriptDialogLine> dialogLines(std::string_view text) {
  static const Regex labelled(R"(^([^:()\[\]"“”.!?]{1,60}):\s*(.*)$)");
  std::vector<NativeScriptDialogLine> out;
  for (const std::string& run : lineRuns(text)) {
    const std::string line = trimmedBlanks(run);
    if (line.empty()) continue;
    std::string speaker = "Narrator";
    std::string rest = line;
    if (auto match = labelled.firstMatch(line)) {
      speaker = speakerLabel(match->group(1).value_or(""));
      rest = match->group(2).value_or("");
    }
    std::string delivery;
    if (!rest.empty() && rest.front() == '(') {
      const std::size_t close = rest.find(')');
      if (close != std::string::npos) {
        delivery = trimmedBlanks(std::string_view(rest).substr(1, close - 1));
        rest = rest.substr(close + 1);
      }
    }
    const std::string spoken = trimmedBlanks(rest);
    if (spoken.empty()) continue;
    out.push_back({speaker, Text::graphemePrefix(spoken, 4000), Text::graphemePrefix(delivery, 300)});
  }
  return out;
}

std::string speakerLabel(std::string_view raw) {
  const std::string label = Text::trimmed(parenthetical().replaceAll(raw, " "));
  if (label.empty() || contains(Text::lowercased(label), "narrator")) return "Narrator";
  return Text::graphemePrefix(label, 120);
}

std::vector<std::string> comparable(std::string_view text) {
  static const Regex word(R"([\p{L}\p{M}\p{N}']+)");
  std::string plain = parenthetical().replaceAll(text, " ");
  std::string straight;
  straight.reserve(plain.size());
  for (std::size_t at = 0; at < plain.size();) {
    if (plain.compare(at, 3, "\u2019") == 0) {
      straight += '\'';
      at += 3;
    } else {
      straight += plain[at++];
    }
  }
  std::vector<std::string> words;
  for (const auto& match : word.matches(Text::lowercased(straight))) {
    const std::size_t first = match.text.find_first_not_of('\'');
    if (first == std::string::npos) continue;
    const std::size_t last = match.text.find_last_not_of('\'');
    words.push_back(match.text.substr(first, last - first + 1));
  }
  return words;
}

bool appears(const std::vector<std::string>& words, const std::vector<std::string>& in) {
  if (words.empty() || words.size() > in.size()) return false;
  return std::search(in.begin(), in.end(), words.begin(), words.end()) != in.end();
}

std::string clean(const Document& value, std::size_t limit) {
  if (!value.is_string()) return "";
  return Text::graphemePrefix(Text::trimmed(value.get_ref<const std::string&>()), limit);
}

NativeScriptDialog parseDialog(const Document& answer, std::string_view script) {
  static const Document none;
  auto member = [](const Document& object, const char* key) -> const Document& {
    auto found = object.find(key);
    return found == object.end() ? none : *found;
  };
  const std::vector<std::string> scriptWords = comparable(script);
  NativeScriptDialog dialog;
  for (const Document& entry : fields::objectsOf(answer, "lines")) {
    const std::string text = Text::graphemePrefix(Text::trimmed(fields::text(entry, "text").value_or("")), 4000);
    if (text.empty()) continue;
    if (appears(comparable(text), scriptWords)) {
      dialog.lines.push_back({speakerLabel(clean(member(entry, "speaker"), 160)), text, clean(member(entry, "delivery"), 300)});
    } else {
      dialog.droppedLines.push_back(text);
    }
  }
  return dialog;
}

}  // namespace vb::NativeScriptMode
