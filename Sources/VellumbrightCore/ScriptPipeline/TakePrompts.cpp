/*
 * Composes the text prompt for a take's video and ties its "<Picture n>" numbers to the pictures a
 * render sends. scriptPrompt returns the take's own prompt or joins a default one from sections,
 * and bindPrompt checks a prompt's length before the render planner binds it. refreshedPrompt
 * chains the two on a copy of the take and appends the linked subjects, which
 * removeLinkedSceneSubjects can cut out again. The chapter and take passed in are not changed, and
 * the one thing kept between calls is a compiled pattern.
 */
#include "VellumbrightCore/ScriptPipeline/TakePrompts.hpp"

#include <optional>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Platform/Text.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframePlan.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframes.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderPlanner.hpp"
#include "VellumbrightCore/ScriptPipeline/NativeScriptPrompts.hpp"

namespace vb::NativeScriptPlan {

namespace {

std::vector<std::string> strings(const Document& record, const char* key) {
  std::vector<std::string> list;
  const Document* value = fields::member(record, key);
  if (value && value->is_array())
    for (const Document& element : *value)
      if (element.is_string()) list.push_back(element.get<std::string>());
  return list;
}

// A missing or non-numeric time counts as 0, so the duration in the prompt can always be computed.
double seconds(const Document& take, const char* key) {
  const Document* value = fields::member(take, key);
  return value && value->is_number() ? value->get<double>() : 0.0;
}

// The render request with which prompts are checked against the pictures a render sends.
NativeRenderItem previewItem(const Document& take) { return NativeRenderItem(fields::text(take, "id").value_or("")); }

}  // namespace

std::string scriptPrompt(const Document& chapter, const Document& take) {
  if (const Document* own = fields::member(take, "videoPrompt"); own && own->is_string()) return own->get<std::string>();

  // Names on both sides of the comparison pass through NativeKeyframes::name, so they match in
  // that form and not letter for letter. A silent character gets no picture and therefore no
  // number.
  std::unordered_set<std::string> silent;
  for (const std::string& name : strings(take, "silentCharacters")) silent.insert(NativeKeyframes::name(name));

  const Document* references = fields::member(chapter, "references");
  std::vector<const Document*> pictures;
  // The outer loop follows the take's list, so the take decides the picture order, whatever the
  // order in the chapter. The first usable reference with an id wins, and ids without one are
  // skipped and leave no gap in the numbering.
  for (const std::string& id : strings(take, "referenceIds")) {
    if (!references || !references->is_array()) break;
    for (const Document& reference : *references) {
      if (!fields::textIs(reference, "id", id) || !fields::textIs(reference, "kind", "character")) continue;
      if (silent.count(NativeKeyframes::name(fields::text(reference, "name").value_or("")))) continue;
      // Points into the chapter's references, which stay unchanged for the whole call.
      pictures.push_back(&reference);
      break;
    }
  }

  // Keeps "no list stored" apart from "an empty list stored": the first is passed to takeStyles as
  // nullopt, the second as an empty vector.
  const Document* styleIds = fields::member(take, "styleReferenceIds");
  std::optional<std::vector<std::string>> chosen;
  if (styleIds && styleIds->is_array()) chosen = strings(take, "styleReferenceIds");
  const std::vector<Document> styles = NativeRenderPlanner::takeStyles(chapter, chosen);

  std::string characterLines;
  std::string bindings;
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    const Document& picture = *pictures[i];
    // Numbers are positions counted from 1, characters first and styles after them. With two
    // character pictures these are 1 and 2, and the first style gets 2 + 0 + 1 = 3. Reordering
    // either list changes what a number refers to.
    const std::string tag = fmt::format("<Picture {}>", i + 1);
    if (i > 0) {
      characterLines += '\n';
      bindings += "; ";
    }
    characterLines += tag + " is the character-sheet reference for " + fields::text(picture, "name").value_or("") + ". " +
                      fields::text(picture, "description").value_or("") + " [" + fields::text(picture, "originalName").value_or("") + "]";
    bindings += fields::text(picture, "name").value_or("") + " = " + tag;
  }
  std::string styleLines;
  for (std::size_t j = 0; j < styles.size(); ++j) {
    if (j > 0) styleLines += '\n';
    styleLines += fmt::format("<Picture {}> is a visual style reference only: ", pictures.size() + j + 1) +
                  fields::text(styles[j], "name").value_or("") +
                  ". Match its lighting, palette, materials and image treatment; do not copy its subject identity.";
  }

  const Document* number = fields::member(take, "number");
  // Number 7 gives "take-007"; a number that is missing or not an integer gives "take-000".
  const std::string audio =
      fmt::format("take-{:03d}", number && number->is_number_integer() ? number->get<std::int64_t>() : 0);
  const std::string role = fields::text(take, "role").value_or("");
  const std::string voice = fields::text(take, "voiceDirection").value_or("");
  // Only the mode "DIALOGUE" gets the lip-sync wording. Every other value, a missing mode
  // included, gets the silent-picture wording with the voice laid over in editing.
  const std::string audioLine =
      fields::textIs(take, "mode", "DIALOGUE")
          ? "Attach only " + audio + ".wav. The entire supplied audio belongs to " + role +
                ". Synchronize the sole speaker's visible lips to the original recording, preserving exact timing, "
                "pauses and performance. Voice direction: " +
                voice +
                ". Do not invent, repeat or paraphrase speech. No narrator, second voice, reaction dialogue or other "
                "visible speaking mouth. Keep the speaker on camera throughout; do not cut to listeners."
          : "SILENT PICTURE RENDER. Do not attach narration audio to the video generator. Generate no speech, "
            "lip-sync, audible reactions or additional audio. All visible people remain silent; conceal or frame out "
            "mouths. In editing, place " +
                audio + ".wav at local 00:00. The entire voice belongs to " + role +
                " as off-screen narration. Performance: " + voice + ".";

  const std::string chapterStyle = fields::text(chapter, "style").value_or("");
  // The chapter's written style wins over its style pictures, and the fixed default applies when
  // there are neither.
  const std::string direction = !chapterStyle.empty() ? chapterStyle
                                : !styles.empty()
                                    ? "Follow the supplied chapter style references for the look and feel of every take."
                                    : "Cinematic realism, 16:9, 24 fps.";

  // The array order is the order in the finished prompt. A take from 1.5 to 4.0 opens with "Final
  // edit duration: 2.500000 seconds."
  const std::string sections[] = {
      fmt::format("Final edit duration: {:.6f} seconds. ", seconds(take, "end") - seconds(take, "start")) +
          "If the renderer requires a longer minimum duration, extend the visual hold only and trim to this duration; "
          "never stretch the audio.",
      pictures.empty() ? "No character reference sheets attached. Character identity needs visual review."
                       : characterLines,
      styleLines,
      audioLine,
      NativeScriptPrompts::anatomy(),
      NativeRenderPlanner::dialoguePrompt(take),
      "PICTURE BINDINGS: " + (pictures.empty() ? std::string("None") : bindings) +
          ". Use these exact numbered images for the named characters.",
      fields::text(take, "visual").value_or(""),
      "STYLE: " + fields::text(take, "style").value_or("") + "\nProject direction: " + direction,
      "CONTINUITY: " + fields::text(take, "continuity").value_or("") +
          "\nPreserve identity, costume, props, eyelines and spatial continuity from supplied sheets. Use each "
          "character sheet only for its named person. Render one continuous cinematic scene, not a reference sheet, "
          "collage or turnaround. No titles or subtitles.",
  };
  std::string prompt;
  for (const std::string& section : sections) {
    // Sections such as the style lines or the visual can be empty. Skipping them keeps exactly one
    // blank line between the sections that remain.
    if (section.empty()) continue;
    if (!prompt.empty()) prompt += "\n\n";
    prompt += section;
  }
  return prompt;
}

// Only NativeFailure is turned into an empty list; other exceptions pass through. bindPrompt
// without force therefore returns the prompt unbound when the planner refuses this take.
std::vector<Document> referenceRefs(const Document& chapter, const Document& take) {
  try {
    return NativeRenderPlanner::referencePlan(chapter, take, previewItem(take), NativeRenderOptions(), true).refs;
  } catch (const NativeFailure&) {
    return {};
  }
}

std::string bindPrompt(const Document& chapter, const Document& take, const std::string& prompt, bool force) {
  // The limit counts graphemes, not bytes, so an accented letter is one, and exactly 40,000 still
  // passes. The check comes first, so it also holds for prompts that are returned unbound.
  if (isBlank(prompt) || platform::Text::graphemeCount(prompt) > 40'000)
    throw NativeFailure("Provide a video prompt up to 40,000 characters.");
  if (!force && referenceRefs(chapter, take).empty()) return prompt;
  return NativeRenderPlanner::bindTakePrompt(chapter, take, prompt, previewItem(take), NativeRenderOptions());
}

std::string refreshedPrompt(const Document& chapter, const Document& take) {
  // The prompt is removed from a copy because scriptPrompt would otherwise return it at once
  // instead of building the default. The caller's take keeps its own prompt.
  Document copy = take;
  if (copy.is_object()) copy.erase("videoPrompt");
  std::string prompt = scriptPrompt(chapter, copy);
  // removeLinkedSceneSubjects searches for this exact heading, so the two spellings must change
  // together.
  prompt += "\n\nLINKED SCENE SUBJECTS:\n";
  prompt += NativeKeyframes::sceneDescription(chapter, copy, true);
  // Forcing sends the text to the planner even when the take has no pictures. The length limit now
  // covers the appended subjects too.
  return bindPrompt(chapter, copy, prompt, true);
}

std::string removeLinkedSceneSubjects(const std::string& prompt) {
  // Compiled once, on the first call. If the pattern is refused, the empty result is kept as well,
  // and each call returns its prompt unchanged and untrimmed.
  static const std::optional<platform::Regex> section = []() -> std::optional<platform::Regex> {
    try {
      // Matches from the heading to the next line that starts with capitals and a colon, or to the
      // end of the text. "A\nLINKED SCENE SUBJECTS:\nTom\nSTYLE: x" becomes "A\nSTYLE: x". The
      // lookahead leaves that next heading in place, and a line such as "Tom: tall" doesn't end
      // the section.
      return platform::Regex(
          R"((?:^|\r?\n)[ \t]*LINKED SCENE SUBJECTS:[ \t]*\r?\n[\s\S]*?(?=^[ \t]*[A-Z][A-Z ]+:[ \t]*|\z))",
          platform::Regex::multiline);
    } catch (const std::invalid_argument&) {
      return std::nullopt;
    }
  }();
  if (!section) return prompt;
  return platform::Text::trimmed(section->replaceAll(prompt, std::string_view("\n")));
}

}  // namespace vb::NativeScriptPlan
