// The video export's join: 20 clips of 5 s (landscape, portrait and 4:3 renders, one stored
// sideways with a rotation tag; some trimmed, some held past their last picture; each with its
// own sound) made into one 24 fps film, against the ffmpeg program doing the same join (each
// clip trimmed, held, turned upright, fitted on black, concatenated with its sound) with the same
// encoder settings. Each side runs as a child process, ours through this program started again
// with "--join", so wall time and peak memory come alike from wait4. After every iteration both
// films must hold the same number of frames and last as long. Ours should stay within 1.5× the
// program's wall time and at or below its peak memory; and because clips are read one at a
// time, its peak memory should stay flat (±10%) from 20 clips to 100.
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
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "Platform/Media.hpp"
#include "Platform/Media/EncoderSettings.hpp"
#include "VellumbrightCore/Finishing/NativeVideoExporter.hpp"
#include "VellumbrightCore/Finishing/VideoExportRecords.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace settings = vb::platform::EncoderSettings;

constexpr double clipSeconds = 5.0;
constexpr int frameRate = 24;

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

std::string seconds(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.6f", value);
  return text;
}

// A render of `size` lasting `length` seconds at 24 fps with a tone of `hz` as its stereo sound.
void render(const fs::path& file, const std::string& size, double length, int hz, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> arguments = {
      "/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
      "testsrc2=size=" + size + ":rate=24:duration=" + seconds(length), "-f", "lavfi", "-i",
      "sine=frequency=" + std::to_string(hz) + ":sample_rate=48000:duration=" + seconds(length), "-ac", "2",
      "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "192k"};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  arguments.push_back(file.string());
  run(arguments);
}

struct Workspace {
  fs::path folder;
  fs::path wide;
  fs::path tall;
  fs::path classic;
  fs::path turned;
  Workspace() {
    std::string pattern = (fs::temp_directory_path() / "vb-export-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    folder = pattern;
    wide = folder / "wide.mp4";
    tall = folder / "tall.mp4";
    classic = folder / "classic.mp4";
    turned = folder / "turned.mp4";
    render(wide, "1280x720", 5, 440);
    render(tall, "720x1280", 4, 550);  // held a second past its last picture
    render(classic, "960x720", 5, 660);
    render(turned, "1280x720", 5, 330, {"-metadata:s:v:0", "rotate=90"});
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

// `count` clips of 5 s cycling through the renders, one in twenty the sideways one.
std::vector<vb::NativeExportClip> clips(const Workspace& space, int count) {
  std::vector<vb::NativeExportClip> list;
  for (int i = 0; i < count; ++i) {
    vb::NativeExportClip clip;
    clip.chapter = "Bench";
    clip.number = i + 1;
    clip.duration = clipSeconds;
    if (i % 20 == 7) {
      clip.video = space.turned.string();
    } else if (i % 3 == 0) {
      clip.video = space.wide.string();
      clip.trimStart = 0.5;  // trimmed, and held for its last half second
    } else if (i % 3 == 1) {
      clip.video = space.tall.string();
    } else {
      clip.video = space.classic.string();
      clip.trimStart = 1.0;
    }
    list.push_back(clip);
  }
  return list;
}

// The same join written for the ffmpeg program, one input per clip; the program turns each
// input upright from its rotation tag itself.
Run cli(const std::vector<vb::NativeExportClip>& list, const fs::path& output) {
  std::vector<std::string> arguments = {"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y"};
  std::string graph;
  std::string joined;
  const std::string frames = std::to_string(static_cast<int>(clipSeconds * frameRate));
  for (std::size_t i = 0; i < list.size(); ++i) {
    arguments.insert(arguments.end(), {"-i", list[i].video});
    const std::string n = std::to_string(i);
    graph += "[" + n + ":v]trim=start=" + seconds(list[i].trimStart) + ",setpts=PTS-STARTPTS,fps=" +
             std::to_string(frameRate) + ",tpad=stop_mode=clone:stop_duration=" + seconds(clipSeconds) +
             ",trim=end_frame=" + frames +
             ",scale=1280:720:force_original_aspect_ratio=decrease:force_divisible_by=2,pad=1280:720:(ow-iw)/2:(oh-ih)/"
             "2:color=black,setsar=1,format=" +
             settings::pixelFormat + "[v" + n + "];";
    graph += "[" + n + ":a]atrim=start=" + seconds(list[i].trimStart) + ",asetpts=PTS-STARTPTS,aresample=" +
             std::to_string(settings::audioSampleRate) +
             ",aformat=sample_fmts=fltp:channel_layouts=stereo,apad=whole_dur=" + seconds(clipSeconds) +
             ",atrim=end=" + seconds(clipSeconds) + "[a" + n + "];";
    joined += "[v" + n + "][a" + n + "]";
  }
  graph += joined + "concat=n=" + std::to_string(list.size()) + ":v=1:a=1[video][sound]";
  arguments.insert(arguments.end(),
                   {"-filter_complex", graph, "-map", "[video]", "-map", "[sound]", "-r", std::to_string(frameRate),
                    "-c:v", settings::videoEncoder, "-preset", settings::x264Preset, "-crf",
                    std::to_string(settings::x264Crf), "-pix_fmt", settings::pixelFormat, "-c:a", "aac", "-b:a",
                    std::to_string(settings::aacBitRate), "-movflags", "+faststart", "-metadata", "title=Bench",
                    output.string()});
  return run(arguments);
}

// Ours in a child: the clip list goes in a file, the film comes out in `work`.
Run ours(const std::vector<vb::NativeExportClip>& list, const fs::path& work) {
  std::error_code ignored;
  fs::remove_all(work, ignored);
  fs::create_directories(work);
  const fs::path listFile = work.string() + ".json";
  std::ofstream(listFile) << vb::encodeClips(list);
  return run({fs::read_symlink("/proc/self/exe").string(), "--join", work.string(), listFile.string()});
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

// Empty when the film holds the frames of `count` clips and lasts as long as `other`.
std::string check(const fs::path& film, int count, const fs::path& other) {
  const long expected = static_cast<long>(count * clipSeconds * frameRate);
  const long frames = frameCount(film);
  const long otherFrames = frameCount(other);
  const double length = vb::platform::Media::duration(film).value_or(0);
  const double otherLength = vb::platform::Media::duration(other).value_or(0);
  if (frames == expected && otherFrames == expected && std::fabs(length - otherLength) <= 1.0 / frameRate) return {};
  return "results differ: " + std::to_string(length) + " s, " + std::to_string(frames) + " frames against " +
         std::to_string(otherLength) + " s, " + std::to_string(otherFrames) + " frames (" + std::to_string(expected) +
         " expected)";
}

void ExportJoin(benchmark::State& state) {
  Workspace& space = workspace();
  const std::vector<vb::NativeExportClip> list = clips(space, 20);
  const fs::path work = space.folder / "work";
  const fs::path cliOutput = space.folder / "cli.mp4";
  std::vector<double> ratios;
  long ourPeak = 0;
  long cliPeak = 0;
  double ourTotal = 0;
  double cliTotal = 0;
  for (auto _ : state) {
    const Run mine = ours(list, work);
    const Run theirs = cli(list, cliOutput);
    state.SetIterationTime(mine.seconds);
    ourTotal += mine.seconds;
    cliTotal += theirs.seconds;
    ratios.push_back(mine.seconds / theirs.seconds);
    ourPeak = std::max(ourPeak, mine.peakKilobytes);
    cliPeak = std::max(cliPeak, theirs.peakKilobytes);
    if (const std::string differs = check(work / "joined.mp4", 20, cliOutput); !differs.empty()) {
      state.SkipWithError(differs.c_str());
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
  if (medianRatio > 1.5) state.SkipWithError("the join took more than 1.5x the ffmpeg program's time");
  else if (ourPeak > cliPeak) state.SkipWithError("the join used more memory than the ffmpeg program");
}
BENCHMARK(ExportJoin)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// Our peak memory for 20 clips and for 100: it should not grow with the number of clips.
void ExportJoinMemory(benchmark::State& state) {
  Workspace& space = workspace();
  const fs::path small = space.folder / "work-20";
  const fs::path large = space.folder / "work-100";
  long peak20 = 0;
  long peak100 = 0;
  for (auto _ : state) {
    const Run twenty = ours(clips(space, 20), small);
    const Run hundred = ours(clips(space, 100), large);
    state.SetIterationTime(hundred.seconds);
    peak20 = std::max(peak20, twenty.peakKilobytes);
    peak100 = std::max(peak100, hundred.peakKilobytes);
    const long frames = frameCount(large / "joined.mp4");
    if (frames != static_cast<long>(100 * clipSeconds * frameRate)) {
      state.SkipWithError(("100 clips gave " + std::to_string(frames) + " frames").c_str());
      return;
    }
  }
  const double growth = peak20 > 0 ? static_cast<double>(peak100) / static_cast<double>(peak20) : 0;
  state.counters["peak_20_clips_kB"] = static_cast<double>(peak20);
  state.counters["peak_100_clips_kB"] = static_cast<double>(peak100);
  state.counters["peak_growth"] = growth;
  if (growth > 1.1 || growth < 0.9) state.SkipWithError("peak memory changed by more than 10% from 20 clips to 100");
}
BENCHMARK(ExportJoinMemory)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// The child side: one join, as an export runs it, with the clips' own sound.
int join(int argc, char** argv) {
  if (argc < 4) return 2;
  try {
    std::ifstream in(argv[3]);
    std::stringstream text;
    text << in.rdbuf();
    vb::NativeVideoExporter exporter;
    exporter.clips = vb::decodeClips(text.str());
    exporter.aspect = "16:9";
    exporter.audioSource = "video";
    exporter.equalize = false;
    exporter.title = "Bench";
    exporter.work = argv[2];
    exporter.run({});
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "%s\n", failure.what());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--join") return join(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
