// The one queue request of a fal render carries its media inside its JSON body. Building it for
// a 30 MiB picture and a 50 MiB stage video (read, Base64, JSON text) should stay within 3× of
// `base64 -w0` of the same two files, and its peak memory within 3× of the Base64 text.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "VellumbrightCore/CloudProviders/NativeFal.hpp"
#include "VellumbrightCore/Library/JsonText.hpp"
#include "VellumbrightCore/ProviderAdapters/FalAdapter.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
constexpr std::size_t mebibyte = 1'048'576;

struct Workspace {
  fs::path root;
  fs::path picture;
  fs::path video;
  Workspace() {
    std::string pattern = (fs::temp_directory_path() / "vb-fal-body-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    root = pattern;
    picture = root / "key.png";
    video = root / "stage.mp4";
    write(picture, 30 * mebibyte, 1);
    write(video, 50 * mebibyte, 2);
  }
  ~Workspace() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  // Random bytes: media files compress badly, and so should these.
  static void write(const fs::path& file, std::size_t size, unsigned seed) {
    std::mt19937_64 random(seed);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
      const auto word = random();
      for (int b = 0; b < 8; ++b) bytes[i + b] = static_cast<char>(word >> (8 * b));
    }
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
};

Workspace& workspace() {
  static Workspace made;
  return made;
}

// `base64 -w0 file`, its text thrown away.
void base64(const fs::path& file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> arguments = {"base64", "-w0", file.string()};
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int started = posix_spawnp(&pid, "base64", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (started != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("base64 failed");
}

double peakMB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_Base64OfBothFiles(benchmark::State& state) {
  workspace();  // made before the clock starts
  for (auto _ : state) {
    base64(workspace().picture);
    base64(workspace().video);
  }
}

// What a fal submission does with the take's media: each file to a data address, the two into
// the request body, the body into its JSON text.
void BM_FalBody(benchmark::State& state) {
  workspace();
  const nlohmann::json plan = {{"provider", "fal"},
                               {"model", "fal/seedance-2.0"},
                               {"prompt", "A lighthouse at dawn."},
                               {"duration", 5.0},
                               {"billedSeconds", 5},
                               {"resolution", "720p"},
                               {"keyframe", {{"file", "key.png"}, {"kind", "keyframe"}}},
                               {"video", workspace().video.string()}};
  std::size_t base64Bytes = 0;
  for (auto _ : state) {
    std::string text;
    {
      vb::NativeFal::Media media;
      media.keyframe = vb::inlineMedia(workspace().picture, "key.png", 30);
      media.video = vb::inlineMedia(workspace().video, "stage.mp4", 50);
      base64Bytes = media.keyframe->size() + media.video->size();
      const vb::NativeFal::Submission submission = vb::NativeFal::submission(plan, std::move(media));
      text = vb::compactJson(submission.body);  // as the request's POST body is made
    }
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["base64MB"] = static_cast<double>(base64Bytes) / static_cast<double>(mebibyte);
  state.counters["peakRSSMB"] = peakMB();
}

}  // namespace

// The body first, so the process's peak memory is its own.
BENCHMARK(BM_FalBody)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Base64OfBothFiles)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
