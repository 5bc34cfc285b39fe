/*
 * Turns a chapter's recording into stored takes, each with its own audio clip. generateTakes
 * drives the path: the transcript is stored in the run's document, firstPass has a plan made from
 * its words and reshapes it into takes held in memory, and handOver cuts the clips and writes the
 * takes into that document. The document is the shared state; its "job" entry is rewritten and
 * saved as stages change, while progress for display goes through run.context.report. Takes enter
 * the document only after the clips are cut, so an earlier failure stores none of them.
 */
#include "VellumbrightCore/ScriptPipeline/TakeGeneration.hpp"

#include <algorithm>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "Platform/Clock.hpp"
#include "Platform/Text.hpp"
#include "VellumbrightCore/Audio/NativeChapterAudio.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/MediaReferences.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Library/TakeIndex.hpp"
#include "VellumbrightCore/Library/WorkingFolders.hpp"
#include "VellumbrightCore/ScriptMode/TakeDirections.hpp"
#include "VellumbrightCore/ScriptPipeline/LocalPlanning.hpp"
#include "VellumbrightCore/ScriptPipeline/PlanTakes.hpp"
#include "VellumbrightCore/ScriptPipeline/ScriptLabels.hpp"
#include "VellumbrightCore/ScriptPipeline/ScriptTranscription.hpp"
#include "VellumbrightCore/ScriptPipeline/SectionPlanning.hpp"
#include "VellumbrightCore/ScriptPipeline/SilentCharacters.hpp"
#include "VellumbrightCore/ScriptPipeline/TakeSplits.hpp"
#include "VellumbrightCore/TakeTools/NativeLoudness.hpp"

namespace vb {

namespace {

constexpr const char* pausesMessage = "Finding the pauses between takes\u2026";
constexpr const char* cuttingMessage = "Cutting each take's original audio\u2026";
constexpr const char* savedMessage =
    "First pass saved. Script model is enriching take directions in groups of five\u2026";

// The fallback is one static empty array, so callers can loop over the result without a null
// check. Otherwise the reference points into record and is valid only while that entry stays in
// place.
const Document& listAt(const Document& record, const char* key) {
  static const Document none = Document::array();
  const Document* value = fields::member(record, key);
  return value && value->is_array() ? *value : none;
}

std::string counted(std::size_t count, const char* noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// Replaces the whole "job" object, so nothing of the previous stage lingers. The save also writes
// whatever else has changed in the document by then, which handOver uses to store its results.
void runningJob(ScriptRun& run, const std::string& stage, const std::string& message) {
  run.document["job"] = {{"status", "running"}, {"stage", stage}, {"message", message}};
  run.save();
}

}  // namespace

NativeScriptSettings takeSettings(const Document& chapter) {
  NativeScriptSettings settings = NativeScriptSettings::from(chapter);
  if (settings.ollamaTakesPerCall < 1) settings.ollamaTakesPerCall = 1;
  return settings;
}

std::string firstPassMessage(std::size_t takes, std::size_t characters, std::size_t objects) {
  return "Found " + std::to_string(takes) + " takes, " + counted(characters, "character") + " and " +
         counted(objects, "object") + ".";
}

std::string firstPassFocus(const Document& characters, const Document& objects) {
  std::string focus;
  if (characters.is_array() && !characters.empty()) focus = "Cast: " + names(characters, 8);
  // The line break follows only a cast line, so text with objects alone starts at "Objects:".
  if (objects.is_array() && !objects.empty()) focus += (focus.empty() ? "" : "\n") + ("Objects: " + names(objects, 8));
  return focus;
}

// Number 7 with id "ab" gives "take-007-ab-0.wav", and a missing number is written as 000. The
// padding is a minimum: 1200 keeps its four digits.
std::string clipName(const Document& take) {
  return fmt::format("take-{:03d}-{}-0.wav", fields::integer(take, "number").value_or(0),
                     fields::text(take, "id").value_or(""));
}

// Twelve takes with a group size of 5 start groups at 0, 5 and 10, giving batches of 5, 5 and 2;
// no takes give an empty array. A size below 1 is raised to 1, because a step of 0 would never end
// the loop.
Document directionBatches(const std::vector<Document>& takes, std::int64_t groupSize) {
  const auto size = static_cast<std::size_t>(std::max<std::int64_t>(groupSize, 1));
  Document batches = Document::array();
  for (std::size_t start = 0; start < takes.size(); start += size) {
    Document ids = Document::array();
    for (std::size_t i = start; i < std::min(start + size, takes.size()); ++i)
      if (const std::string* id = fields::textRef(takes[i], "id")) ids.push_back(*id);
    batches.push_back({{"shotIds", std::move(ids)}});
  }
  return batches;
}

FirstPass firstPass(ScriptRun& run, const std::vector<NativeScriptPlan::Word>& words) {
  Document& chapter = run.document;
  FirstPass pass;
  pass.settings = takeSettings(chapter);
  // A chapter without its own limit gets takes of at most 15 seconds.
  const double maximum = fields::number(chapter, "maxTakeSeconds").value_or(15.0);
  const double duration = fields::number(chapter, "duration").value_or(0.0);
  const bool bySubject = fields::textIs(chapter, "splitMode", "subject");

  Document plan;
  if (pass.settings.model == "ollama") {
    plan = NativeScriptPlan::planLocalChapter(run, words, pass.settings);
  } else {
    // Either measure alone makes a recording long, and both limits are exclusive: 300 seconds with
    // 900 words is still short. A missing duration counts as 0, so the word count then decides.
    const bool longRecording = duration > 300 || words.size() > 900;
    plan = NativeScriptPlan::planSections(run, words, pass.settings, longRecording);
  }

  // One shot in another mode, or with none, rejects the whole plan. This runs before takes are
  // built, so nothing of a rejected plan goes further.
  if (bySubject)
    for (const Document& shot : listAt(plan, "shots"))
      if (shot.is_object() && !fields::textIs(shot, "mode", "VOICE_OVER"))
        throw NativeFailure("Script model returned dialogue in voice-over mode. Try generating again.");

  pass.characters = listAt(plan, "characters");
  NativeEngine& engine = run.engine;
  const platform::UuidFunction newID = [&engine] { return engine.uuid(); };
  std::vector<Document> takes = NativeScriptPlan::materializeShots(plan, words, duration, newID);
  // Must come before the duration split: it finds words through firstWord and lastWord, which
  // splitShotsByDuration copies unchanged to every part. Its own pieces may still be too long, and
  // the next step then cuts those.
  if (!bySubject) takes = NativeScriptPlan::splitSpeechTags(takes, words, pass.characters, newID);
  takes = NativeScriptPlan::splitShotsByDuration(takes, words, maximum, newID);
  // The call below works on one JSON array, so the takes are copied into it and read back
  // afterwards. Changes to shots would be lost without that second copy.
  Document shots(takes);
  NativeScriptPlan::addMentionedSilentCharacters(pass.characters, shots, std::nullopt, false);
  takes = shots.get<std::vector<Document>>();
  NativeScriptMode::attachDirections(chapter, takes);
  pass.objects = listAt(plan, "objects");
  pass.takes = std::move(takes);

  // The counts are taken after the splits, so a planned shot cut into three counts as three takes.
  const std::string message = firstPassMessage(pass.takes.size(), pass.characters.size(), pass.objects.size());
  const std::string focus = firstPassFocus(pass.characters, pass.objects);
  runningJob(run, "clips", message);
  run.context.report({"clips", message, focus, std::nullopt, std::nullopt});
  return pass;
}

// Takes pass by value because it rewrites the takes while working. The order matters: settle the
// boundaries, name and cut the clips, and only then change the chapter's shots.
void handOver(ScriptRun& run, FirstPass pass, const std::filesystem::path& recording) {
  Document& chapter = run.document;
  std::vector<Document>& takes = pass.takes;
  const std::optional<std::string> id = chapterIdentity(chapter);
  if (!id) throw NativeFailure("Chapter not found. It may have been deleted.");
  // Starts from the names already archived, so clips of replaced takes stay listed beside the new
  // ones. Entries that aren't text are dropped.
  Document archive = Document::array();
  for (const Document& name : listAt(chapter, "nativeArchiveFiles"))
    if (name.is_string()) archive.push_back(name);
  const std::filesystem::path media = chapterFolder(run.engine, *id) / "media";

  runningJob(run, "clips", pausesMessage);
  run.context.report({"clips", pausesMessage, std::nullopt, std::nullopt, std::nullopt});
  const NativeLoudness curve = NativeChapterAudio::loudness(recording, run.context.stop);
  // Has to run before the requests are built, because each request copies its take's start and
  // end.
  NativeChapterAudio::placeCuts(takes, curve);

  runningJob(run, "clips", cuttingMessage);
  std::optional<std::string> firstLabel;
  if (!takes.empty()) firstLabel = takeLabel(takes.front());
  run.context.report({"clips", cuttingMessage, firstLabel, 0, static_cast<std::int64_t>(takes.size())});

  // Both lists are filled in take order, so labels[i] describes the clip of requests[i].
  std::vector<NativeChapterAudio::ClipRequest> requests;
  std::vector<std::string> labels;
  for (Document& take : takes) {
    const std::string name = clipName(take);
    // Ids come from this program, but a name that could leave the media folder is never written.
    if (!isMediaName(name)) throw NativeFailure("Unsafe media reference.");
    take["clip"] = name;
    requests.push_back({fields::number(take, "start").value_or(0.0), fields::number(take, "end").value_or(0.0), media / name});
    if (std::find(archive.begin(), archive.end(), Document(name)) == archive.end()) archive.push_back(name);
    labels.push_back(takeLabel(take));
  }
  std::filesystem::create_directories(media);
  NativeChapterAudio::cutClips(
      recording, requests,
      [&](std::int64_t written) {
        // Turns the count into a zero-based index: 0 and 1 both give 0, and 3 gives 2. An index
        // past the end shows the last label instead of reading outside the list.
        const auto index = static_cast<std::size_t>(std::max<std::int64_t>(written - 1, 0));
        std::optional<std::string> focus;
        if (!labels.empty()) focus = index < labels.size() ? labels[index] : labels.back();
        run.context.report({"clips", cuttingMessage, focus, static_cast<std::int64_t>(index),
                            static_cast<std::int64_t>(labels.size())});
      },
      run.context.stop);

  // Keeps just the name and description of each object. A description is copied with whatever JSON
  // type it has, and a missing one becomes empty text.
  Document objects = Document::array();
  for (const Document& object : pass.objects) {
    const Document* description = fields::member(object, "description");
    objects.push_back({{"name", platform::Text::trimmed(fields::text(object, "name").value_or(""))},
                       {"description", description ? *description : Document("")}});
  }
  // From here the chapter is changed in memory only. The runningJob call at the end saves objects,
  // cast, shots, the emptied queue, the archive and the direction job together, so stored shots
  // come with their batches.
  chapter["objects"] = std::move(objects);
  NativeScriptPlan::reconcileCharacters(chapter, pass.characters);
  chapter["shots"] = Document(takes);
  chapter["queue"] = Document::array();
  chapter["nativeArchiveFiles"] = std::move(archive);

  // Only "ollama" uses the chapter's own group size, which takeSettings has already raised to at
  // least 1. Any other model gets groups of five.
  const std::int64_t groupSize = pass.settings.model == "ollama" ? pass.settings.ollamaTakesPerCall : 5;
  chapter["directionJob"] = {{"modelSettings", {{"scriptModel", pass.settings.model}}},
                             {"status", "running"},
                             {"message", "Preparing second script pass\u2026"},
                             {"completed", 0},
                             {"total", static_cast<std::int64_t>(takes.size())},
                             {"batches", directionBatches(takes, groupSize)},
                             {"createdAt", platform::Clock::iso8601(run.engine.now())}};
  runningJob(run, "directions", savedMessage);
  run.context.report({"directions", savedMessage, std::nullopt, std::nullopt, std::nullopt});
}

// Transcription must finish first, since storedWords reads its result from the document. A missing
// identity becomes empty text for the path lookup here; handOver checks the identity again and
// throws without one.
void generateTakes(ScriptRun& run) {
  transcribeRecording(run);
  const std::vector<NativeScriptPlan::Word> words = storedWords(run.document);
  const std::string id = chapterIdentity(run.document).value_or("");
  auto audio = run.document.find("audio");
  const std::string file = audio != run.document.end() ? fields::text(*audio, "file").value_or("") : "";
  const std::filesystem::path recording = mediaURL(run.engine, id, file);
  FirstPass pass = firstPass(run, words);
  handOver(run, std::move(pass), recording);
}

}  // namespace vb
