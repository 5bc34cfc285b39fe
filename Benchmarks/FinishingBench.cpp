// The finishing encode of a take (a 4-second 1280×720 render held to 5 seconds, with the take's
// spoken audio; and the same with a background beneath) against the ffmpeg program running the
// same filter graph with the same encoder settings on the same inputs. Each side runs as a child
// process, ours through this program started again with "--finish-take", so wall time and peak
// memory come alike from wait4. After every iteration both results must last 5 s (±1/600 s) and
// hold the same number of frames. Ours should stay within 1.5× the program's wall time and at or
// below its peak memory.
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "Platform/Media.hpp"
#include "Platform/Media/EncoderSettings.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderFinishing.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace settings = vb::platform::EncoderSettings;

constexpr double takeSeconds = 5.0;

struct Run {
  double seconds = 0;
  long peakKilobytes = 0;
};

Run run(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("could not start " + arguments.front());
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(arguments.front() + " failed");
  }
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), usage.ru_maxrss};
}

struct Workspace {
  fs::path folder;
  fs::path raw;
  fs::path take;
  fs::path bed;
  Workspace() {
    std::string pattern = (fs::temp_directory_path() / "vb-finishing-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    folder = pattern;
    raw = folder / "render-raw.mp4";
    take = folder / "take.wav";
    bed = folder / "bed.wav";
    run({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=24:duration=4",
         "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", raw.string()});
    run({"/usr/bin/espeak-ng", "-w", take.string(), "The rider came over the hill at dawn, and the valley woke."});
    run({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=620:sample_rate=48000:duration=6",
         "-ac", "2", bed.string()});
  }
  ~Workspace() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

Workspace& workspace() {
  static Workspace made;
  return made;
}

std::string seconds(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.6f", value);
  return text;
}

// The graph the finishing encode builds, written for the ffmpeg program: input 0 the render,
// 1 the (mono) take, 2 the (stereo) background.
std::string cliGraph(bool background) {
  const std::string sound = "aresample=" + std::to_string(settings::audioSampleRate) +
                            ",aformat=sample_fmts=fltp:channel_layouts=stereo,atrim=end=" + seconds(takeSeconds);
  const std::string format = "aformat=sample_fmts=fltp:sample_rates=" + std::to_string(settings::audioSampleRate) +
                             ":channel_layouts=stereo";
  std::string graph = "[0:v]trim=end=4.000000,tpad=stop_mode=clone:stop_duration=" + seconds(takeSeconds + 2.0 / 24) +
                      ",trim=end=" + seconds(takeSeconds) + ",format=pix_fmts=" + settings::pixelFormat + "[video];" +
                      "[1:a]pan=stereo|c0=c0|c1=c0," + sound + "[level1]";
  if (background) {
    graph += ";[2:a]" + sound + ",volume=0.600000[level2];[level1][level2]amix=inputs=2:normalize=0:duration=longest," +
             format + "[sound]";
  } else {
    graph += ";[level1]" + format + "[sound]";
  }
  return graph;
}

Run cli(const Workspace& space, bool background, const fs::path& output) {
  std::vector<std::string> arguments = {"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y", "-i", space.raw.string(),
                                        "-i", space.take.string()};
  if (background) arguments.insert(arguments.end(), {"-i", space.bed.string()});
  arguments.insert(arguments.end(), {"-filter_complex", cliGraph(background), "-map", "[video]", "-map", "[sound]",
                                     "-c:v", settings::videoEncoder, "-preset", settings::x264Preset, "-crf",
                                     std::to_string(settings::x264Crf), "-pix_fmt", settings::pixelFormat, "-c:a", "aac",
                                     "-b:a", std::to_string(settings::aacBitRate), output.string()});
  return run(arguments);
}

Run ours(const Workspace& space, bool background, const fs::path& output) {
  std::vector<std::string> arguments = {fs::read_symlink("/proc/self/exe").string(), "--finish-take", space.raw.string(),
                                        space.take.string(), seconds(takeSeconds), output.string()};
  if (background) arguments.push_back(space.bed.string());
  return run(arguments);
}

long frameCount(const fs::path& video) {
  const fs::path report = video.string() + ".frames";
  run({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0", "-count_packets", "-show_entries",
       "stream=nb_read_packets", "-of", "csv=p=0", "-o", report.string(), video.string()});
  std::ifstream in(report);
  long frames = -1;
  in >> frames;
  return frames;
}

void FinishTake(benchmark::State& state) {
  const bool background = state.range(0) != 0;
  Workspace& space = workspace();
  const fs::path ourOutput = space.folder / "ours.mp4";
  const fs::path cliOutput = space.folder / "cli.mp4";
  std::vector<double> ratios;
  long ourPeak = 0;
  long cliPeak = 0;
  double ourTotal = 0;
  double cliTotal = 0;
  for (auto _ : state) {
    const Run mine = ours(space, background, ourOutput);
    const Run theirs = cli(space, background, cliOutput);
    state.SetIterationTime(mine.seconds);
    ourTotal += mine.seconds;
    cliTotal += theirs.seconds;
    ratios.push_back(mine.seconds / theirs.seconds);
    ourPeak = std::max(ourPeak, mine.peakKilobytes);
    cliPeak = std::max(cliPeak, theirs.peakKilobytes);
    const double ourLength = vb::platform::Media::duration(ourOutput).value_or(0);
    const double cliLength = vb::platform::Media::duration(cliOutput).value_or(0);
    const long ourFrames = frameCount(ourOutput);
    const long cliFrames = frameCount(cliOutput);
    if (std::fabs(ourLength - takeSeconds) > 1.0 / 600 || std::fabs(cliLength - ourLength) > 1.0 / 600 ||
        ourFrames != cliFrames || ourFrames <= 0) {
      state.SkipWithError(("results differ: " + std::to_string(ourLength) + " s, " + std::to_string(ourFrames) +
                           " frames against " + std::to_string(cliLength) + " s, " + std::to_string(cliFrames) + " frames")
                              .c_str());
      return;
    }
  }
  std::sort(ratios.begin(), ratios.end());
  const double medianRatio = ratios.empty() ? 0 : ratios[ratios.size() / 2];
  const double iterations = static_cast<double>(std::max<std::size_t>(1, ratios.size()));
  state.counters["ours_s"] = ourTotal / iterations;
  state.counters["ffmpeg_s"] = cliTotal / iterations;
  state.counters["wall_ratio"] = medianRatio;
  state.counters["ours_peak_kB"] = static_cast<double>(ourPeak);
  state.counters["ffmpeg_peak_kB"] = static_cast<double>(cliPeak);
  if (medianRatio > 1.5) state.SkipWithError("the finishing encode took more than 1.5x the ffmpeg program's time");
  else if (ourPeak > cliPeak) state.SkipWithError("the finishing encode used more memory than the ffmpeg program");
}
BENCHMARK(FinishTake)->Arg(0)->Arg(1)->ArgNames({"background"})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// The child side: one finishing encode, as render completion runs it.
int finishTake(int argc, char** argv) {
  if (argc < 6) return 2;
  std::optional<fs::path> background;
  if (argc > 6) background = fs::path(argv[6]);
  try {
    vb::NativeRenderFinishing::encode(argv[2], argv[3], std::stod(argv[4]), background, argv[5], true);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "%s\n", failure.what());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--finish-take") return finishTake(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
