#include "VellumbrightCore/Cast/CharacterSheets.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "Platform/Clock.hpp"
#include "Platform/Text.hpp"
#include "Platform/Wait.hpp"
#include "VellumbrightCore/Cast/CastFiles.hpp"
#include "VellumbrightCore/Cast/NativeCastPrompts.hpp"
#include "VellumbrightCore/Cast/SheetReferences.hpp"
#include "VellumbrightCore/Cast/SheetRules.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframeVersions.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframes.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/MediaReferences.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Services/NativeProviderRetry.hpp"
#include "VellumbrightCore/Services/NativeScriptDirection.hpp"

namespace vb {

namespace {

using fields::listOf;
using fields::text;

constexpr const char* authorDesigned =
    " AUTHOR-DESIGNED CHARACTER: the input character's description is the authority for identity, age, build, "
    "costume and equipment, even where the chapter describes the person it is based on differently (for example an "
    "older self or a change of clothes). Use the chapter only for the world, period and tone. Images labelled as "
    "appearance references show who this character is; follow the description where it asks for changes.";

// What the run prepared once for every character.
struct RunInputs {
  std::vector<NativeResolvedReference> resolved;
  std::optional<std::string> labels;  // the resolved references' labels, when there are any
  std::vector<NativeKeyframes::Reference> styles;
};

std::string describe(const std::exception_ptr& error) {
  return describeSheetFailure(error, "The sheet could not be made.");
}

std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) text += (i ? separator : "") + parts[i];
  return text;
}

std::string readImage(NativeEngine& engine, const std::string& chapterID, const NativeKeyframes::Reference& reference) {
  return keyframeFiles::readAtMost(mediaURL(engine, chapterID, reference.file.value_or("")),
                                   std::numeric_limits<std::size_t>::max());
}

std::string editPrompt(const std::string& name, const NativeSheetEditSource& edit, const std::string& direction,
                       const NativeSheetRequest& request, std::size_t references) {
  std::string prompt = "EDIT THE FIRST SUPPLIED IMAGE. It is the character reference sheet of " + edit.name +
                       ". Return the SAME sheet edited to show " + name +
                       ": keep the same layout, number and order of panels, poses, framing, scale, light gray "
                       "backgrounds, lighting, rendering style and view labels. ";
  prompt += edit.likeness == NativeCharacterLikeness::same
                ? "Keep the face exactly as it is in every view: the same person, same features, skin, eyes and "
                  "proportions."
                : "Keep a clear likeness to the face in the sheet; change it only as the changes below ask.";
  prompt += " Apply ONLY these changes, consistently in every panel, and leave everything else exactly as it is:\n" +
            direction + "\n";
  const std::string notes = platform::Text::trimmed(request.notes);
  if (!notes.empty()) prompt += "\nAlso: " + notes + "\n";
  if (references > 0) {
    prompt += "\nThe ";
    prompt += references == 1 ? std::string("image after the first shows")
                              : std::to_string(references) + " images after the first show";
    prompt += " what to use for the changes; take only that from ";
    prompt += references == 1 ? "it" : "them";
    prompt += ", not their pose, background or layout.\n";
  }
  prompt += "\nNo extra panels, people, text or logos. Return the complete edited sheet.";
  if (request.pg13) prompt += " PG-13: nonsexual, fully covered costume; no graphic wounds or gore.";
  return prompt;
}

// One character's sheet, from its direction to its saved generated-sheet entry.
void renderCharacterSheet(NativeEngine& engine, const std::string& chapterID, const NativeSheetRequest& request,
                          const NativeCastServices& services, const Document& chapter, const Document& character,
                          const std::string& name, const NativeScriptDirection::Settings& settings,
                          const RunInputs& inputs, const NativeImageCalls::Progress& progress) {
  const std::optional<NativeSheetEditSource> edit = sheetEditSource(chapter, character);

  std::vector<NativeScriptDirection::Image> images;
  if (edit) {
    std::string base = readImage(engine, chapterID, edit->reference);
    const std::string mime = NativeKeyframes::imageType(base).value_or(edit->reference.mime);
    images.push_back({"The sheet to edit: " + edit->name + "'s character sheet.", mime, std::move(base), ""});
    for (const NativeResolvedReference& picked : inputs.resolved) {
      images.push_back({"Picture from the author for the changes: " + picked.label + ".", picked.reference.mime,
                        readImage(engine, chapterID, picked.reference), ""});
    }
  } else {
    for (const NativeResolvedReference& picked : inputs.resolved) {
      images.push_back({"Appearance reference for " + name + ": " + picked.label +
                            ". Use it for this character's identity, face, build, costume and colors.",
                        picked.reference.mime, readImage(engine, chapterID, picked.reference), ""});
    }
    for (const NativeKeyframes::Reference& style : inputs.styles) {
      std::string bytes = readImage(engine, chapterID, style);
      const std::string mime = NativeKeyframes::imageType(bytes).value_or(style.mime);
      images.push_back({"Style reference only: " + style.name + ". " + style.description, mime, std::move(bytes),
                        style.description});
    }
  }
  const bool designed = fields::isTrue(character, "designed");

  std::string direction;
  try {
    Document ask;
    std::string instructions;
    if (edit) {
      ask = {{"baseCharacter", {{"name", edit->name}, {"description", edit->description}}},
             {"newCharacter", character},
             {"likeness", std::string(rawValue(edit->likeness))},
             {"notes", request.notes},
             {"pg13", request.pg13}};
      instructions = NativeCastPrompts::editInstructions(edit->likeness);
    } else {
      ask = {{"character", character},
             {"chapterText", text(chapter, "text").value_or("")},
             {"visualDirection", text(chapter, "style").value_or("")},
             {"notes", request.notes},
             {"pg13", request.pg13},
             {"poses", NativeCastPrompts::posesOf(request.layout)}};
      instructions = NativeCastPrompts::directionInstructions(request.layout);
      if (designed) instructions += authorDesigned;
    }
    std::string payload;
    try {
      payload = ask.dump();
    } catch (const nlohmann::json::type_error&) {
      // Text that is not UTF-8 cannot be sent as the model's input; nothing is sent.
      throw NativeFailure("The character or the notes hold text that is not valid UTF-8.");
    }
    NativeScriptModels::Wait wait = services.wait ? services.wait : NativeScriptModels::defaultWait(services.stop);
    direction = NativeScriptDirection::complete(settings, instructions, payload, images, services.credentials,
                                                services.send, wait, services.stop);
  } catch (const platform::TaskCancelled&) {
    throw;
  } catch (...) {
    throw NativeFailure("Writing the sheet description with " + settings.model +
                        (inputs.resolved.empty() ? "" : " (with the reference image)") +
                        " failed, so no image was rendered: " + describe(std::current_exception()));
  }

  std::string prompt;
  std::string title;
  std::vector<NativeKeyframes::Reference> references;
  if (edit) {
    prompt = editPrompt(name, *edit, direction, request, inputs.resolved.size());
    title = name + "\u2019s sheet, edited from " + edit->name + "\u2019s";
    references.push_back(edit->reference);
    for (const NativeResolvedReference& picked : inputs.resolved) references.push_back(picked.reference);
  } else {
    prompt = NativeCastPrompts::sheetPrompt(name, direction, request.notes, request.pg13, inputs.labels,
                                            request.layout, static_cast<int>(inputs.resolved.size()), designed);
    title = std::string("the ") + (request.layout == NativeSheetLayout::threeViews ? "three" : "eight") +
            "-view sheet for " + name;
    for (const NativeResolvedReference& picked : inputs.resolved) references.push_back(picked.reference);
    references.insert(references.end(), inputs.styles.begin(), inputs.styles.end());
  }

  NativeCastServices rendering = services;
  rendering.progress = progress;
  NativeCastRender render = renderCastImage(engine, chapterID, title, prompt, references, request, rendering);

  const std::string file = "sheet-" + keyframeFiles::newID(engine) + ".png";
  auto lock = engine.serialise();
  castFiles::write(engine, chapterID, file, render.png);
  try {
    LoadedChapter loaded = load(engine, chapterID);
    Document styleIDs = Document::array();
    for (const NativeKeyframes::Reference& style : inputs.styles) {
      if (style.id) styleIDs.push_back(*style.id);
    }
    Document entry = {{"id", keyframeFiles::newID(engine)},
                      {"name", name},
                      {"file", file},
                      {"mime", "image/png"},
                      {"originalName", name + "-character-sheet.png"},
                      {"prompt", render.prompt},
                      {"direction", direction},
                      {"model", render.model},
                      {"planner", settings.model},
                      {"quality", render.quality},
                      {"pg13", request.pg13},
                      {"styleIds", std::move(styleIDs)},
                      {"notes", request.notes},
                      {"referenceImage", inputs.resolved.empty() ? Document() : inputs.resolved.front().record},
                      {"layout", std::string(request.layout.rawValue())},
                      {"createdAt", platform::Clock::iso8601(engine.now())}};
    if (edit) {
      entry["editedFrom"] = {{"name", edit->name},
                             {"likeness", std::string(rawValue(edit->likeness))},
                             {"referenceId", edit->reference.id ? Document(*edit->reference.id) : Document()}};
    }
    for (const auto& [key, value] : render.extra.items()) entry[key] = value;

    Document sheets = listOf(loaded.project, "generatedSheets");
    sheets.push_back(std::move(entry));
    loaded.project["generatedSheets"] = std::move(sheets);
    castFiles::listInArchive(loaded.project, file);
    save(engine, loaded.project, loaded.revision);
  } catch (...) {
    keyframeFiles::discard(engine, chapterID, file);
    throw;
  }
}

}  // namespace

std::string generateCharacterSheets(NativeEngine& engine, const std::string& chapterID,
                                    const NativeSheetRequest& request, const NativeCastServices& services) {
  engine.heartbeat();
  validateSheet(request);
  const LoadedChapter first = load(engine, chapterID);

  std::set<std::string> characterNames;
  for (const Document& entry : listOf(first.project, "characters")) {
    if (auto name = text(entry, "name")) characterNames.insert(*name);
  }
  const std::set<std::string> requested(request.names.begin(), request.names.end());
  const bool known = std::all_of(request.names.begin(), request.names.end(),
                                 [&](const std::string& name) { return characterNames.count(name) > 0; });
  if (request.names.empty() || request.names.size() > 100 || requested.size() != request.names.size() || !known) {
    throw NativeFailure("Select 1\u2013100 characters from this chapter.");
  }

  RunInputs inputs;
  inputs.styles = styleReferences(first.project, request.styleIDs);
  if (inputs.styles.empty()) {
    throw NativeFailure("Add or select at least one chapter style image. Character sheets use it for visual style.");
  }
  if (request.reference || !request.additionalReferences.empty()) {
    if (request.names.size() != 1) {
      throw NativeFailure("A reference image applies to one character at a time. Select a single character.");
    }
    if (request.additionalReferences.size() > 4) throw NativeFailure("Use up to 5 reference images.");
  }
  std::vector<NativeSheetReference> picked;
  if (request.reference) picked.push_back(*request.reference);
  picked.insert(picked.end(), request.additionalReferences.begin(), request.additionalReferences.end());
  std::vector<std::string> labels;
  for (const NativeSheetReference& reference : picked) {
    inputs.resolved.push_back(*resolveSheetReference(engine, chapterID, reference, "character"));
    labels.push_back(inputs.resolved.back().label);
  }
  if (!inputs.resolved.empty()) inputs.labels = joined(labels, "; ");

  NativeSheetCounter counter;
  counter.title = "Character sheet";
  for (const std::string& name : request.names) {
    if (request.overwrite || !hasImage(first.project, "character", name)) ++counter.total;
  }

  auto report = [&](const std::string& text) {
    if (services.progress) services.progress(text);
  };
  std::vector<std::string> kept;
  std::vector<std::string> failures;
  std::int64_t generated = 0;
  for (const std::string& name : request.names) {
    if (services.stop.stop_requested()) break;
    try {
      const LoadedChapter loaded = load(engine, chapterID);
      if (!request.overwrite && hasImage(loaded.project, "character", name)) {
        kept.push_back(name);
        continue;
      }
      const Document& characters = listOf(loaded.project, "characters");
      const auto character = std::find_if(characters.begin(), characters.end(),
                                          [&](const Document& entry) { return fields::textIs(entry, "name", name); });
      if (character == characters.end()) throw NativeFailure(name + " is no longer in this chapter.");
      NativeScriptDirection::Settings settings = NativeScriptDirection::Settings::from(loaded.project, services.defaults);
      settings.endpoints = services.text;

      counter.position = std::min(counter.position + 1, counter.total);
      const std::string label = counter.label(name);
      report(label + " \u00B7 " + settings.model + " is writing the direction\u2026");
      renderCharacterSheet(engine, chapterID, request, services, loaded.project, *character, name, settings, inputs,
                           [&](const std::string& text) { report(label + " \u00B7 " + text); });
      ++generated;
      ++counter.finished;
      report(counter.done(name));
    } catch (...) {
      ++counter.finished;
      failures.push_back(name + ": " + describe(std::current_exception()));
    }
  }

  std::string summary = std::to_string(generated) + " of " +
                        std::to_string(static_cast<std::int64_t>(request.names.size() - kept.size())) +
                        " character sheets generated.";
  if (services.stop.stop_requested()) {
    if (auto note = counter.notStarted()) summary += " " + *note;
  }
  if (!kept.empty()) {
    summary += " Kept " + std::to_string(kept.size()) + " existing image" + (kept.size() == 1 ? "" : "s") + " (" +
               joined(kept, ", ") + "); turn on replacing existing images to render them.";
  }
  summary += " ";
  if (generated >= 1) {
    summary += "Preview them in their character cards, then accept a sheet or regenerate it.";
  } else if (!failures.empty()) {
    summary += "Review the errors before retrying.";
  }
  if (!failures.empty()) {
    if (generated >= 1) {
      summary += " Failed: " + joined(failures, " ");
    } else {
      throw NativeFailure(summary + " " + joined(failures, " "));
    }
  }
  return summary;
}

}  // namespace vb
