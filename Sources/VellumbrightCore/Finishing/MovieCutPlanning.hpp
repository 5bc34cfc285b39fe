#pragma once
// Movie Mode's editing: the takes of an export shown to a text model batch by batch, and every
// cut it answers with checked before a clip is shortened by it.
#include <cstdint>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "VellumbrightCore/Finishing/VideoExportRecords.hpp"
#include "VellumbrightCore/Services/NativeScriptRequest.hpp"

namespace vb {

// One accepted cut: the kept interval of a take, in seconds within the take.
struct NativeMovieCut {
  std::int64_t index = 0;
  double start = 0;
  double end = 0;
  std::string storyBeat;
  std::string reason;
  bool dialogue = false;

  bool operator==(const NativeMovieCut&) const = default;
};

struct NativeMovieBatchPlan {
  std::string summary;
  std::vector<NativeMovieCut> cuts;  // in reply order, indices rising
};

// The fixed instructions sent with every batch.
const std::string& movieEditingInstructions();

// The largest context of one batch in UTF-8 bytes: 180,000, or for the local model ("ollama")
// its context length made even, at least 6,000, less 2,000, at most 180,000.
std::int64_t movieContextBudget(const std::string& model, long long ollamaContext);

// `text` when it has at most `limit` user-perceived characters, else its first and last
// `limit` / 2 with a line saying the middle was excerpted between them.
std::string shortenedAroundMark(const std::string& text, std::size_t limit);

// The JSON context of the `size` sources from `from` on, compact; `excerpted` shortens the
// supporting descriptions and sends no following takes.
std::string movieContext(const std::vector<NativeMovieSource>& sources, std::size_t from, std::size_t size,
                         const std::string& title, std::int64_t retention, const std::string& notes,
                         const std::vector<std::string>& summaries, bool excerpted);

// The batch from `from` on whose context fits `budget`: `size` sources, halved while too large,
// one source excerpted as a last resort. Fails with NativeFailure "Take <n>: its transcript or
// editing directions exceed the selected model's context budget. ..." when even that is too large.
std::pair<std::vector<NativeMovieSource>, std::string> movieContextBatch(
    const std::vector<NativeMovieSource>& sources, std::size_t from, std::size_t size, const std::string& title,
    std::int64_t retention, const std::string& notes, const std::vector<std::string>& summaries, std::int64_t budget);

// The batch's summary and cuts from the model's `reply`. Fails with NativeFailure naming what
// is wrong with the plan; a plan with anything but timed cuts and editorial text is refused.
NativeMovieBatchPlan validateMovieCuts(const std::vector<NativeMovieSource>& batch, const std::string& reply);

// The clips of the export `id` cut by the text model the record's `movie` settings name: one
// clip per accepted cut, trimmed to it, sounding with its dialogue or with the renderer's own
// sound. Writes each batch's progress and, at the end, the planned length and summary to the
// record. Fails with NativeFailure (the plan's faults, no footage, no saving), the model call's
// error, or platform::TaskCancelled when `stop` is requested before a batch.
std::vector<NativeExportClip> planMovie(NativeEngine& engine, const std::string& id, const Document& record,
                                        const Document& movie, const std::vector<NativeExportClip>& clips,
                                        const NativeScriptModels::Credentials& credentials,
                                        const NativeScriptModels::Send& send, std::stop_token stop = {});

}  // namespace vb
