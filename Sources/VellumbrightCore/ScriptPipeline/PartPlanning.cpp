/*
 * Builds the model request for one part of a chapter, sends it and turns the reply into a tidied
 * plan. planPart drives the sequence: partRequest assembles the JSON document, the instructions
 * and, unless the model is "ollama", the pictures; NativeScriptModels::run gives back text; that
 * text is parsed and then matched against the same cast and references that were sent. No plan
 * state survives a call, so the known cast, previous scene and correction have to be passed in
 * each time.
 */
#include "VellumbrightCore/ScriptPipeline/PartPlanning.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "VellumbrightCore/Keyframes/NativeKeyframes.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/MediaReferences.hpp"
#include "VellumbrightCore/Library/TakeIndex.hpp"
#include "VellumbrightCore/ScriptMode/NativeScriptMode.hpp"
#include "VellumbrightCore/ScriptMode/TakeDirections.hpp"
#include "VellumbrightCore/ScriptPipeline/CharacterImages.hpp"
#include "VellumbrightCore/ScriptPipeline/NativeScriptPrompts.hpp"
#include "VellumbrightCore/ScriptPipeline/SceneLinks.hpp"
#include "VellumbrightCore/ScriptPipeline/SpeakerNormalisation.hpp"
#include "VellumbrightCore/Services/NativeScriptDispatch.hpp"

namespace vb::NativeScriptPlan {

namespace {

using Ordered = nlohmann::ordered_json;

// Appended to the general instructions for script chapters only. It refers to request keys by name
// (chapterText, scriptCues, scriptLook, knownCharacters, knownObjects), so renaming a key in
// partRequest means changing this text too.
const char* const scriptModeText =
    "SCRIPT MODE: chapterText is a script, not prose. Its scene headings, action, environment, sound and camera "
    "directions are never heard; the recording is the dialog track: only the spoken lines (narrator and characters) in "
    "script order, all in one voice that is changed per character later. scriptCues gives each spoken line's time range "
    "in the recording, its speaker and the direction prepared from the script: scene, environment, look, action, "
    "delivery, camera and sound. Use the cue's speaker as the take's role: narrator lines are VOICE_OVER; a character's "
    "line is DIALOGUE unless its direction says the character is off-screen or heard in voice-over. Start a new take at "
    "every cue boundary and wherever the direction implies a cut; a long line may span several takes. Build each take's "
    "visual from its cue: the scene's environment and time of day, the described action and the camera position, "
    "refined into a specific motivated framing that varies across the scene. Put the scene look and scriptLook in "
    "style, the delivery in voiceDirection, and carry environment, wardrobe and prop state in continuity. Link "
    "characters who are present but silent and the objects that are seen. Reuse knownCharacters and knownObjects names "
    "exactly.";

// A stored value as sent: the value itself, or empty text when it is missing.
Ordered sent(const Document& chapter, const char* key) {
  const Document* value = fields::member(chapter, key);
  // The fallback keeps the key in the request even when the chapter lacks the value.
  return value ? Ordered(*value) : Ordered("");
}

std::string textOrEmpty(const Document& record, const char* key) { return fields::text(record, key).value_or(""); }

// The chapter's reference pictures; none unless the list holds only entries.
const Document& referencesOf(const Document& chapter) {
  // Static because the function returns a reference; a local empty array would be gone by the time
  // the caller used it.
  static const Document none = Document::array();
  const Document* references = fields::member(chapter, "references");
  if (!references || !references->is_array()) return none;
  // One malformed entry drops the whole list: two good pictures and a stray string give no
  // references at all.
  for (const Document& reference : *references)
    if (!reference.is_object()) return none;
  // This points into the chapter, so it is valid only while the chapter lives unchanged.
  return *references;
}

// Binary mode keeps the bytes unaltered on every platform. An empty file is not a failure and
// gives empty bytes; the error names only the file, not its folder.
std::string readPicture(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes;
  if (in) bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (!in.is_open() || in.bad()) throw NativeFailure("Couldn't read the reference image " + path.filename().string() + ".");
  return bytes;
}

// dump throws when a string is not valid UTF-8. The exception stops here, and the JSON text null
// is returned in place of the document.
std::string compact(const Ordered& document) {
  try {
    return document.dump();
  } catch (const nlohmann::json::exception&) {
    return "null";
  }
}

}  // namespace

// partRequest reads splitMode, segmentationHints and maxTakeSeconds back with typed get calls,
// which relies on the defaults here: the first two are always text and the last always a double.
Document splitOptions(const Document& chapter, const NativeScriptSettings& settings) {
  return {
      {"scriptModel", settings.model},
      {"ollamaUrl", settings.ollamaURL},
      {"ollamaModel", settings.ollamaModel},
      {"ollamaContext", settings.ollamaContext},
      {"ollamaTakesPerCall", settings.ollamaTakesPerCall},
      {"splitMode", fields::text(chapter, "splitMode").value_or("performance")},
      {"segmentationHints", fields::text(chapter, "segmentationHints").value_or("")},
      {"maxTakeSeconds", fields::number(chapter, "maxTakeSeconds").value_or(15.0)},
  };
}

NativeScriptRequest partRequest(NativeEngine& engine, const Document& chapter, const std::vector<Word>& words,
                                const KnownCast& known, const std::optional<Document>& previousScene,
                                const std::optional<std::string>& correction, const NativeScriptSettings& settings,
                                double timeShift) {
  // Checked before anything else, so a chapter without identity fails even when it has no pictures
  // to resolve.
  const std::optional<std::string> id = chapterIdentity(chapter);
  if (!id) throw NativeFailure("Chapter identity missing.");
  const Document& references = referencesOf(chapter);
  // One options object feeds both takeSplitting and the instructions below, so the two can't
  // disagree about mode, hints or longest take.
  const Document options = splitOptions(chapter, settings);

  // ordered_json keeps insertion order, so the model reads the keys in the order they are set
  // here.
  Ordered document = Ordered::object();
  document["book"] = sent(chapter, "title");
  document["chapter"] = sent(chapter, "chapter");
  document["chapterText"] = sent(chapter, "text");
  document["style"] = sent(chapter, "style");
  document["takeSplitting"] = Ordered(options);
  // A null cast is sent as an empty list, so the model gets a list in either case.
  document["knownCharacters"] = Ordered(known.characters.is_null() ? Document::array() : known.characters);
  document["knownObjects"] = Ordered(known.objects.is_null() ? Document::array() : known.objects);
  // Sent as an explicit null when there is no previous scene, whereas correction is left out
  // altogether when absent.
  document["previousScene"] = previousScene ? Ordered(*previousScene) : Ordered(nullptr);
  Ordered listed = Ordered::array();
  for (const Document& reference : references) {
    Ordered entry = Ordered::object();
    // Only these four fields are listed; the stored file name and type stay out of the document.
    for (const char* key : {"id", "kind", "name", "description"}) entry[key] = textOrEmpty(reference, key);
    listed.push_back(std::move(entry));
  }
  document["references"] = std::move(listed);
  Ordered transcript = Ordered::array();
  for (std::size_t i = 0; i < words.size(); ++i) {
    Ordered entry = Ordered::object();
    // These are the numbers that firstWord and lastWord of the reply refer to. A part of 40 words
    // uses 0 to 39, wherever it lies in the recording.
    entry["i"] = static_cast<std::int64_t>(i);
    entry["word"] = words[i].word;
    entry["start"] = words[i].start;
    entry["end"] = words[i].end;
    transcript.push_back(std::move(entry));
  }
  document["transcriptWords"] = std::move(transcript);
  if (correction) document["correction"] = *correction;

  const bool script = NativeScriptMode::isScript(chapter);
  // Without words there is no time range to pick cues by, and front and back must not be called on
  // an empty vector.
  if (script && !words.empty()) {
    Ordered cues = Ordered::array();
    // The shift turns the part's times back into recording times. With words from 0 to 30 s and a
    // shift of 600, cues are requested for 600 to 630 s.
    for (const Document& cue : NativeScriptMode::cues(chapter, words.front().start + timeShift, words.back().end + timeShift))
      cues.push_back(Ordered(cue));
    document["scriptCues"] = std::move(cues);
    const Document* scriptMode = fields::member(chapter, "scriptMode");
    if (scriptMode && scriptMode->is_object())
      if (const Document* look = fields::member(*scriptMode, "style")) document["scriptLook"] = Ordered(*look);
  }

  NativeScriptRequest request;
  request.name = "chapter_script";
  request.schema = NativeScriptPrompts::chapterSchema();
  request.instructions = NativeScriptPrompts::chapterScript(options["splitMode"].get<std::string>(),
                                                           options["maxTakeSeconds"].get<double>(),
                                                           options["segmentationHints"].get<std::string>());
  if (script) request.instructions += std::string("\n") + scriptModeText;
  request.maxOutputTokens = 64000;
  // The document goes first, so the list of references precedes the pictures it describes.
  request.input.push_back(NativeScriptInput::makeText(compact(document)));
  if (settings.model != "ollama") {
    for (const Document& reference : references) {
      const std::filesystem::path file = mediaURL(engine, *id, textOrEmpty(reference, "file"));
      std::string bytes = readPicture(file);
      // The label repeats the id from the references list, which lets the model tie the picture
      // that follows to its entry and name that id in a take's referenceIds.
      request.input.push_back(NativeScriptInput::makeText(
          "Image reference " + textOrEmpty(reference, "id") + ": " + textOrEmpty(reference, "kind") + ", " +
          textOrEmpty(reference, "name") + ". " + textOrEmpty(reference, "description")));
      // The type found in the bytes wins over the stored one, and image/png is the last resort.
      // This has to run before the next statement moves the bytes away.
      std::string mime = NativeKeyframes::imageType(bytes).value_or(fields::text(reference, "mime").value_or("image/png"));
      request.input.push_back(NativeScriptInput::makeImage(std::move(mime), std::move(bytes)));
    }
  }
  return request;
}

// A label "Part 2" with status "queued" gives "Part 2: script model is generating in the
// background (queued)."
std::string backgroundStatus(const std::string& label, const std::string& status) {
  if (status == "reconnecting") return label + ": script model is still working. Reconnecting to check its progress\u2026";
  return label + ": script model is generating in the background (" + status + ").";
}

Document planPart(NativeEngine& engine, const Document& chapter, const std::vector<Word>& words, const KnownCast& known,
                  const std::optional<Document>& previousScene, const std::optional<std::string>& correction,
                  const NativeScriptSettings& settings, const std::optional<std::string>& resumeID,
                  const std::string& label, double timeShift, const ScriptContext& context,
                  const NativeScriptModels::Submitted& submitted) {
  const NativeScriptRequest request =
      partRequest(engine, chapter, words, known, previousScene, correction, settings, timeShift);
  // Building the request may have read many pictures; a stop asked for meanwhile takes effect
  // here, before anything is sent.
  context.checkStopped();
  // Captures by reference, so this callback must not be kept beyond the call to run.
  const NativeScriptModels::Progress status = [&context, &label](const std::string& word) {
    context.status("script", backgroundStatus(label, word));
  };
  const std::string reply = NativeScriptModels::run(request, settings, resumeID, context.credentials, context.send,
                                                    submitted, status, context.wait, context.stop);
  // With exceptions off, a bad reply yields a discarded value instead of throwing, so the user
  // sees the message below and not a parser error.
  Document plan = Document::parse(reply, nullptr, false);
  // A bare value such as 42 or null parses but counts as invalid JSON here; an array passes this
  // test and gets the "no script" message next.
  if (plan.is_discarded() || !(plan.is_object() || plan.is_array()))
    throw NativeFailure(settings.model + " returned invalid JSON. Try again.");
  if (!plan.is_object()) throw NativeFailure("Script model returned no script. The response may have been refused.");

  // Nulls become empty lists just as in partRequest, so the reply is tidied against the cast the
  // model was shown.
  const Document cast = {{"characters", known.characters.is_null() ? Document::array() : known.characters},
                         {"objects", known.objects.is_null() ? Document::array() : known.objects}};
  normalizeSpeakers(plan, cast);
  normalizeSceneLinks(plan, cast);
  const Document& references = referencesOf(chapter);
  // The "ollama" request carried no pictures, so its character images are bound here from the
  // references; for other models the bindings in the reply are repaired.
  if (settings.model == "ollama") bindCharacterImages(plan, references);
  else repairCharacterImages(plan, references);
  return plan;
}

}  // namespace vb::NativeScriptPlan
