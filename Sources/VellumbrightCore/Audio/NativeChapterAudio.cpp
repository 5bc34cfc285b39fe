#include "VellumbrightCore/Audio/NativeChapterAudio.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "Platform/AtomicFile.hpp"
#include "Platform/Media/AudioReader.hpp"
#include "Platform/Wait.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb::NativeChapterAudio {
namespace {

using platform::AudioDecodeFailure;

NativeFailure userFailure(const AudioDecodeFailure& failure) {
  const std::string reason = failure.description.empty() ? "unknown error" : failure.description;
  switch (failure.kind) {
    case AudioDecodeFailure::Kind::noAudioTrack:
      return NativeFailure("The chapter recording has no audio track.");
    case AudioDecodeFailure::Kind::cannotDecode:
      return NativeFailure("Vellumbright cannot decode this recording.");
    case AudioDecodeFailure::Kind::cannotStart:
      return NativeFailure("Vellumbright cannot decode this recording: " + reason + ".");
    case AudioDecodeFailure::Kind::readFailed:
      break;
  }
  return NativeFailure("Audio decoding failed: " + reason + ".");
}

std::optional<int> narrowed(std::optional<std::int64_t> value, const char* what) {
  if (!value) return std::nullopt;
  if (*value <= 0 || *value > std::numeric_limits<int>::max()) {
    throw std::invalid_argument(std::string("NativeChapterAudio::decode: invalid ") + what);
  }
  return static_cast<int>(*value);
}

// The reader, with its failures as the user's sentences.
std::unique_ptr<platform::AudioReader> openReader(const std::filesystem::path& recording, std::optional<int> rate,
                                                  std::optional<int> channels) {
  try {
    return std::make_unique<platform::AudioReader>(recording, rate, channels);
  } catch (const AudioDecodeFailure& failure) {
    throw userFailure(failure);
  }
}

std::optional<std::string_view> nextSamples(platform::AudioReader& reader, std::stop_token stop) {
  try {
    return reader.next(stop);
  } catch (const AudioDecodeFailure& failure) {
    throw userFailure(failure);
  }
}

void appendLE(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

const std::string clipTimeInvalid = "A clip's start or end time is not valid.";

// The frame a time falls on at `rate`, rounded half away from zero; none outside 64 bits.
std::optional<std::int64_t> frameAt(double seconds, std::int64_t rate) {
  const double frame = std::round(seconds * static_cast<double>(rate));
  // 2^63 is exact in a double; every double below it converts without overflow.
  constexpr double limit = 9223372036854775808.0;
  if (!std::isfinite(frame) || frame < -limit || frame >= limit) return std::nullopt;
  return static_cast<std::int64_t>(frame);
}

constexpr std::int64_t largestWavData = 4'294'967'295LL - 36;

bool isChunkName(const std::string& name) {
  if (name.size() < 7 || name.compare(name.size() - 4, 4, ".wav") != 0) return false;
  return std::all_of(name.begin(), name.end() - 4, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

double PCM::seconds() const {
  if (sampleRate <= 0 || channels <= 0) return 0;
  return static_cast<double>(data.size()) / static_cast<double>(channels * 2 * sampleRate);
}

std::string wav(const PCM& pcm) {
  std::string out = wavHeader(static_cast<std::int64_t>(pcm.data.size()), pcm.sampleRate, pcm.channels);
  out.reserve(44 + pcm.data.size());
  out += pcm.data;
  return out;
}

std::string wavHeader(std::int64_t bytes, std::int64_t sampleRate, std::int64_t channels) {
  // The size fields are 32 bits wide: refuse rather than write a header that wraps around.
  if (bytes < 0 || bytes > largestWavData || sampleRate < 0 || channels < 0 || sampleRate > 4'294'967'295LL ||
      channels >= 32'768 || sampleRate * channels >= 2'147'483'648LL) {
    throw NativeFailure("The audio is too long for a WAV file.");
  }
  const PCM pcm{{}, sampleRate, channels};
  std::string out;
  out += "RIFF";
  appendLE(out, static_cast<std::uint64_t>(bytes) + 36, 4);
  out += "WAVEfmt ";
  appendLE(out, 16, 4);
  appendLE(out, 1, 2);
  appendLE(out, static_cast<std::uint64_t>(pcm.channels), 2);
  appendLE(out, static_cast<std::uint64_t>(pcm.sampleRate), 4);
  appendLE(out, static_cast<std::uint64_t>(pcm.sampleRate * pcm.channels * 2), 4);
  appendLE(out, static_cast<std::uint64_t>(pcm.channels * 2), 2);
  appendLE(out, 16, 2);
  out += "data";
  appendLE(out, static_cast<std::uint64_t>(bytes), 4);
  return out;
}

void decode(const std::filesystem::path& recording, std::optional<std::int64_t> sampleRate,
            std::optional<std::int64_t> channels, std::optional<double> blockSeconds, const Chunk& chunk,
            std::stop_token stop) {
  if (blockSeconds && (!std::isfinite(*blockSeconds) || *blockSeconds <= 0)) {
    throw std::invalid_argument("NativeChapterAudio::decode: blockSeconds must be finite and positive");
  }
  const std::optional<int> rateWanted = narrowed(sampleRate, "sample rate");
  const std::optional<int> channelsWanted = narrowed(channels, "channel count");
  auto reader = openReader(recording, rateWanted, channelsWanted);

  std::string pending;
  std::int64_t rate = 0;
  std::int64_t channelCount = 0;
  std::int64_t blockBytes = std::numeric_limits<std::int64_t>::max();
  while (const std::optional<std::string_view> samples = nextSamples(*reader, stop)) {
    if (stop.stop_requested()) throw platform::TaskCancelled();
    if (rate == 0) {
      rate = reader->sampleRate();
      channelCount = reader->channels();
      if (blockSeconds) {
        const double frames = std::floor(static_cast<double>(rate) * *blockSeconds);
        if (frames < 1) throw std::invalid_argument("NativeChapterAudio::decode: blockSeconds holds no frame");
        if (frames > 1e15) {
          blockBytes = std::numeric_limits<std::int64_t>::max();  // one block for any real recording
        } else {
          blockBytes = static_cast<std::int64_t>(frames) * channelCount * 2;
        }
        pending.reserve(static_cast<std::size_t>(std::min<std::int64_t>(blockBytes, 64LL << 20)));
      }
    }
    pending.append(samples->data(), samples->size());
    while (static_cast<std::int64_t>(pending.size()) >= blockBytes) {
      PCM block{{}, rate, channelCount};
      if (static_cast<std::int64_t>(pending.size()) == blockBytes) {
        block.data = std::move(pending);
        pending = std::string();
        pending.reserve(static_cast<std::size_t>(std::min<std::int64_t>(blockBytes, 64LL << 20)));
      } else {
        block.data.assign(pending, 0, static_cast<std::size_t>(blockBytes));
        pending.erase(0, static_cast<std::size_t>(blockBytes));
      }
      chunk(std::move(block));
    }
  }
  if (!pending.empty() || !blockSeconds) chunk(PCM{std::move(pending), rate, channelCount});
}

std::vector<ChunkFile> transcriptionChunks(const std::filesystem::path& recording, const std::filesystem::path& folder,
                                           std::stop_token stop) {
  namespace fs = std::filesystem;
  fs::create_directories(folder);
  // Only our own chunk files go: a folder passed by mistake keeps its take clips and the rest.
  std::error_code listing;
  for (fs::directory_iterator entry(folder, listing), end; !listing && entry != end; entry.increment(listing)) {
    std::error_code status;
    if (!entry->is_symlink(status) && entry->is_regular_file(status) && isChunkName(entry->path().filename().string())) {
      std::error_code ignored;
      fs::remove(entry->path(), ignored);
    }
  }
  constexpr std::int64_t rate = 16'000;
  constexpr std::int64_t chunkBytes = rate * 600 * 2;
  auto reader = openReader(recording, static_cast<int>(rate), 1);

  // Samples go straight from the decoder to the chunk's file; its header is filled in once the
  // chunk's length is known.
  std::vector<ChunkFile> written;
  std::unique_ptr<platform::PendingFile> current;
  std::int64_t currentBytes = 0;
  auto finish = [&] {
    current->overwrite(0, wavHeader(currentBytes, rate, 1));
    current->commit(false);
    current.reset();
    written.back().seconds = static_cast<double>(currentBytes) / (2.0 * rate);
  };
  while (std::optional<std::string_view> samples = nextSamples(*reader, stop)) {
    if (stop.stop_requested()) throw platform::TaskCancelled();
    while (!samples->empty()) {
      if (!current) {
        char name[32];
        std::snprintf(name, sizeof name, "%03zu.wav", written.size());
        current = std::make_unique<platform::PendingFile>(folder / name);
        current->appendZeros(44);
        currentBytes = 0;
        written.push_back({folder / name, 0});
      }
      const auto part = static_cast<std::size_t>(std::min<std::int64_t>(chunkBytes - currentBytes, samples->size()));
      current->append(samples->substr(0, part));
      currentBytes += static_cast<std::int64_t>(part);
      samples->remove_prefix(part);
      if (currentBytes == chunkBytes) finish();
    }
  }
  if (current) finish();
  return written;
}

namespace {

// Writes clip files on a thread of its own, so the disk work overlaps the decoding instead of
// adding to it. The caller hands over whole pieces of a clip in order and, once the clips before
// it are reported, asks for the clip to be moved into place: that move waits on the file system
// (replacing a clip frees the old one), so it belongs on this thread too. The caller learns
// without waiting how far writing and placing have come; since it asks for one clip at a time,
// a failing progress report still stops the cut before any later clip appears.
class ClipFileWriter {
 public:
  explicit ClipFileWriter(const std::vector<ClipRequest>& clips)
      : clips_(clips), files_(clips.size()), thread_([this](std::stop_token stop) { run(stop); }) {}
  ~ClipFileWriter() {
    {
      // Under the lock, so the writer can't miss the stop between its check and its wait.
      std::lock_guard lock(mutex_);
      thread_.request_stop();
    }
    wake_.notify_all();
    thread_.join();  // before the files go, so every unfinished one removes its temporary file
  }
  ClipFileWriter(const ClipFileWriter&) = delete;
  ClipFileWriter& operator=(const ClipFileWriter&) = delete;

  // Takes the bytes, leaving `bytes` empty. `last` marks a clip's final piece; clips finish in
  // the order of their indexes.
  // Once writing has failed, pieces are dropped; `check` reports the failure.
  void hand(std::size_t clip, std::string& bytes, bool last) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return failure_ || queuedBytes_ < maximumQueuedBytes; });
    if (failure_) {
      bytes.clear();
      return;
    }
    queuedBytes_ += bytes.size();
    queue_.push_back({clip, {}, last});
    queue_.back().bytes.swap(bytes);
    wake_.notify_one();
  }

  // Moves the clip into place after its last piece is written.
  void place(std::size_t clip) {
    std::lock_guard lock(mutex_);
    if (failure_) return;
    queue_.push_back({clip, {}, false, true});
    wake_.notify_one();
  }

  struct Progress {
    std::size_t finished;  // clips whose bytes are all written, even after a failure
    std::size_t placed;    // clips moved into place
    bool failed;
  };
  // With `wait`, once everything asked for is done or the writer has failed.
  Progress progress(bool wait) {
    std::unique_lock lock(mutex_);
    if (wait) room_.wait(lock, [&] { return failure_ || (queue_.empty() && !writing_); });
    return {finished_, placed_, failure_ != nullptr};
  }

  void check() {
    std::lock_guard lock(mutex_);
    if (failure_) std::rethrow_exception(failure_);
  }

  // An empty string holding the memory of a piece already written, when there is one: fresh
  // memory for every piece would cost a page fault per page on the decoding thread.
  void takeSpare(std::string& into) {
    std::lock_guard lock(mutex_);
    if (spare_.empty()) return;
    into.swap(spare_.back());
    spare_.pop_back();
  }

  // Only once the writer has failed (it touches no file after that), for a clip `progress`
  // counts as finished but not placed.
  void placeHere(std::size_t clip) {
    files_[clip]->commit(false);
    files_[clip].reset();
  }

 private:
  static constexpr std::size_t maximumQueuedBytes = 32 * 1024 * 1024;
  static constexpr std::size_t maximumSpares = 64;
  struct Piece {
    std::size_t clip;
    std::string bytes;
    bool last;
    bool place = false;  // no bytes: move the clip into place
  };

  void run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [&] { return stop.stop_requested() || !queue_.empty(); });
      if (stop.stop_requested()) return;
      Piece piece = std::move(queue_.front());
      queue_.pop_front();
      writing_ = true;
      lock.unlock();
      std::exception_ptr failed;
      try {
        auto& file = files_[piece.clip];
        if (piece.place) {
          file->commit(false);
          file.reset();
        } else {
          if (!file) file = std::make_unique<platform::PendingFile>(clips_[piece.clip].destination,
                                                                       static_cast<mode_t>(clips_[piece.clip].mode));
          file->append(piece.bytes);
        }
      } catch (...) {
        failed = std::current_exception();
      }
      lock.lock();
      writing_ = false;
      queuedBytes_ -= piece.bytes.size();
      if (failed) {
        failure_ = failed;
        queue_.clear();
        // A clip that could not be moved is not offered to the caller to move again.
        if (piece.place) finished_ = placed_;
      } else if (piece.place) {
        placed_ = piece.clip + 1;
      } else if (piece.last) {
        ++finished_;
      }
      if (!failed && spare_.size() < maximumSpares) {
        piece.bytes.clear();
        spare_.push_back(std::move(piece.bytes));
      }
      room_.notify_all();
      if (failed) return;
    }
  }

  const std::vector<ClipRequest>& clips_;
  std::vector<std::unique_ptr<platform::PendingFile>> files_;
  std::mutex mutex_;
  std::condition_variable wake_;  // the writer: a piece or a stop
  std::condition_variable room_;  // the caller: room in the queue, progress or a failure
  std::deque<Piece> queue_;
  std::vector<std::string> spare_;
  std::size_t queuedBytes_ = 0;
  std::size_t finished_ = 0;
  std::size_t placed_ = 0;
  bool writing_ = false;
  std::exception_ptr failure_;
  std::jthread thread_;  // last, so it starts once everything it uses exists
};

}  // namespace

void cutClips(const std::filesystem::path& recording, const std::vector<ClipRequest>& requests,
              const ClipProgress& progress, std::stop_token stop) {
  for (const ClipRequest& request : requests) {
    if (!std::isfinite(request.start) || !std::isfinite(request.end)) throw NativeFailure(clipTimeInvalid);
  }
  if (requests.empty()) return;
  std::vector<ClipRequest> clips = requests;
  std::stable_sort(clips.begin(), clips.end(),
                   [](const ClipRequest& a, const ClipRequest& b) { return a.start < b.start; });

  auto reader = openReader(recording, std::nullopt, std::nullopt);
  // Frame ranges depend only on the output format, which the reader knows before any sample, so
  // every request is checked here, before anything is read or written.
  const std::int64_t rate = reader->sampleRate();
  const std::int64_t channelCount = reader->channels();
  const std::int64_t frameSize = channelCount * 2;
  std::vector<std::int64_t> startFrame(clips.size());
  std::vector<std::int64_t> endFrame(clips.size());
  for (std::size_t i = 0; i < clips.size(); ++i) {
    const std::optional<std::int64_t> from = frameAt(clips[i].start, rate);
    const std::optional<std::int64_t> to = frameAt(clips[i].end, rate);
    if (!from || !to) throw NativeFailure(clipTimeInvalid);
    startFrame[i] = *from;
    endFrame[i] = std::max(*to, *from);
    const __int128 bytes = (static_cast<__int128>(endFrame[i]) - startFrame[i]) * frameSize;
    if (bytes > largestWavData) throw NativeFailure(clipTimeInvalid);
  }

  // Samples are gathered per clip into pieces big enough to write in one call; each clip's file
  // waits under its temporary name until the clips before it are in place and reported.
  constexpr std::size_t pieceSize = 256 * 1024;
  ClipFileWriter writer(clips);
  std::vector<std::string> pieces(clips.size());
  std::vector<char> started(clips.size(), 0);
  std::vector<std::int64_t> framesIn(clips.size(), 0);  // from the clip's start, silence included
  std::size_t firstUnwritten = 0;  // the first clip whose last piece is not handed over
  std::size_t reported = 0;        // clips in place and reported
  std::size_t asked = 0;           // clips the writer was asked to move into place
  std::int64_t position = 0;
  bool formatSeen = false;

  auto pieceOf = [&](std::size_t i) -> std::string& {
    std::string& piece = pieces[i];
    if (piece.empty() && piece.capacity() < pieceSize) {
      writer.takeSpare(piece);
      // Room for a full piece and the decoder's next block, so appending never moves it.
      piece.reserve(pieceSize + 64 * 1024);
    }
    if (!started[i]) {
      started[i] = 1;
      piece.append(wavHeader((endFrame[i] - startFrame[i]) * frameSize, rate, channelCount));
    }
    return piece;
  };
  auto handFull = [&](std::size_t i) {
    if (pieces[i].size() < pieceSize) return;
    writer.hand(i, pieces[i], false);
  };
  // Frames before the recording's start (a negative start) and after its end are silence.
  auto fillTo = [&](std::size_t i, std::int64_t frame) {
    if (frame <= startFrame[i] + framesIn[i]) return;
    auto zeros = static_cast<std::uint64_t>((frame - startFrame[i] - framesIn[i]) * frameSize);
    while (zeros > 0) {
      std::string& piece = pieceOf(i);
      const auto part = static_cast<std::size_t>(std::min<std::uint64_t>(zeros, pieceSize));
      piece.append(part, '\0');
      zeros -= part;
      handFull(i);
    }
    framesIn[i] = frame - startFrame[i];
  };
  // Clips written before a failure of the writer are still placed before it is reported.
  auto place = [&](bool wait) {
    while (true) {
      const auto done = writer.progress(wait);
      for (; reported < done.placed; ++reported) {
        if (progress) progress(static_cast<std::int64_t>(reported) + 1);
      }
      if (done.failed) {
        for (; reported < done.finished; ++reported) {
          writer.placeHere(reported);
          if (progress) progress(static_cast<std::int64_t>(reported) + 1);
        }
        writer.check();
      }
      if (asked == reported && asked < firstUnwritten) writer.place(asked++);
      if (!wait || reported == clips.size()) return;
    }
  };
  auto finish = [&](std::size_t i) {
    fillTo(i, endFrame[i]);
    writer.hand(i, pieceOf(i), true);
  };

  while (const std::optional<std::string_view> samples = nextSamples(*reader, stop)) {
    if (stop.stop_requested()) throw platform::TaskCancelled();
    formatSeen = true;
    const std::int64_t frames = static_cast<std::int64_t>(samples->size()) / frameSize;
    const std::int64_t bufferEnd = position + frames;
    for (std::size_t i = firstUnwritten; i < clips.size(); ++i) {
      if (startFrame[i] >= bufferEnd) break;
      const std::int64_t from = std::max(startFrame[i], position);
      const std::int64_t to = std::min(bufferEnd, endFrame[i]);
      if (from >= to) continue;
      fillTo(i, from);
      pieceOf(i).append(samples->substr(static_cast<std::size_t>((from - position) * frameSize),
                                        static_cast<std::size_t>((to - from) * frameSize)));
      framesIn[i] = to - startFrame[i];
      handFull(i);
    }
    while (firstUnwritten < clips.size() && bufferEnd >= endFrame[firstUnwritten]) finish(firstUnwritten++);
    position = bufferEnd;
    place(false);
  }
  if (!formatSeen) throw NativeFailure("Could not extract audio for these takes.");
  while (firstUnwritten < clips.size()) finish(firstUnwritten++);
  place(true);
}

}  // namespace vb::NativeChapterAudio
