// Planning one take's render job: the prompt as sent, the pictures, the switches and the
// provider's notes, or the sentence that says why the take cannot be rendered.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Platform/Text.hpp"
#include "VellumbrightCore/CloudProviders/NativeDezeZeriv.hpp"
#include "VellumbrightCore/CloudProviders/NativeFal.hpp"
#include "VellumbrightCore/CloudProviders/NativeHeyGen.hpp"
#include "VellumbrightCore/CloudProviders/NativeHiggsfield.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframes.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderPlanner.hpp"
#include "VellumbrightCore/ScriptPipeline/TakePrompts.hpp"

namespace vb {

namespace {

using platform::Text;

constexpr const char* soundAction =
    "Generate visual action with environmental sound effects. All people remain silent. No speech, lip sync or vocal "
    "reactions; the take\u2019s current processed voice-over will be added in editing. Include music only when the "
    "sound directions explicitly request it.";
constexpr const char* audioOpening = "The uploaded audio starts at frame 0. The entire performance belongs to ";
constexpr const char* voiceOverSentence = "This is off-screen voice-over; no visible speaking mouths.";
constexpr const char* soleSpeakerSentence =
    "Keep the sole speaker visible with unobstructed lips and synchronize exactly to the recording. All other "
    "characters remain silent.";
constexpr const char* audioClosing = ". Do not add, paraphrase, repeat or invent dialogue.";
constexpr const char* keyframeSentence =
    "Use the supplied keyframe as the opening composition, preserving its character identity, setting and lighting.";
constexpr const char* stageReference =
    "STAGE REFERENCE: <Video 1> is a low-fidelity 3D blocking preview of this take. Follow its staging over time: "
    "where each figure stands, sits or lies, how they move and turn, their relative sizes, where furniture and set "
    "pieces stand, and the camera position, angle and framing. Replace its plain mannequins, blocks, simple "
    "furniture, picture cards, name labels and grid floor with the real characters, objects and setting from the "
    "pictures and the description below, in the chapter's visual style. Never show mannequins, blocks, cards, labels "
    "or a grid.";
constexpr const char* styleNoteText =
    "This workflow accepts no style image. Chapter style is provided as text; the keyframe carries its visual "
    "treatment when present.";
constexpr std::size_t promptLimit = 40'000;

std::string tag(const std::string& number) { return "<Picture " + number + ">"; }
std::string tag(std::size_t number) { return tag(std::to_string(number)); }

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string removeAll(std::string text, const std::string& part) {
  if (part.empty()) return text;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at)) text.erase(at, part.size());
  return text;
}

std::string replaceAll(std::string text, const std::string& part, const std::string& by) {
  if (part.empty()) return text;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + by.size()))
    text.replace(at, part.size(), by);
  return text;
}

std::string tagOfGroup(const NativeRenderPlanner::Groups& groups) {
  return groups.size() > 1 && groups[1] ? tag(*groups[1]) : (groups.empty() || !groups[0] ? "" : *groups[0]);
}

std::vector<std::string> stringIDs(const std::vector<Document>& records) {
  std::vector<std::string> ids;
  for (const auto& record : records)
    if (auto id = fields::text(record, "id")) ids.push_back(*id);
  return ids;
}

[[noreturn]] void refuse(const std::string& message) { throw NativeFailure(message); }

}  // namespace

std::string NativeRenderPlanner::limitText(double seconds, const std::string& locale) {
  // The fewest fraction digits that read back as the same number.
  char buffer[64];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed);
  const std::string plain = error == std::errc() ? std::string(buffer, end) : fmt::format("{}", seconds);
  const auto point = plain.find('.');
  const int fraction = point == std::string::npos ? 0 : static_cast<int>(plain.size() - point - 1);

  return platform::Text::localeDecimal(seconds, fraction, locale);
}

Document NativeRenderPlanner::plan(const Document& chapter, const Document& take, const NativeRenderItem& item,
                                   const NativeRenderOptions& options, const ChapterIndex* index) {
  // 1-3: the take itself.
  const double numberValue = fields::wholeNumber(take, "number").value_or(0);
  const std::string number = fmt::format("{}", static_cast<std::int64_t>(numberValue));
  const std::string title = fields::text(take, "title").value_or("");
  const std::string label = "Take " + number + (title.empty() ? "" : " (" + title + ")");
  if (fields::isTrue(take, "renderLocked")) refuse("Take " + number + " is locked. Unlock it before rendering.");

  const double duration = fields::number(take, "end").value_or(0) - fields::number(take, "start").value_or(0);
  const double limit = fields::number(chapter, "maxTakeSeconds").value_or(15);
  if (duration < 0.2 || duration > limit + 0.001)
    refuse("Take " + number + ": rendering requires 0.2\u2013" + limitText(limit) +
           " seconds. Split the take before rendering.");

  if (!take.is_object() || !take.contains("clip") || !take["clip"].is_string())
    refuse("Take " + number + " has no processed audio clip to finish the video with.");

  // 4-5: the pictures and the switches.
  const ReferencePlan references = referencePlan(chapter, take, item, options, false, index);
  const std::vector<Document>& refs = references.refs;
  const bool effects = wantsSoundEffects(take, options);
  const bool suppress = suppressesLinkedSubjects(take, options);
  const bool safari = options.cloudModel == std::optional<std::string>(unlimitedModel);

  // 6-8: the default prompt.
  const std::string role = fields::text(take, "role").value_or("");
  std::string speaker = role;
  if (auto position = speakerPicture(refs, role)) speaker = tag(*position + 1) + " (" + role + ")";
  const bool voiceOver = fields::text(take, "mode") == std::optional<std::string>("VOICE_OVER");
  const std::string performance =
      references.audio ? audioOpening + speaker + ". " + (voiceOver ? voiceOverSentence : soleSpeakerSentence) +
                             " Voice: " + fields::text(take, "voiceDirection").value_or("") + audioClosing
                       : std::string(effects ? soundAction : silentSpeech);
  const bool keyframeShown = references.frame && !references.primaryFrame;
  std::string suggested;
  for (const auto& part : nonEmptySections(
           {bindingText(refs), keyframeShown ? keyframeSentence : "", performance,
            fields::text(take, "visual").value_or(""),
            "Style: " + fields::text(take, "style").value_or("") + ". " + fields::text(chapter, "style").value_or(""),
            "Continuity: " + fields::text(take, "continuity").value_or("") +
                ". One continuous scene. No titles or subtitles.",
            fmt::format("Final edited duration {:.3f} seconds. Hold the final pose for any extra renderer frames.",
                        duration)})) {
    if (!suggested.empty()) suggested += "\n\n";
    suggested += part;
  }

  // 9-16: the starting prompt, brought in line with what is sent.
  std::string prompt = item.prompt ? *item.prompt : fields::text(take, "videoPrompt").value_or(suggested);
  // A blank prompt of the user's is refused below, not hidden under the fixed texts added to it.
  const bool blank = Text::trimmed(prompt).empty();
  if (suppress && contains(prompt, "LINKED SCENE SUBJECTS:")) prompt = NativeScriptPlan::removeLinkedSceneSubjects(prompt);
  if (safari) prompt = replace(prompt, R"(@Image\s+(\d+)\b)", 0, tagOfGroup);
  prompt = replace(prompt, R"((?:@Image|\bImage )(\d+)\b)", 0, tagOfGroup);
  if (contains(prompt, "SOUND EFFECTS FOR THIS RENDER:")) {
    prompt = replace(prompt, R"(\n\nSOUND EFFECTS FOR THIS RENDER:\n[\s\S]*?\nEND SOUND EFFECTS FOR THIS RENDER)", 0,
                     [](const Groups&) { return std::string(); });
    prompt = Text::trimmed(prompt);
  }
  if (!references.audio) {
    if (effects) prompt = replaceAll(prompt, silentSpeech, soundAction);
    const std::string before = prompt;
    prompt = removeAll(prompt, dialoguePrompt(take));
    prompt = replace(prompt, R"(^The uploaded audio(?: @Audio1)? starts at frame 0\.[^\n]*$)",
                     platform::Regex::multiline, [](const Groups&) { return std::string(); });
    if (prompt != before && !contains(prompt, performance)) prompt = performance + "\n\n" + Text::trimmed(prompt);
  }
  if (safari) prompt = bindTakePrompt(chapter, take, prompt, item, options, index);
  if (!references.omitted.empty()) {
    if (matches(prompt, R"(<Picture \d+> is )").empty())
      prompt = NativeKeyframes::grokReferencePrompt(prompt, candidateReferences(references.candidates),
                                                    candidateLookup(references));
    prompt = bindTakePrompt(chapter, take, prompt, item, options, index);
  }
  prompt = bindStylePrompt(chapter, prompt, refs, stringIDs(references.styles));

  // 17-20: what every prompt carries.
  if (!contains(prompt, anatomy)) prompt = std::string(anatomy) + "\n\n" + prompt;
  if (references.audio) {
    const std::string dialogue = dialoguePrompt(take);
    if (!dialogue.empty() && !contains(prompt, dialogue)) prompt = dialogue + "\n\n" + prompt;
  }
  if (!refs.empty()) {
    bool primary = !references.primaryFrame;
    if (!primary) {
      for (std::size_t i = 0; i < refs.size(); ++i) {
        if (fields::text(refs[i], "kind") != std::optional<std::string>("keyframe")) continue;
        primary = contains(prompt, tag(i + 1) + " is the PRIMARY SHOT AND BACKGROUND.");
        break;
      }
    }
    bool named = primary;
    for (std::size_t n = 1; n <= refs.size() && named; ++n) named = contains(prompt, tag(n));
    if (!named) {
      const std::string binding = bindingText(refs);
      if (!binding.empty()) prompt = binding + "\n\n" + prompt;
    }
  }
  if (effects) {
    std::string directions = item.soundEffectsPrompt ? *item.soundEffectsPrompt : std::string();
    if (!item.soundEffectsPrompt && take.is_object() && take.contains("soundEffects"))
      directions = fields::text(take["soundEffects"], "prompt").value_or("");
    directions = Text::trimmed(directions);
    prompt += "\n\nSOUND EFFECTS FOR THIS RENDER:\nGenerate an audible environmental and Foley track synchronized to this ";
    prompt += fmt::format("{:.3f}", duration);
    prompt += "-second take. ";
    prompt += directions.empty()
                  ? std::string("Use only the actual acoustic sources supported by this scene: its setting, weather, "
                                "visible movement, clothing, props, surfaces and machinery. Make their sounds concrete "
                                "and timed to the action; leave unrelated sources silent.")
                  : "Sounds to hear, at the indicated times:\n" + directions;
    prompt += "\nKeep these effects beneath the take\u2019s recorded dialogue or voice-over. ";
    prompt += references.audio
                  ? "Preserve the supplied dialogue and exact lip synchronization. Add environmental sounds alongside "
                    "that performance; do not add, replace, repeat or invent dialogue, narration or vocal reactions."
                  : "The original performance is added in editing; do not reproduce it in the rendered audio. Do not "
                    "generate speech, narration or vocal reactions.";
    prompt += " Do not add singing, stings, transitions, or sounds from events and sources absent from this take. Do "
              "not add music of any kind: no score, soundtrack, melody, instruments, songs or singing.\nEND SOUND "
              "EFFECTS FOR THIS RENDER";
  }

  // 21-28: checks of the prompt and the options.
  if (blank || Text::trimmed(prompt).empty() || Text::graphemeCount(prompt) > promptLimit)
    refuse("Provide a render prompt up to 40,000 characters.");
  std::size_t allowed = refs.size();
  if (safari) {
    Document sent = {{"references", refs}};
    if (references.frame) sent["keyframe"] = *references.frame;
    if (references.closing) sent["endKeyframe"] = *references.closing;
    allowed = NativeDezeZerivBrowser::images(sent).size();
  }
  for (const auto& groups : matches(prompt, R"(<Picture\s+(\d+)>)")) {
    const std::string digits = groups.size() > 1 && groups[1] ? *groups[1] : "";
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size() || value < 1 ||
        static_cast<std::uint64_t>(value) > allowed)
      refuse(label + ": Prompt refers to " + groups[0].value_or("") + ", but " + references.workflow + " uploads " +
             std::to_string(refs.size()) + " actor/reference images. Review the prompt bindings.");
  }
  for (std::size_t n = 1; n <= refs.size(); ++n)
    if (!contains(prompt, tag(n)))
      refuse(label + ": Prompt must name " + tag(n) + " for " + fields::text(refs[n - 1], "name").value_or("") + ".");
  const bool stage = references.workflow == "stage";
  if (stage && !contains(prompt, stageReference)) {
    std::string part;
    for (const auto& piece : nonEmptySections({stageReference, stageLinks(item.stageLegend, refs)}))
      part += (part.empty() ? "" : "\n") + piece;
    prompt = part + "\n\n" + prompt;
  }
  if (!matches(prompt, stage ? R"(<Audio\s+\d+>|<Video\s+[2-9]\d*>)" : R"(<(?:Audio|Video)\s+\d+>)").empty())
    refuse("No reference audio/video is uploaded for this take; use the recorded-dialogue instructions instead.");
  if (!(options.megapixels > 0 && options.megapixels <= 0.98))
    refuse("Choose a resolution between 0 and 0.98 megapixels.");
  std::string aspect = options.aspect;
  if (aspect.empty() && references.frame) aspect = fields::text(*references.frame, "aspect").value_or("");
  if (aspect.empty()) aspect = "16:9";
  const auto& offered = NativeRenderOptions::aspects();
  if (std::find(offered.begin(), offered.end(), aspect) == offered.end()) refuse("Unsupported aspect ratio.");
  if (options.refImageSize != "match" && options.refImageSize != "max") refuse("Invalid reference-image size.");

  // 29-33: the plan.
  Document referenceEntries = Document::array();
  for (const auto& ref : refs) referenceEntries.push_back(image(ref));
  Document omittedEntries = Document::array();
  for (const auto& omitted : references.omitted) omittedEntries.push_back(omittedImage(omitted));
  const std::vector<std::string> subjects =
      item.subjectReferenceIDs ? *item.subjectReferenceIDs : stringIDs(references.selectable);
  const bool noStyleNote = safari || references.styles.empty() || references.workflow == "r2v";

  Document plan = Document::object();
  plan["shotId"] = take.is_object() && take.contains("id") ? take["id"] : Document("");
  plan["number"] = static_cast<std::int64_t>(numberValue);
  plan["title"] = title;
  plan["mode"] = take.is_object() && take.contains("mode") ? take["mode"] : Document("");
  plan["sourceClip"] = take["clip"];
  plan["duration"] = duration;
  plan["workflow"] = references.workflow;
  plan["prompt"] = prompt;
  plan["suggestedPrompt"] = suggested;
  plan["useAudio"] = references.audio;
  plan["includeSoundEffects"] = effects;
  plan["suppressLinkedSceneSubjects"] = suppress;
  plan["includeObjects"] = options.includeObjects;
  plan["removeRenderedMusic"] = effects && options.removeRenderedMusic.value_or(true);
  plan["styleReferenceIds"] = stringIDs(references.styles);
  plan["styleNote"] = noStyleNote ? "" : styleNoteText;
  plan["subjectReferenceIds"] = subjects;
  plan["references"] = std::move(referenceEntries);
  plan["omittedReferences"] = std::move(omittedEntries);
  plan["aspect"] = aspect;
  plan["megapixels"] = options.megapixels;
  plan["seed"] = options.seed ? Document(*options.seed) : Document(nullptr);
  plan["lightning"] = options.lightning;
  plan["freeVram"] = options.freeVram;
  plan["refImageSize"] = options.refImageSize;
  if (keyframeShown) plan["keyframe"] = image(*references.frame);
  if (references.closing) {
    plan["endKeyframe"] = image(*references.closing);
    if (references.opening) plan["openingKeyframe"] = image(*references.opening);
    if (!contains(prompt, closingDirection)) plan["prompt"] = std::string(closingDirection) + "\n\n" + prompt;
  }
  if (stage && item.stageVideo) {
    plan["video"] = *item.stageVideo;
    plan["useAudio"] = false;
  }

  // 34: the hosted provider's checks and notes.
  if (options.cloudModel) {
    const std::string& model = *options.cloudModel;
    if (model == "heygen-video-1")
      NativeHeyGen::annotate(plan, options.cloudResolution);
    else if (NativeDezeZeriv::videoModel(model))
      NativeDezeZeriv::annotate(plan, model, options.cloudResolution);
    else if (NativeFal::model(model))
      NativeFal::annotate(plan, model, options.cloudResolution);
    else
      NativeHiggsfield::annotate(plan, model, options.cloudResolution);
  }
  return plan;
}

}  // namespace vb
