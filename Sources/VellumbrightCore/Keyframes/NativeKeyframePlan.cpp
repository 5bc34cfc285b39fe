#include "VellumbrightCore/Keyframes/NativeKeyframePlan.hpp"

#include <set>

#include "Platform/Text.hpp"
#include "VellumbrightCore/Keyframes/NativeImageModel.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframes.hpp"
#include "VellumbrightCore/Keyframes/NativeScenes.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"

namespace vb::NativeKeyframes {
namespace {

using platform::Text;

using fields::valueOf;

std::string describeEntry(const Document& entry) {
  return fields::text(entry, "name").value_or("") + ": " + fields::text(entry, "description").value_or("");
}

// Each name's first entry of `pool` by normal form; names without one are left out.
std::string describe(const Document& names, const Document& pool) {
  std::string out;
  bool any = false;
  for (const Document& value : names) {
    const std::string key = name(value);
    // A blank name describes nothing (it would otherwise match an entry without a name).
    if (key.empty()) continue;
    for (const Document& entry : pool) {
      if (name(valueOf(entry, "name")) == key) {
        if (any) out += "; ";
        out += describeEntry(entry);
        any = true;
        break;
      }
    }
  }
  return any ? out : "none specified";
}

std::string trimmedLines(const std::string& value) { return Text::trimmed(value, Text::TrimSet::whitespaceAndNewlines); }

// The names of `a` that have no normalised-equal name in `b`.
std::vector<std::string> missing(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::set<std::string> keys;
  for (const auto& item : b) keys.insert(name(item));
  std::vector<std::string> out;
  for (const auto& item : a) {
    if (!keys.count(name(item))) out.push_back(item);
  }
  return out;
}

std::string joined(const std::vector<std::string>& items, const char* separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? separator : "") + items[i];
  return out;
}

void checkSelection(const std::vector<std::string>& names, const Document& catalogue, const char* word) {
  const NativeFailure failure(std::string("Invalid keyframe ") + word + " selection. Refresh assets and try again.");
  if (names.size() > 200) throw failure;
  std::set<std::string> known;
  for (const Document& entry : catalogue) known.insert(name(valueOf(entry, "name")));
  std::set<std::string> seen;
  for (const auto& item : names) {
    const std::string key = name(item);
    if (!seen.insert(key).second) throw failure;
    if (!known.count(key)) throw failure;
  }
}

const char* const anatomy =
    "HUMAN ANATOMY: Within the chosen visual style, depict coherent human proportions and anatomically plausible "
    "movement. Keep two arms and two legs per person, correctly attached joints, natural wrist and elbow bends, "
    "correctly oriented left and right hands, and five distinct fingers including a correctly placed thumb when "
    "visible. Maintain believable grips, contact, balance and occlusion throughout the shot. No extra, missing, fused "
    "or twisted limbs or fingers. Preserve stylization; do not force photorealism.";

// The setting of the take's scene, when it has a non-empty one.
std::optional<std::string> sceneSetting(const Document& chapter, const Document& shot) {
  const Document& shots = fields::listOf(chapter, "shots");
  const auto id = fields::text(shot, "id");
  for (std::size_t i = 0; i < shots.size(); ++i) {
    if (fields::text(shots[i], "id") != id) continue;
    const auto ids = NativeScenes::sceneIDs(chapter);
    if (i >= ids.size()) return std::nullopt;
    const Document* row = NativeScenes::sceneRow(chapter, ids[i]);
    if (!row) return std::nullopt;
    auto setting = fields::text(*row, "setting");
    if (!setting || setting->empty()) return std::nullopt;
    return setting;
  }
  return std::nullopt;
}

}  // namespace

void validate(const NativeKeyframeRequest& request) {
  if (!NativeImageModel::named(request.model)) throw NativeFailure("Choose a supported image model.");
  if (!request.fallbackModel.empty() && !NativeImageModel::named(request.fallbackModel)) {
    throw NativeFailure("Choose a supported secondary image model.");
  }
  auto quality = [](const std::string& word) { return word == "low" || word == "medium" || word == "high"; };
  if (!quality(request.quality) || !quality(request.fallbackQuality)) {
    throw NativeFailure("Choose low, medium or high image quality.");
  }
  if (request.directionLed && trimmedLines(request.notes).empty()) {
    throw NativeFailure("Write the additional direction to render a direction-led keyframe.");
  }
  if (Text::graphemeCount(request.notes) > 4000) throw NativeFailure("Use up to 4,000 characters of direction.");
  if (request.prompt && (trimmedLines(*request.prompt).empty() || Text::graphemeCount(*request.prompt) > 40000)) {
    throw NativeFailure("Use a full keyframe prompt between 1 and 40,000 characters.");
  }
}

Document subjectShot(const Document& chapter, const Document& take, const std::optional<NativeKeyframeSubjects>& subjects) {
  if (!subjects) return take;
  checkSelection(subjects->characters, fields::listOf(chapter, "characters"), "characters");
  checkSelection(subjects->objects, fields::listOf(chapter, "objects"), "objects");

  std::set<std::string> chosen;
  for (const auto& item : subjects->characters) chosen.insert(name(item));
  Document ids = Document::array();
  for (const Document& entry : fields::listOf(chapter, "references")) {
    const auto id = fields::text(entry, "id");
    if (id && fields::text(entry, "kind") == "character" && chosen.count(name(valueOf(entry, "name")))) ids.push_back(*id);
  }
  const bool dialogue = fields::text(take, "mode") == "DIALOGUE";
  const std::string speaker = name(valueOf(take, "role"));
  Document silent = Document::array();
  for (const auto& item : subjects->characters) {
    if (dialogue && name(item) == speaker) continue;
    silent.push_back(item);
  }
  Document shot = take.is_object() ? take : Document::object();
  shot["referenceIds"] = std::move(ids);
  shot["silentCharacters"] = std::move(silent);
  shot["objectNames"] = subjects->objects;
  return shot;
}

Reference reference(const Document& entry) {
  Reference ref;
  ref.kind = fields::text(entry, "kind").value_or("object");
  ref.name = fields::text(entry, "name").value_or("Reference");
  ref.id = fields::text(entry, "id");
  ref.file = fields::text(entry, "file");
  ref.mime = fields::text(entry, "mime").value_or(mime(ref.file.value_or("")));
  ref.description = fields::text(entry, "description").value_or("");
  return ref;
}

std::string inputLine(std::size_t position, const Reference& reference, const NativeKeyframeRequest& request, bool closing) {
  std::string body;
  if (reference.kind == "supporting" && request.stageLegend) {
    body = std::string("STAGE LAYOUT, the baseline for this keyframe: a low-fidelity 3D blocking of the ") +
           (closing ? "end" : "start") +
           " of this take from Vellumbright Stage. Keep each figure's position, pose and facing, their relative sizes, "
           "the furniture and set pieces, and the camera angle and framing. Replace the plain mannequins, blocks, "
           "picture cards, name labels and grid floor with the real characters, objects and setting, in the chapter's "
           "visual style";
  } else if (reference.kind == "opening") {
    body = "OPENING FRAME of this take: the video starts on this picture. Keep its setting, lighting, camera position, "
           "characters, costumes and objects consistent, and show where the action has arrived by the end of the take";
  } else if (reference.kind == "supporting") {
    body = "SUPPORTING IMAGE for this render. Follow the additional direction for how to use this image (composition, "
           "pose, setting, objects or visual details). Preserve bound character identities unless the additional "
           "direction explicitly requests a change";
  } else if (reference.kind == "object") {
    body = "OBJECT SHEET for " + reference.name +
           ": use the different angles to understand one object's shape and materials, then depict it once in the "
           "scene from the appropriate perspective. Do not copy the sheet layout or white background";
  } else if (reference.kind == "character") {
    body = "identity and costume reference for " + reference.name + "; depict this same character";
  } else {
    body = "STYLE ONLY: " + reference.name + "; use lighting, palette and materials, not its subject identity";
  }
  return "Input image " + std::to_string(position + 1) + ": " + body + ".";
}

std::string stageLinks(const std::optional<std::map<std::string, std::string>>& legend, const std::vector<Reference>& refs) {
  if (!legend || legend->empty()) return {};
  std::size_t supporting = 0;
  for (std::size_t i = 0; i < refs.size() && !supporting; ++i) {
    if (refs[i].kind == "supporting") supporting = i + 1;
  }
  if (!supporting) return {};
  std::vector<std::string> lines;
  // std::map keeps the figure names in plain ascending text order.
  for (const auto& [figure, colour] : *legend) {
    std::string line = "- The figure coloured " + colour + " is " + figure;
    const std::string key = name(figure);
    std::size_t picture = 0;
    for (std::size_t i = 0; i < refs.size() && !picture; ++i) {
      if ((refs[i].kind == "character" || refs[i].kind == "object") && name(refs[i].name) == key) picture = i + 1;
    }
    line += picture ? ": draw them from Input image " + std::to_string(picture) + "."
                    : ": no picture is supplied, so depict them from the description.";
    lines.push_back(std::move(line));
  }
  return "Figures in the stage layout (Input image " + std::to_string(supporting) + "), linked to their pictures:\n" +
         joined(lines, "\n") +
         "\nThe colours only identify the figures and are not their real colours; never draw the plain figures or "
         "their colours.\n";
}

std::string sceneDescription(const Document& chapter, const Document& shot, bool includeScript) {
  std::string out =
      "Character descriptions provide static identity, appearance, personality and enduring motivation only. They are "
      "not instructions to repeat actions. If a supplied description contains plot events, gestures or speech "
      "assignments, do not stage those from the description. Derive this take's actions and dialogue from its book "
      "passage and scene directions; motivation alone must not invent an action.";
  out += "\nSilent on-screen characters (do not speak): " +
         describe(fields::listOf(shot, "silentCharacters"), fields::listOf(chapter, "characters")) + ".";
  out += "\nKey objects: " + describe(fields::listOf(shot, "objectNames"), fields::listOf(chapter, "objects")) + ".";
  if (includeScript) {
    const auto script = fields::text(shot, "scriptDirection");
    if (script && !script->empty()) out += "\nScript direction (never spoken or written in the picture): " + *script;
  }
  return out;
}

std::string castChange(const std::vector<TakeSubject>& saved, const std::vector<std::string>& characters,
                       const std::vector<std::string>& objects) {
  std::vector<std::string> savedCharacters, savedObjects;
  for (const TakeSubject& subject : saved) {
    if (subject.kind == "character") savedCharacters.push_back(subject.name);
    if (subject.kind == "object") savedObjects.push_back(subject.name);
  }
  auto removed = missing(savedCharacters, characters);
  for (auto& item : missing(savedObjects, objects)) removed.push_back(std::move(item));
  auto added = missing(characters, savedCharacters);
  for (auto& item : missing(objects, savedObjects)) added.push_back(std::move(item));
  if (removed.empty() && added.empty()) return {};
  std::string out = "\nCast changed for this keyframe: the shot text was written for the take's saved characters and objects.";
  if (!removed.empty()) out += " Leave out " + joined(removed, ", ") + " even where the shot text or continuity names them.";
  if (!added.empty()) {
    out += " Include " + joined(added, ", ") +
           " even though the shot text does not mention them; place them naturally in the scene.";
  }
  return out;
}

Plan plan(const Document& chapter, const Document& take, const NativeKeyframeRequest& request,
          const std::optional<Reference>& supporting, const std::optional<Reference>& opening) {
  Plan result;
  result.shot = subjectShot(chapter, take, request.subjects);
  const Document& shot = result.shot;

  std::vector<Reference> all;
  for (const TakeSubject& subject : takeSubjects(chapter, shot, !request.subjects)) {
    if (subject.ref && fields::text(*subject.ref, "file")) all.push_back(reference(*subject.ref));
  }
  const std::set<std::string> excluded(request.excludedStyleIDs.begin(), request.excludedStyleIDs.end());
  for (const Document& entry : fields::listOf(chapter, "references")) {
    if (fields::text(entry, "kind") == "style" && !excluded.count(fields::text(entry, "id").value_or(""))) all.push_back(reference(entry));
  }
  if (supporting) all.push_back(*supporting);
  if (opening) all.insert(all.begin(), *opening);
  result.refs = imageReferences(request.model, all);
  const auto& refs = result.refs;

  if (request.prompt) {
    result.prompt = *request.prompt;
    return result;
  }

  const bool hasNotes = !trimmedLines(request.notes).empty();
  const bool led = request.directionLed && hasNotes;
  const bool closing = request.slot == NativeKeyframeSlot::end;
  std::string prompt;
  if (hasNotes && led) {
    prompt += "ADDITIONAL DIRECTION \u2014 THIS DEFINES THE KEYFRAME:\n" + request.notes +
              "\nThis direction decides what each character is doing: their action, pose, gesture, expression, position "
              "and the framing. Follow it exactly, even where the scene context below suggests something else. The scene "
              "context only supplies the setting, lighting, props, costumes and style. Keep the requested single-image "
              "output and the PG-13 setting when enabled.\n\n";
  } else if (hasNotes) {
    prompt += "ADDITIONAL DIRECTION \u2014 PRIORITY FOR THIS RENDER:\n" + request.notes +
              "\nFollow this direction over conflicting shot, style, continuity or composition defaults below. Keep the "
              "requested single-image output and the PG-13 setting when enabled.\n\n";
  }
  prompt += anatomy;
  if (led) {
    prompt += std::string("\n\nGenerate ONE ") + (closing ? "closing" : "opening") +
              " cinematic keyframe for this take, 16:9 composition within a landscape image. Not a character sheet, "
              "grid or collage. Stage the characters as the additional direction describes.\n";
  } else if (closing) {
    prompt += "\n\nGenerate ONE closing cinematic keyframe for this take, 16:9 composition within a landscape image. Not "
              "a character sheet, grid or collage. Frame the final moment of the take: where the action, positions and "
              "expressions have arrived when it ends, so the video can animate from the opening frame to this one.\n";
  } else {
    prompt += "\n\nGenerate ONE opening cinematic keyframe for this take, 16:9 composition within a landscape image. Not "
              "a character sheet, grid or collage. Frame the start of the action so it can animate naturally.\n";
  }
  std::vector<std::string> inputs;
  for (std::size_t i = 0; i < refs.size(); ++i) inputs.push_back(inputLine(i, refs[i], request, closing));
  prompt += joined(inputs, "\n") + "\n";
  prompt += stageLinks(request.stageLegend, refs);

  const std::string visual = fields::text(shot, "visual").value_or("");
  if (led) {
    if (auto setting = sceneSetting(chapter, shot)) prompt += "Scene setting: " + *setting + "\n";
    prompt += "Scene context \u2014 use ONLY for the location, set, lighting, time of day, props and atmosphere. Ignore "
              "any character action, movement, pose, gesture, expression or blocking written here; the additional "
              "direction decides those: " +
              visual + "\n";
  } else {
    prompt += "Shot: " + visual + "\n";
  }
  prompt += sceneDescription(chapter, shot, !led) + "\n";

  if (request.subjects) {
    std::vector<std::string> characters;
    for (const auto& chosen : request.subjects->characters) {
      const std::string key = name(chosen);
      for (const Document& entry : fields::listOf(chapter, "characters")) {
        if (name(valueOf(entry, "name")) == key) {
          characters.push_back(describeEntry(entry));
          break;
        }
      }
    }
    const auto& objects = request.subjects->objects;
    prompt += "Selected characters for this keyframe: " + (characters.empty() ? std::string("none") : joined(characters, "; ")) +
              ". Selected objects: " + (objects.empty() ? std::string("none") : joined(objects, "; ")) +
              ". These selections override incidental character/object mentions in the scene defaults. Depict the "
              "selected subjects; do not add unselected named characters or key objects.";
    prompt += castChange(takeSubjects(chapter, take, true), *request.subjects);
  }
  prompt += "\n";
  prompt += "Style: " + fields::text(shot, "style").value_or("") + ". " + fields::text(chapter, "style").value_or("") + "\n";
  prompt += std::string("Continuity") + (led ? " (costumes, props and setting only)" : "") + ": " +
            fields::text(shot, "continuity").value_or("") + "\n";

  bool speaking = fields::text(shot, "mode") == "DIALOGUE";
  if (speaking && request.subjects) {
    const std::string speaker = name(valueOf(shot, "role"));
    speaking = false;
    for (const auto& chosen : request.subjects->characters) speaking = speaking || name(chosen) == speaker;
  }
  prompt += speaking ? "Keep " + fields::text(shot, "role").value_or("") + "'s speaking face and mouth clear for lip-sync.\n"
                     : std::string("All visible people are silent. Frame mouths out or concealed for voice-over.\n");
  prompt += "No overlay text, subtitles, watermarks or invented logos. Preserve the exact design and specified lettering "
            "of linked signs, sigils and emblems within the scene.\n";
  if (request.pg13) prompt += "PG-13: teen-appropriate costumes, no nudity, sexualized posing, gore or graphic injury.";
  if (led) {
    if (request.pg13) prompt += "\n";
    prompt += "Reminder: the characters' action, pose, gesture and expression come from the ADDITIONAL DIRECTION at the "
              "top, not from the scene context.";
  }
  result.prompt = std::move(prompt);
  return result;
}

}  // namespace vb::NativeKeyframes
