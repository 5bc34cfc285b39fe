#include "VellumbrightCore/ScriptMode/DialogTrack.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include "Platform/AtomicFile.hpp"
#include "Platform/Text.hpp"
#include "VellumbrightCore/Services/NativeProviderRetry.hpp"

namespace vb::NativeScriptMode {
namespace {

using platform::Text;

constexpr std::size_t parallelLines = 5;
constexpr const char* speakingMessage = "Speaking the dialog…";

bool retryable(long status) { return status == 429 || status == 500 || status == 502 || status == 503 || status == 504; }

double secondsOf(std::size_t bytes) { return static_cast<double>(bytes) * 0.5 / 24'000; }

// One line's speech: its passages in order, 0.25 s apart.
std::string speakLine(const NativeScriptDialogLine& line, const std::string& voice,
                      const NativeNarration::Credentials& credentials, const NativeNarration::Send& send,
                      const NativeScriptModels::Wait& wait, std::stop_token stop) {
  std::string audio;
  const std::vector<std::string> passages = NativeNarration::passages(line.text, 1500);
  for (std::size_t i = 0; i < passages.size(); ++i) {
    if (stop.stop_requested()) throw platform::TaskCancelled();
    if (i > 0) audio += silence(0.25);
    for (int retries = 0;; ++retries) {
      try {
        audio += NativeNarration::speak(passages[i], voice, line.delivery, credentials, send);
        break;
      } catch (const NativeProviderError& error) {
        if (retries >= 3 || !retryable(error.status)) throw;
        wait(static_cast<double>((retries + 1) * (retries + 1) * 5));
      }
    }
  }
  return audio;
}

}  // namespace

std::string silence(double seconds) {
  if (!(seconds > 0)) return {};
  return std::string(static_cast<std::size_t>(seconds * 24'000) * 2, '\0');
}

NativeScriptPerformance generateTrack(const std::vector<NativeScriptDialogLine>& lines, const std::string& voice,
                                      const std::filesystem::path& output, const NativeNarration::Credentials& credentials,
                                      const NativeNarration::Send& send, NativeScriptModels::Wait wait,
                                      const ScriptProgress& progress, std::stop_token stop,
                                      const platform::NowFunction& now) {
  static const platform::Regex voicePattern(R"([A-Za-z0-9_\-]{1,128})");
  if (lines.empty()) throw NativeFailure("Add the dialog first.");
  if (!voicePattern.matchesWhole(voice)) throw NativeFailure("Choose a voice for the dialog.");
  const std::size_t count = lines.size();
  const auto total = static_cast<std::int64_t>(count);
  if (progress) progress({"narration", speakingMessage, std::nullopt, 0, total});

  // Stops the lines still being spoken when one fails, when the caller stops, or on any way out.
  std::stop_source cancel;
  std::stop_callback stopWithCaller(stop, [&cancel] { cancel.request_stop(); });
  if (!wait) wait = NativeScriptModels::defaultWait(cancel.get_token());

  struct Finished {
    std::size_t index = 0;
    std::string audio;
    std::exception_ptr error;
  };
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<Finished> finished;
  std::map<std::size_t, std::jthread> running;
  struct StopAll {
    std::stop_source& cancel;
    std::map<std::size_t, std::jthread>& running;
    ~StopAll() {
      cancel.request_stop();
      running.clear();  // joins
    }
  } stopAll{cancel, running};

  auto start = [&](std::size_t index) {
    running.emplace(index, std::jthread([&, index] {
      Finished result{index, {}, nullptr};
      try {
        result.audio = speakLine(lines[index], voice, credentials, send, wait, cancel.get_token());
      } catch (...) {
        result.error = std::current_exception();
      }
      {
        std::lock_guard hold(mutex);
        finished.push_back(std::move(result));
      }
      arrived.notify_one();
    }));
  };

  std::vector<std::string> audio(count);
  std::size_t next = 0;
  for (; next < std::min(parallelLines, count); ++next) start(next);
  for (std::size_t done = 0; done < count;) {
    Finished result;
    {
      std::unique_lock hold(mutex);
      arrived.wait(hold, [&] { return !finished.empty(); });
      result = std::move(finished.front());
      finished.pop_front();
    }
    running.erase(result.index);
    if (result.error) std::rethrow_exception(result.error);
    audio[result.index] = std::move(result.audio);
    ++done;
    const NativeScriptDialogLine& line = lines[result.index];
    if (progress)
      progress({"narration", speakingMessage, line.speaker + ": " + Text::graphemePrefix(line.text, 60) + "…",
                static_cast<std::int64_t>(done), total});
    if (next < count) start(next++);
  }

  // Lay the track out: cues count the bytes before and through each line's speech.
  const std::size_t lead = silence(0.3).size();
  const std::size_t pause = silence(0.35).size();
  std::vector<NativeScriptCue> cues;
  cues.reserve(count);
  std::size_t offset = lead;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) offset += pause;
    const double cueStart = secondsOf(offset);
    offset += audio[i].size();
    cues.push_back({cueStart, secondsOf(offset), lines[i]});
  }
  const std::size_t sampleBytes = offset + lead;
  const double seconds = secondsOf(sampleBytes);
  if (seconds > 7200)
    throw NativeFailure("The dialog track is longer than two hours. Split the script into shorter chapters.");

  platform::PendingFile file(output);
  file.append(NativeNarration::wavHeader(sampleBytes));
  file.appendZeros(lead);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) file.appendZeros(pause);
    file.append(audio[i]);
    std::string().swap(audio[i]);
  }
  file.appendZeros(lead);
  file.commit(true);

  double textTokens = 0;
  double audioTokens = 0;
  for (const NativeScriptCue& cue : cues) {
    textTokens += static_cast<double>(Text::graphemeCount(cue.line.text) + Text::graphemeCount(cue.line.delivery)) * 0.25;
    audioTokens += (cue.end - cue.start) * 25;
  }
  const bool late = NativeNarration::doubled(now());
  const double costUSD = ((late ? 1.0 : 0.5) * textTokens + (late ? 18.0 : 9.0) * audioTokens) / 1'000'000;
  return NativeScriptPerformance{output, seconds, costUSD, voice, std::move(cues)};
}

}  // namespace vb::NativeScriptMode
