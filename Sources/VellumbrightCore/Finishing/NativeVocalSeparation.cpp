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
#include "Platform/Crypto.hpp"
#include "Platform/Http.hpp"
#include "Platform/Media.hpp"
#include "Platform/Text.hpp"
#include "Platform/Url.hpp"
#include "Platform/UserDefaults.hpp"
#include "Platform/Wait.hpp"
#include "VellumbrightCore/Audio/NativeChapterAudio.hpp"
#include "VellumbrightCore/Audio/NativeMusicRemoval.hpp"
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

std::vector<std::pair<std::string, std::string>> demucsEnvironment(const NativeDemucs& demucs) {
  return {{"TORCH_HOME", demucs.torchHome.string()},
          {"HF_HOME", demucs.huggingFaceHome.string()},
          {"PYTHONUNBUFFERED", "1"}};
}

constexpr const char* kInstallFailed = "Demucs installation failed: ";

[[noreturn]] void installFailed(const std::string& reason) { throw NativeFailure(kInstallFailed + reason); }

// One program step of the installation: its failure is told behind the installation's prefix.
void installStep(const NativeProcess::Runner& runner, NativeProcess::Call call, std::stop_token stop) {
  try {
    runner(call, stop);
  } catch (const platform::TaskCancelled&) {
    throw;
  } catch (const std::exception& failure) {
    installFailed(failure.what());
  }
}

std::optional<std::string> readSmallFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(128, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

// Whether the model file is there with the SHA-256 recorded at its download.
bool checkpointMatches(const std::filesystem::path& file) {
  std::optional<std::string> recorded = readSmallFile(file.string() + ".sha256");
  if (!recorded) return false;
  while (!recorded->empty() && (recorded->back() == '\n' || recorded->back() == '\r')) recorded->pop_back();
  try {
    return platform::Crypto::sha256FileHex(file) == *recorded;
  } catch (const std::exception&) {
    return false;
  }
}

// Fetches the model file and records its SHA-256 beside it. Any earlier file and record go
// first, so a failed download never leaves a file that looks checked.
void fetchCheckpoint(const NativeDemucsSetup& setup, std::stop_token stop) {
  const std::filesystem::path file = NativeVocalSeparation::checkpoint();
  const std::filesystem::path record = file.string() + ".sha256";
  std::error_code ignored;
  std::filesystem::remove(record, ignored);
  std::filesystem::remove(file, ignored);

  const auto address = platform::Url::parse(setup.modelURL);
  if (!address || address->scheme() != "https") installFailed("The Demucs model can only be downloaded over https.");

  platform::HttpRequest request;
  request.url = setup.modelURL;
  request.timeout = 0;
  request.connectTimeout = setup.connectTimeout;
  request.idleTimeout = setup.stallSeconds;
  request.idleBytesPerSecond = setup.stallBytesPerSecond;
  request.trustedCAFile = setup.caBundle;
  request.httpsOnly = true;
  request.downloadTo = file;
  platform::HttpResponse response;
  try {
    response = platform::Http::send(request, stop);
  } catch (const platform::HttpTransportError& failure) {
    if (failure.cancelled) throw platform::TaskCancelled();
    if (failure.partial) installFailed("The Demucs model download was incomplete. Try again.");
    installFailed("The Demucs model download failed: " + (failure.detail.empty() ? failure.message : failure.detail));
  }
  if (response.status != 200) {
    installFailed("The Demucs model could not be downloaded (HTTP " + std::to_string(response.status) + ").");
  }
  try {
    const std::string digest = platform::Crypto::sha256FileHex(file);
    platform::writeFileAtomically(record, digest + "\n");
  } catch (const std::exception& failure) {
    std::filesystem::remove(file, ignored);
    installFailed(failure.what());
  }
}

// The launcher text, started by the shell with the environment's own interpreter.
std::string launcherText() {
  std::string text(NativeVocalSeparation::launcherTemplate());
  const std::string placeholder = "@CHECKPOINT_NAME@";
  const std::size_t at = text.find(placeholder);
  if (at != std::string::npos) text.replace(at, placeholder.size(), NativeDemucsSetup::checkpointName);
  return text;
}

}  // namespace

NativeDemucsSetup NativeDemucsSetup::settings(platform::UserDefaults& defaults) {
  NativeDemucsSetup setup;
  const NativeMusicRemoval::Download download = NativeMusicRemoval::Download::settings(defaults);
  setup.caBundle = download.caBundle;
  setup.connectTimeout = download.connectTimeout;
  setup.stallSeconds = download.stallSeconds;
  setup.stallBytesPerSecond = download.stallBytesPerSecond;
  try {
    if (auto python = defaults.string(pythonKey); python && !python->empty()) setup.python = expandHome(*python);
    if (auto url = defaults.string(modelURLKey); url && !url->empty()) setup.modelURL = *url;
  } catch (const std::exception&) {
    // Unreadable preferences keep the system's Python and the published address.
  }
  return setup;
}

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

std::filesystem::path NativeVocalSeparation::checkpoint() {
  return toolsRoot() / "torch/hub/checkpoints" / NativeDemucsSetup::checkpointName;
}

std::string NativeVocalSeparation::check(const NativeDemucs& demucs, std::stop_token stop,
                                         const NativeProcess::Runner& runner) {
  NativeProcess::Call call;
  call.program = demucs.executable;
  call.arguments = {"--help"};
  call.timeout = checkTimeout;
  call.environment = demucsEnvironment(demucs);
  const std::string output = platform::Text::wellFormed(orDefault(runner)(call, stop));
  if (output.find("two-stems") == std::string::npos) throw NativeFailure("This executable does not look like Demucs.");
  return "Demucs is ready";
}

NativeDemucs NativeVocalSeparation::install(const InstallProgress& progress, std::stop_token stop,
                                            const NativeProcess::Runner& runner,
                                            const std::optional<NativeDemucsSetup>& given) {
  const NativeDemucsSetup setup = given ? *given : NativeDemucsSetup::settings(platform::UserDefaults::standard());
  const NativeProcess::Runner run = orDefault(runner);
  auto report = [&](const std::string& line) {
    if (progress) progress(line);
  };
  const std::filesystem::path tools = createFolder(toolsRoot());
  const std::filesystem::path environment = tools / "demucs";
  if (!isExecutableFile(setup.python)) {
    installFailed("Python 3 is required. Install the python3 and python3-venv packages, then try again.");
  }

  report("Creating a Python environment…");
  NativeProcess::Call venv;
  venv.program = setup.python;
  venv.arguments = {"-m", "venv", environment.string()};
  venv.timeout = venvTimeout;
  installStep(run, venv, stop);

  report("Installing Demucs and PyTorch (several GB, this can take a while)…");
  const std::filesystem::path constraintsFile = tools / "demucs-constraints.txt";
  try {
    platform::writeFileAtomically(constraintsFile, constraints());
  } catch (const std::exception& failure) {
    installFailed(failure.what());
  }
  NativeProcess::Call upgrade;
  upgrade.program = environment / "bin/pip";
  upgrade.arguments = {"install", "--upgrade", "pip"};
  upgrade.timeout = pipUpgradeTimeout;
  installStep(run, upgrade, stop);
  NativeProcess::Call packages;
  packages.program = environment / "bin/pip";
  packages.arguments = {"install", "-c", constraintsFile.string(), "demucs", "numpy"};
  packages.timeout = packagesTimeout;
  installStep(run, packages, stop);

  const std::filesystem::path executable = installedExecutable();
  if (!isExecutableFile(executable)) throw NativeFailure("Demucs installed, but its executable was not found.");
  // In place before the model is fetched, so pip's own program, which would unpickle an
  // unchecked download, never stays behind a failed step.
  try {
    platform::writeFileAtomically(executable, launcherText(), 0755);
  } catch (const std::exception& failure) {
    installFailed(failure.what());
  }

  if (!checkpointMatches(checkpoint())) {
    report("Downloading the Demucs model…");
    createFolder(checkpoint().parent_path());
    fetchCheckpoint(setup, stop);
  }

  const NativeDemucs installed{executable, "Installed by Vellumbright", tools / "torch", tools / "huggingface"};
  report("Checking Demucs…");
  check(installed, stop, run);
  return installed;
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
  call.environment = demucsEnvironment(demucs);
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
