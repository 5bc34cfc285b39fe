/*
 * Gets word timings for a chapter recording and, where the chapter has no text, its text too. The
 * recording is cut into chunks; each chunk's reply comes from a cache file or the transcription
 * endpoint, is normalised onto the chapter's time line and adds to one word list. Words are saved
 * before the text is derived, so a later failure does not cost the transcription again. Job
 * records and progress reports go out before each slow step, and the last ones hand over to the
 * script stage.
 */
#include "VellumbrightCore/ScriptPipeline/ScriptTranscription.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/AtomicFile.hpp"
#include "Platform/Crypto.hpp"
#include "Platform/Text.hpp"
#include "VellumbrightCore/Audio/NativeChapterAudio.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/MediaReferences.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Library/TakeIndex.hpp"
#include "VellumbrightCore/Library/WorkingFolders.hpp"
#include "VellumbrightCore/ScriptPipeline/ScriptLabels.hpp"
#include "VellumbrightCore/ScriptPipeline/TranscriptWords.hpp"
#include "VellumbrightCore/Services/NativeServiceAddresses.hpp"

namespace vb {
namespace {

constexpr const char* transcribingMessage = "Transcribing the recording with word timings…";

// Gives nothing both when the file cannot be opened and when reading breaks off, so a missing
// cache file is simply a miss; readChunk turns the same result into an error.
std::optional<std::string> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

std::string readChunk(const std::filesystem::path& path) {
  auto bytes = readFile(path);
  if (!bytes) throw std::runtime_error("Couldn't read the audio part " + path.filename().string() + ".");
  return *bytes;
}

// Parsing is told not to throw: malformed JSON gives a discarded value, which is not an object and
// so becomes an empty one, leaving normalizeTranscriptPart to judge it.
Document parsedObject(const std::string& bytes) {
  Document parsed = Document::parse(bytes, nullptr, false);
  return parsed.is_object() ? parsed : Document::object();
}

// Replaces the whole job record, so fields of an earlier stage or failure do not linger, and saves
// at once.
void runningJob(ScriptRun& run, const std::string& stage, const std::string& message) {
  run.document["job"] = {{"status", "running"}, {"stage", stage}, {"message", message}};
  run.save();
}

// The multipart form of one chunk, written out byte for byte so the boundary and part order
// stay exactly what the endpoint is known to accept.
std::string multipartBody(const std::string& boundary, const std::string& bytes, const std::string& name) {
  std::string body;
  body += "--" + boundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"file\"; filename=\"" + name + "\"\r\n";
  body += "Content-Type: audio/wav\r\n\r\n";
  body += bytes;
  body += "\r\n";
  for (const auto& [field, value] : std::vector<std::pair<std::string, std::string>>{
           {"model", "whisper-1"}, {"response_format", "verbose_json"}, {"timestamp_granularities[]", "word"}}) {
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + field + "\"\r\n\r\n";
    body += value + "\r\n";
  }
  // The closing boundary carries two extra dashes, which mark the end of the form.
  body += "--" + boundary + "--\r\n";
  return body;
}

std::string plural(std::int64_t count, const char* one, const char* many) { return count == 1 ? one : many; }

}  // namespace

std::vector<NativeScriptPlan::Word> storedWords(const Document& document) {
  std::vector<NativeScriptPlan::Word> words;
  for (const Document& record : fields::listOf(document, "words")) {
    auto word = fields::text(record, "word");
    auto start = fields::number(record, "start");
    auto end = fields::number(record, "end");
    if (word && start && end) words.push_back({*word, *start, *end});
  }
  return words;
}

std::string transcribe(const std::string& bytes, const std::string& name, const ScriptContext& context,
                       const std::string& boundaryID) {
  const std::string key = NativeScriptModels::key("openai", context.credentials);
  // The same string goes into the Content-Type header and the body; if they differed, the endpoint
  // could not split the form.
  const std::string boundary = "vellumbright-" + boundaryID;
  platform::HttpRequest request;
  request.method = "POST";
  request.url = NativeScriptEndpoints::join(NativeServiceAddresses::base(NativeService::openAI), "v1/audio/transcriptions");
  request.timeout = 60;
  request.headers = {{"Authorization", "Bearer " + key},
                     {"Content-Type", "multipart/form-data; boundary=" + boundary}};
  // A file name that could break out of its quoted header value never goes on the wire.
  std::string safeName = name;
  std::erase_if(safeName, [](char c) { return c == '"' || c == '\r' || c == '\n'; });
  request.body = multipartBody(boundary, bytes, safeName);
  return context.send(request);
}

void transcribeRecording(ScriptRun& run) {
  Document& document = run.document;
  const std::optional<std::string> id = chapterIdentity(document);
  auto audio = document.find("audio");
  const std::string* file = audio != document.end() ? fields::textRef(*audio, "file") : nullptr;
  const std::optional<double> duration = fields::number(document, "duration");
  if (!id || !file || !duration) throw NativeFailure("This chapter has no recording to generate a script from.");
  // Resolved before the first save, because `file` points into run.document, whose contents a save
  // may replace.
  const std::filesystem::path recording = mediaURL(run.engine, *id, *file);

  runningJob(run, "transcription", "Preparing timestamped audio…");
  run.context.report({"transcription", "Preparing timestamped audio…", std::nullopt, std::nullopt, std::nullopt});

  // With words already stored, the chunk loop is skipped and partTexts stays empty, so any missing
  // text is built from the words instead.
  std::vector<NativeScriptPlan::Word> words = storedWords(document);
  std::vector<std::string> partTexts;
  if (words.empty()) {
    const std::filesystem::path folder = chapterFolder(run.engine, *id) / "chunks";
    std::filesystem::create_directories(folder);
    const std::vector<NativeChapterAudio::ChunkFile> chunks = NativeChapterAudio::transcriptionChunks(recording, folder, run.context.stop);
    double offset = 0;
    std::vector<std::string> warnings;
    for (std::size_t index = 0; index < chunks.size(); ++index) {
      const NativeChapterAudio::ChunkFile& chunk = chunks[index];
      const int part = static_cast<int>(index) + 1;
      // Chunks that start at or after the chapter's duration add nothing and are not sent.
      if (offset >= *duration) continue;
      run.context.checkStopped();
      runningJob(run, "transcription", transcribingMessage);
      run.context.report({"transcription", transcribingMessage,
                          "Audio part " + std::to_string(part) + " \u00b7 " + clock(offset) + "\u2013" +
                              clock(std::min(offset + chunk.seconds, *duration)),
                          part, static_cast<std::int64_t>(chunks.size())});
      const std::string bytes = readChunk(chunk.file);
      // The name hashes the audio bytes behind a prefix for model, timing kind and version, so an
      // unchanged chunk finds its reply again. A change to the request that alters the reply needs
      // a new prefix, or old replies would still be used.
      const std::filesystem::path cache =
          folder / (platform::Crypto::sha256Hex("whisper-1:word:v1:" + bytes) + ".transcript.json");
      // The last chunk is cut to what is left of the chapter. For a duration of 100 s and two
      // chunks of 60 s, the parts last 60 and 40 s and start at 0 and 60 s.
      const double partDuration = std::min(*duration - offset, chunk.seconds);

      std::optional<NativeScriptPlan::TranscriptPart> accepted;
      Document answer;
      if (auto cached = readFile(cache)) {
        answer = parsedObject(*cached);
        try {
          // A cached reply that fails with NativeFailure leaves `accepted` empty, so the chunk is
          // requested afresh; other exceptions end the run.
          accepted = NativeScriptPlan::normalizeTranscriptPart(answer, partDuration, offset, part);
        } catch (const NativeFailure&) {
        }
      }
      if (!accepted) {
        const std::string body = transcribe(bytes, chunk.file.filename().string(), run.context, run.engine.uuid());
        // Written before the reply is checked, so a reply is kept even if normalising it fails.
        // The next run then rejects it from the cache, asks again and overwrites it.
        platform::writeFileAtomically(cache, body);
        answer = parsedObject(body);
        accepted = NativeScriptPlan::normalizeTranscriptPart(answer, partDuration, offset, part);
      }
      words.insert(words.end(), accepted->words.begin(), accepted->words.end());
      // The text is taken from the reply itself, cached or fresh, since the normalised part is
      // used only for words and counts.
      if (auto text = fields::text(answer, "text")) {
        std::string trimmed = platform::Text::trimmed(*text);
        if (!trimmed.empty()) partTexts.push_back(std::move(trimmed));
      }
      const std::string n = std::to_string(part);
      if (accepted->corrected >= 1)
        warnings.push_back("Part " + n + ": corrected " + std::to_string(accepted->corrected) +
                           " minor word timing discrepancies.");
      if (accepted->discarded >= 1)
        warnings.push_back("Part " + n + ": ignored " + std::to_string(accepted->discarded) +
                           " empty transcription timing " + plural(accepted->discarded, "marker", "markers") + ".");
      // Moves on by the clipped length, so the offset never passes the duration by more than
      // rounding.
      offset += partDuration;
    }
    if (words.empty()) throw NativeFailure("No speech was detected in this recording.");
    Document stored = Document::array();
    for (const auto& word : words) stored.push_back({{"word", word.word}, {"start", word.start}, {"end", word.end}});
    document["words"] = std::move(stored);
    document["transcriptionWarnings"] = warnings;
    // From here a retry finds stored words and sends no requests, even if the text step below
    // fails.
    run.save();
  }

  const std::string existing = platform::Text::trimmed(fields::text(run.document, "text").value_or(""));
  // Text the chapter already has is kept and textSource is left alone; blank text counts as none.
  if (existing.empty()) {
    std::string text;
    for (std::size_t i = 0; i < partTexts.size(); ++i) text += (i ? "\n\n" : "") + partTexts[i];
    text = platform::Text::trimmed(text);
    // Reached when the words came from the chapter or no reply had any text.
    if (text.empty()) text = NativeScriptPlan::transcriptText(words);
    if (text.empty()) throw NativeFailure("No speech was detected to use as the chapter text.");
    // Counted in user-perceived characters, not bytes, and before the text is set, so an overlong
    // text is never stored.
    if (platform::Text::graphemeCount(text) > chapterTextLimit)
      throw NativeFailure(
          "The audio transcription exceeds the 150,000-character chapter text limit. Split it into shorter chapters.");
    run.document["text"] = text;
    run.document["textSource"] = "transcription";
    run.save();
  }

  const std::string planning = "Script model is identifying the cast and directing each take…";
  // Moves the stored job to the script stage, so the chapter already shows planning when the next
  // step begins.
  runningJob(run, "script", planning);
  run.context.report({"script", planning, std::nullopt, std::nullopt, std::nullopt});
}

}  // namespace vb
