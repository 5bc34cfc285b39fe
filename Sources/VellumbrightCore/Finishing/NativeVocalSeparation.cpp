#include "VellumbrightCore/Finishing/NativeVocalSeparation.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "Platform/AppFolders.hpp"
#include "Platform/AtomicFile.hpp"
#include "Platform/Media.hpp"
#include "Platform/Text.hpp"
#include "Platform/UserDefaults.hpp"
#include "Platform/Wait.hpp"
#include "VellumbrightCore/Audio/NativeChapterAudio.hpp"
#include "VellumbrightCore/Finishing/NativeVideoExporter.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"
#include "VellumbrightCore/RenderQueue/NativeConcurrencyGate.hpp"

namespace vb {

namespace {

constexpr int kRate = 44100;
constexpr const char* kNoStem = "Vocal removal returned no music/effects stem. Rendered audio was not mixed.";

std::filesystem::path expandHome(const std::string& text) {
  if (text == "~") return platform::AppFolders::home();
  if (text.rfind("~/", 0) == 0) return platform::AppFolders::home() / text.substr(2);
  return text;
}

bool isExecutableFile(const std::filesystem::path& path) {
  struct stat info {};
  return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

std::filesystem::path createFolder(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) throw NativeFailure("Couldn't create the folder " + folder.string() + ": " + error.message() + ".");
  return folder;
}

// The file's size when it can be read and is more than a bare 44-byte WAV header.
bool holdsSound(const std::filesystem::path& file) {
  std::error_code error;
  const auto size = std::filesystem::file_size(file, error);
  return !error && size > 44;
}

NativeProcess::Runner orDefault(const NativeProcess::Runner& runner) {
  if (runner) return runner;
  return [](const NativeProcess::Call& call, std::stop_token stop) { return NativeProcess::run(call, stop); };
}

}  // namespace

NativeDemucsPlaces NativeDemucsPlaces::standard() {
  NativeDemucsPlaces places;
  if (const char* value = std::getenv("DEMUCS_PATH")) places.demucsPath = value;
  places.toolsRoot = NativeVocalSeparation::toolsRoot();
  places.commandLine = {"/usr/local/bin/demucs", platform::AppFolders::home() / ".local/bin/demucs"};
  return places;
}

std::filesystem::path NativeVocalSeparation::toolsRoot() {
  return platform::AppFolders::applicationSupport() / "Tools";
}

std::filesystem::path NativeVocalSeparation::installedExecutable() { return toolsRoot() / "demucs/bin/demucs"; }

std::optional<std::filesystem::path> NativeVocalSeparation::developmentTools(const std::filesystem::path& resources) {
  std::ifstream file(resources / "ComfyBridge/BRIDGE_VERSION", std::ios::binary);
  if (!file) return std::nullopt;
  std::stringstream contents;
  contents << file.rdbuf();
  const std::string text = contents.str();
  if (!platform::Text::isValidUTF8(text)) return std::nullopt;
  constexpr std::string_view prefix = "vellumbright=";
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    if (line.substr(0, prefix.size()) == prefix) {
      return std::filesystem::path(std::string(line.substr(prefix.size()))) / "data/tools";
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<NativeDemucs> NativeVocalSeparation::locate(platform::UserDefaults& defaults,
                                                          const NativeDemucsPlaces& places) {
  std::vector<std::pair<std::filesystem::path, std::string>> candidates;
  if (places.demucsPath && !places.demucsPath->empty()) candidates.emplace_back(expandHome(*places.demucsPath), "DEMUCS_PATH");
  std::optional<std::string> chosen;
  try {
    chosen = defaults.string(pathKey);
  } catch (const std::exception&) {
    // An unreadable preferences file chooses nothing.
  }
  if (chosen && !chosen->empty()) candidates.emplace_back(expandHome(*chosen), "Chosen in Settings");
  candidates.emplace_back(places.toolsRoot / "demucs/bin/demucs", "Installed by Vellumbright");
  if (places.developmentTools) {
    std::error_code error;
    if (std::filesystem::is_directory(*places.developmentTools, error))
      candidates.emplace_back(*places.developmentTools / "demucs/bin/demucs", "Web app tools in this checkout");
  }
  for (const auto& program : places.commandLine) candidates.emplace_back(program, "Command line");

  for (const auto& [program, origin] : candidates) {
    if (!isExecutableFile(program)) continue;
    return NativeDemucs{program, origin, places.toolsRoot / "torch", places.toolsRoot / "huggingface"};
  }
  return std::nullopt;
}

NativeConcurrencyGate& NativeVocalSeparation::separations() {
  static NativeConcurrencyGate gate(1);
  return gate;
}

void NativeVocalSeparation::writeWAV(const std::filesystem::path& source, const std::filesystem::path& destination,
                                     std::stop_token stop) {
  std::optional<double> duration;
  try {
    duration = platform::Media::duration(source);
  } catch (const std::runtime_error& failure) {
    throw NativeFailure(failure.what());
  }
  // A buffer of frames is counted in 32 bits; a WAV file's data must fit its 32-bit size too.
  constexpr double kMostFrames = 4294967295.0 / 4.0;
  if (!duration || !std::isfinite(*duration) || *duration < 0 || *duration * kRate > kMostFrames) {
    throw NativeFailure("The rendered video's length can't be read.");
  }
  const auto frames = std::max<std::int64_t>(1, static_cast<std::int64_t>(*duration * kRate));
  const std::vector<float> samples = NativeVideoExporter::decode(source, 0, frames, kRate, stop);
  if (samples.empty()) throw NativeFailure("The rendered video has no audio to separate.");

  std::string data(samples.size() * 2, '\0');
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const float clipped = std::clamp(samples[i], -1.0f, 1.0f);
    const auto value = static_cast<std::int16_t>(std::lrint(clipped * 32767.0f));
    data[2 * i] = static_cast<char>(value & 0xff);
    data[2 * i + 1] = static_cast<char>((value >> 8) & 0xff);
  }
  try {
    platform::PendingFile file(destination);
    file.append(NativeChapterAudio::wavHeader(static_cast<std::int64_t>(data.size()), kRate, 2));
    file.append(data);
    // Scratch for one separation, made again from the render when lost.
    file.commit(false);
  } catch (const std::runtime_error& failure) {
    throw NativeFailure(failure.what());
  }
}

std::filesystem::path NativeVocalSeparation::run(const std::filesystem::path& input, const std::filesystem::path& work,
                                                 const NativeDemucs& demucs, std::stop_token stop,
                                                 const NativeProcess::Runner& runner) {
  createFolder(work);
  createFolder(demucs.torchHome);
  createFolder(demucs.huggingFaceHome);
  const std::filesystem::path wav = work / "render-audio.wav";
  writeWAV(input, wav, stop);

  NativeProcess::Call call;
  call.program = demucs.executable;
  call.arguments = {"--two-stems=vocals", "-n", "htdemucs", "--device", "cpu", "-o", work.string(), wav.string()};
  call.timeout = separationTimeout;
  call.environment = {{"TORCH_HOME", demucs.torchHome.string()},
                      {"HF_HOME", demucs.huggingFaceHome.string()},
                      {"PYTHONUNBUFFERED", "1"}};
  try {
    orDefault(runner)(call, stop);
  } catch (const platform::TaskCancelled&) {
    throw;
  } catch (const std::exception& failure) {
    throw NativeFailure(std::string("Vocal removal failed: ") + failure.what());
  }
  const std::filesystem::path stem = work / "htdemucs/render-audio/no_vocals.wav";
  if (!holdsSound(stem)) throw NativeFailure(kNoStem);
  return stem;
}

std::filesystem::path NativeVocalSeparation::separate(const std::filesystem::path& input,
                                                      const std::filesystem::path& work,
                                                      const std::optional<NativeDemucs>& demucs, std::stop_token stop,
                                                      const NativeProcess::Runner& runner) {
  if (!demucs) throw NativeFailure("Vocal removal needs Demucs. Install it in Settings → Vocal Removal.");
  return separations().run([&] { return run(input, work, *demucs, stop, runner); }, stop);
}

NativeVocalSeparation::Stems NativeVocalSeparation::stems(const std::filesystem::path& input,
                                                          const std::filesystem::path& work,
                                                          const std::optional<NativeDemucs>& demucs,
                                                          std::stop_token stop, const NativeProcess::Runner& runner) {
  if (!demucs) throw NativeFailure("Reducing music needs Demucs. Install it in Settings → Vocal Removal.");
  const std::filesystem::path music = separations().run([&] { return run(input, work, *demucs, stop, runner); }, stop);
  return Stems{music.parent_path() / "vocals.wav", music};
}

}  // namespace vb
