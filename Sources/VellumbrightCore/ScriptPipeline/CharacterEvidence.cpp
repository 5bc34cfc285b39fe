#include "VellumbrightCore/ScriptPipeline/CharacterEvidence.hpp"

#include "Platform/Text.hpp"

namespace vb::NativeScriptPlan {

using platform::Regex;
using platform::Text;

std::string characterEvidencePrompt(const std::optional<std::string>& prompt) {
  // The section runs from its heading line to the next upper-case heading or the end.
  static const Regex linkedSubjects(
      "(?:^|\\r?\\n)[ \\t]*LINKED SCENE SUBJECTS:[ \\t]*\\r?\\n[\\s\\S]*?(?=^[ \\t]*[A-Z][A-Z ]+:[ \\t]*|\\z)",
      Regex::multiline);
  static const Regex pictureDeclaration(
      "^\\s*(?:<Picture\\s+\\d+>|\\[Image\\s+\\d+\\]|Image\\s+\\d+)\\s+is\\s+(?:the PRIMARY SHOT AND BACKGROUND\\.|"
      "the character(?:-sheet reference| sheet) for |the object sheet for |"
      "a (?:visual style reference only|style reference): )[^\\r\\n]*",
      Regex::caseInsensitive | Regex::multiline);
  static const Regex pictureBindings("^\\s*PICTURE BINDINGS:[^\\r\\n]*", Regex::caseInsensitive | Regex::multiline);
  static const Regex blankLines("\\n{3,}");

  std::string text = prompt.value_or("");
  text = Text::trimmed(linkedSubjects.replaceAll(text, std::string_view("\n")));
  text = pictureDeclaration.replaceAll(text, std::string_view());
  text = pictureBindings.replaceAll(text, std::string_view());
  text = blankLines.replaceAll(text, std::string_view("\n\n"));
  return Text::trimmed(text);
}

}  // namespace vb::NativeScriptPlan
