#include "VellumbrightCore/Audio/NativeMusicRemoval.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>


#include "Platform/AtomicFile.hpp"
#include "Platform/Http.hpp"
#include "Platform/Text.hpp"
#include "Platform/Url.hpp"
#include "Platform/UserDefaults.hpp"
#include "Platform/Wait.hpp"
#include "Platform/WorkFolder.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"
#include "VellumbrightCore/RenderQueue/NativeConcurrencyGate.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderFinishing.hpp"

namespace vb {

namespace {

constexpr const char* kDownloadFailed = "The music-separation model download failed: ";
constexpr const char* kPartialName = "97d170e1-dbb4db15.th.download";
constexpr const char* kIncomplete = "The music-separation model download was incomplete. Try again.";

// Every download writes the same partial file, so one runs at a time in the process.
NativeConcurrencyGate& downloads() {
  static NativeConcurrencyGate gate(1);
  return gate;
}

bool isExecutableFile(const std::filesystem::path& path) {
  struct stat info {};
  return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

bool holdsSound(const std::filesystem::path& file) {
  std::error_code error;
  const auto size = std::filesystem::file_size(file, error);
  return !error && size > 44;
}

std::string readWhole(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw NativeFailure("Couldn't read " + file.string() + ".");
  std::stringstream bytes;
  bytes << in.rdbuf();
  if (!in.good() && !in.eof()) throw NativeFailure("Couldn't read " + file.string() + ".");
  return bytes.str();
}

// The partial checkpoint, written chunk by chunk; removed unless `keep` is called.
class PartialFile {
 public:
  explicit PartialFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~PartialFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) ::unlink(path_.c_str());
  }
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  // Opens lazily, replacing a file left by an earlier attempt; never follows a link there.
  void write(const char* data, std::size_t size) {
    if (fd_ < 0) {
      fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
      if (fd_ < 0) {
        openFailed = true;
        throw NativeFailure("Couldn't write " + path_.string() + ": " + std::strerror(errno) + ".");
      }
    }
    while (size > 0) {
      const ssize_t written = ::write(fd_, data, size);
      if (written < 0) {
        if (errno == EINTR) continue;
        throw NativeFailure(std::string(kDownloadFailed) + std::strerror(errno) + ".");
      }
      data += written;
      size -= static_cast<std::size_t>(written);
    }
  }
  void close() {
    if (fd_ < 0) return;
    const int result = ::close(fd_);
    fd_ = -1;
    if (result != 0) throw NativeFailure(std::string(kDownloadFailed) + std::strerror(errno) + ".");
  }
  void keep() { kept_ = true; }
  const std::filesystem::path& path() const { return path_; }

  bool openFailed = false;

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool kept_ = false;
};

void fetch(const NativeMusicRemoval::Download& download, const NativeMusicRemoval::Progress& progress,
           std::stop_token stop) {
  const auto address = platform::Url::parse(download.modelURL);
  if (!address || address->scheme() != "https") {
    throw NativeFailure("The music-separation model can only be downloaded over https.");
  }
  const std::filesystem::path folder = NativeMusicRemoval::folder();
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) throw NativeFailure("Couldn't create the folder " + folder.string() + ": " + error.message() + ".");

  PartialFile partial(folder / kPartialName);
  std::string buffer;
  buffer.reserve(NativeMusicRemoval::chunkSize);
  std::int64_t count = 0;
  std::int64_t lastPercent = -1;
  auto flush = [&] {
    partial.write(buffer.data(), buffer.size());
    count += static_cast<std::int64_t>(buffer.size());
    buffer.clear();
  };

  platform::HttpRequest request;
  request.url = download.modelURL;
  request.timeout = 0;
  request.connectTimeout = download.connectTimeout;
  request.idleTimeout = download.stallSeconds;
  request.idleBytesPerSecond = download.stallBytesPerSecond;
  request.trustedCAFile = download.caBundle;
  request.receive = [&](std::string_view piece) {
    while (!piece.empty()) {
      const std::size_t room = NativeMusicRemoval::chunkSize - buffer.size();
      const std::size_t take = std::min(room, piece.size());
      buffer.append(piece.data(), take);
      piece.remove_prefix(take);
      if (buffer.size() < NativeMusicRemoval::chunkSize) continue;
      flush();
      const std::int64_t percent = count * 100 / NativeMusicRemoval::checkpointSize;
      if (percent != lastPercent) {
        lastPercent = percent;
        if (progress) progress(static_cast<double>(count) / static_cast<double>(NativeMusicRemoval::checkpointSize));
      }
    }
  };

  platform::HttpResponse response;
  try {
    response = platform::Http::send(request, stop);
  } catch (const platform::HttpTransportError& failure) {
    if (failure.cancelled) throw platform::TaskCancelled();
    if (failure.partial) throw NativeFailure(kIncomplete);
    throw NativeFailure(kDownloadFailed + (failure.detail.empty() ? failure.message : failure.detail));
  } catch (const NativeFailure&) {
    throw;
  } catch (const platform::TaskCancelled&) {
    throw;
  } catch (const std::exception& failure) {
    throw NativeFailure(kDownloadFailed + std::string(failure.what()));
  }
  if (response.status != 200) {
    throw NativeFailure("The music-separation model could not be downloaded (HTTP " + std::to_string(response.status) +
                        ").");
  }
  flush();
  partial.close();
  if (count != NativeMusicRemoval::checkpointSize) throw NativeFailure(kIncomplete);

  const std::filesystem::path target = NativeMusicRemoval::checkpoint();
  std::filesystem::rename(partial.path(), target, error);
  if (error) {
    // The partial file stays for the next attempt to replace.
    partial.keep();
    throw NativeFailure("Couldn't move the music-separation model into place: " + error.message() + ".");
  }
  partial.keep();
  if (progress) progress(1.0);
}

}  // namespace

NativeMusicRemoval::Download NativeMusicRemoval::Download::settings(platform::UserDefaults& defaults) {
  Download download;
  try {
    if (auto url = defaults.string(modelURLKey); url && !url->empty()) download.modelURL = *url;
    if (auto bundle = defaults.string("native.musicRemoval.caBundle"); bundle && !bundle->empty())
      download.caBundle = *bundle;
    if (auto seconds = defaults.number("native.musicRemoval.connectTimeout"); seconds && *seconds > 0)
      download.connectTimeout = *seconds;
    if (auto seconds = defaults.number("native.musicRemoval.stallSeconds"); seconds && *seconds > 0)
      download.stallSeconds = *seconds;
    if (auto bytes = defaults.number("native.musicRemoval.stallBytesPerSecond"); bytes && *bytes >= 1)
      download.stallBytesPerSecond = static_cast<long>(*bytes);
  } catch (const std::exception&) {
    // Unreadable preferences keep the published address and the standard limits.
  }
  return download;
}

std::filesystem::path NativeMusicRemoval::folder() { return NativeVocalSeparation::toolsRoot() / "cdx23"; }

bool NativeMusicRemoval::isModelDownloaded() {
  std::error_code error;
  const auto size = std::filesystem::file_size(checkpoint(), error);
  return !error && static_cast<std::int64_t>(size) == checkpointSize;
}

void NativeMusicRemoval::prepareModel(const Progress& progress, std::stop_token stop,
                                      const std::optional<Download>& download) {
  if (isModelDownloaded()) return;
  const Download settings = download ? *download : Download::settings(platform::UserDefaults::standard());
  downloads().run(
      [&] {
        // Another caller may have finished it while this one waited.
        if (!isModelDownloaded()) fetch(settings, progress, stop);
      },
      stop);
}

std::optional<std::filesystem::path> NativeMusicRemoval::python(const NativeDemucs& demucs) {
  const std::filesystem::path beside = demucs.executable.parent_path() / "python";
  if (isExecutableFile(beside)) return beside;
  // A script's first line names its interpreter; only that line is read.
  std::ifstream in(demucs.executable, std::ios::binary);
  if (!in) return std::nullopt;
  std::string line(4096, '\0');
  in.read(line.data(), static_cast<std::streamsize>(line.size()));
  line.resize(static_cast<std::size_t>(in.gcount()));
  if (line.rfind("#!", 0) != 0) return std::nullopt;
  line = line.substr(2, line.find('\n') == std::string::npos ? std::string::npos : line.find('\n') - 2);
  if (!platform::Text::isValidUTF8(line)) return std::nullopt;
  std::size_t start = line.find_first_not_of(" \t");
  if (start == std::string::npos) return std::nullopt;
  const std::size_t end = line.find(' ', start);
  std::string program = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
  while (!program.empty() && (program.back() == '\t' || program.back() == '\r')) program.pop_back();
  if (program.empty() || !isExecutableFile(program)) return std::nullopt;
  return std::filesystem::path(program);
}

std::filesystem::path NativeMusicRemoval::run(const std::filesystem::path& input, const std::filesystem::path& work,
                                              const NativeDemucs& demucs, const std::filesystem::path& python,
                                              std::stop_token stop, const NativeProcess::Runner& runner) {
  std::error_code error;
  std::filesystem::create_directories(work, error);
  if (error) throw NativeFailure("Couldn't create the folder " + work.string() + ": " + error.message() + ".");
  const std::filesystem::path wav = work / "render-audio.wav";
  NativeVocalSeparation::writeWAV(input, wav, stop);
  const std::filesystem::path scriptFile = work / "separate_effects.py";
  try {
    platform::writeFileAtomically(scriptFile, script());
  } catch (const std::runtime_error& failure) {
    throw NativeFailure(failure.what());
  }
  const std::filesystem::path stem = work / "effects.wav";

  NativeProcess::Call call;
  call.program = python;
  call.arguments = {"-I", scriptFile.string(), checkpoint().string(), wav.string(), stem.string(),
                    (work / "music.wav").string()};
  call.timeout = separationTimeout;
  call.environment = {{"TORCH_HOME", demucs.torchHome.string()},
                      {"HF_HOME", demucs.huggingFaceHome.string()},
                      {"PYTHONUNBUFFERED", "1"}};
  try {
    if (runner) {
      runner(call, stop);
    } else {
      NativeProcess::run(call, stop);
    }
  } catch (const platform::TaskCancelled&) {
    throw platform::TaskCancelled();
  } catch (const std::exception& failure) {
    throw NativeFailure(std::string("Separating the music from the sound effects failed: ") + failure.what());
  }
  if (!holdsSound(stem)) throw NativeFailure("Music removal returned no sound-effects stem.");
  return stem;
}

std::filesystem::path NativeMusicRemoval::effects(const std::filesystem::path& input, const std::filesystem::path& work,
                                                  const std::optional<NativeDemucs>& demucs, std::stop_token stop,
                                                  const NativeProcess::Runner& runner) {
  if (!demucs) throw NativeFailure("Removing music needs Demucs. Install it in Settings → Vocal Removal.");
  const std::optional<std::filesystem::path> interpreter = python(*demucs);
  if (!interpreter) {
    throw NativeFailure(
        "Removing music needs the Python environment Demucs runs in, which wasn't found. Install Demucs in "
        "Settings → Vocal Removal.");
  }
  return NativeVocalSeparation::separations().run(
      [&] {
        prepareModel({}, stop);
        return run(input, work, *demucs, *interpreter, stop, runner);
      },
      stop);
}

NativeVideoExporter::VoiceFree NativeMusicRemoval::effectsAudio(const std::filesystem::path& video, double seconds,
                                                                std::stop_token stop) {
  using VoiceFree = NativeVideoExporter::VoiceFree;
  std::filesystem::path cached = video;
  cached.replace_extension("effects.wav");
  std::error_code error;
  if (std::filesystem::exists(cached, error)) return VoiceFree::success(cached);

  try {
    if (!NativeRenderFinishing::hasAudibleAudio(video, seconds, stop)) return VoiceFree::success(video);
  } catch (const platform::TaskCancelled&) {
    return VoiceFree::failed("removing its music was stopped.");
  } catch (const std::exception& failure) {
    return VoiceFree::failed("its renderer audio could not be read (" + std::string(failure.what()) + ").");
  }

  std::filesystem::path work;
  try {
    work = platform::WorkFolder::make("vellumbright-effects-");
    struct Removal {
      const std::filesystem::path& folder;
      ~Removal() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
      }
    } removal{work};
    const std::filesystem::path stem =
        effects(video, work, NativeVocalSeparation::locate(platform::UserDefaults::standard()), stop);
    // Written beside the render under a temporary name and moved into place, so a copy cut off
    // half-way is never taken for the cache later.
    platform::writeFileAtomically(cached, readWhole(stem));
    return VoiceFree::success(cached);
  } catch (const platform::TaskCancelled&) {
    return VoiceFree::failed("removing its music was stopped.");
  } catch (const std::exception& failure) {
    return VoiceFree::failed("removing music from its renderer audio failed (" + std::string(failure.what()) + ").");
  }
}

const std::string& NativeMusicRemoval::script() {
  static const std::string text = R"PY(import sys
import wave

import numpy as np
import torch
from demucs.apply import apply_model
from demucs.states import load_model


def read(path):
    with wave.open(path, "rb") as source:
        rate = source.getframerate()
        channels = source.getnchannels()
        width = source.getsampwidth()
        frames = source.readframes(source.getnframes())
    if width != 2:
        raise SystemExit("The separation input must be 16-bit PCM.")
    samples = np.frombuffer(frames, dtype="<i2").astype(np.float32) / 32768.0
    samples = samples.reshape(-1, channels).T
    if channels == 1:
        samples = np.concatenate([samples, samples], axis=0)
    return rate, np.ascontiguousarray(samples[:2])


def write(path, rate, stem):
    data = np.clip(np.asarray(stem).T, -1.0, 1.0)
    data = (data * 32767.0).astype("<i2")
    with wave.open(path, "wb") as target:
        target.setnchannels(2)
        target.setsampwidth(2)
        target.setframerate(rate)
        target.writeframes(data.tobytes())


def model_classes():
    classes = []
    for module, name in (("demucs.htdemucs", "HTDemucs"), ("demucs.hdemucs", "HDemucs"), ("demucs.demucs", "Demucs")):
        try:
            classes.append(getattr(__import__(module, fromlist=[name]), name))
        except (ImportError, AttributeError):
            pass
    return classes


def main():
    checkpoint, source, effects_path, music_path = sys.argv[1:5]
    rate, samples = read(source)
    if not hasattr(torch.serialization, "add_safe_globals"):
        raise SystemExit("PyTorch 2.4 or newer is needed to load the music-separation model safely.")
    # The checkpoint is a pickle: nothing but tensors, plain values and the Demucs model classes
    # may come out of it, so a replaced file can't run code.
    torch.serialization.add_safe_globals(model_classes())
    package = torch.load(checkpoint, map_location="cpu", weights_only=True)
    model = load_model(package)
    model.to("cpu")
    model.eval()
    mix = torch.from_numpy(samples)[None]
    with torch.no_grad():
        out = apply_model(model, mix, shifts=1, overlap=0.8, progress=False)[0]
    # The checkpoint's sources are music, effect and dialog, in that order.
    write(effects_path, rate, out[1].cpu().numpy())
    write(music_path, rate, out[0].cpu().numpy())
    print("ok")


if __name__ == "__main__":
    main()
)PY";
  return text;
}

}  // namespace vb
