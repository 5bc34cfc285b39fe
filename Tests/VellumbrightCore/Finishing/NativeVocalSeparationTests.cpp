#include "VellumbrightCore/Finishing/NativeVocalSeparation.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "Platform/UserDefaults.hpp"
#include "Platform/Wait.hpp"
#include "TestSupport/DemucsStandIn.hpp"
#include "TestSupport/FailureMessage.hpp"
#include "TestSupport/FloatWave.hpp"
#include "TestSupport/RunProgram.hpp"
#include "TestSupport/TempDir.hpp"
#include "TestSupport/WaveFile.hpp"
#include "VellumbrightCore/RenderQueue/NativeConcurrencyGate.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderTransport.hpp"

namespace vb {
namespace {

const char* const kNoStem = "Vocal removal returned no music/effects stem. Rendered audio was not mixed.";

void executable(const std::filesystem::path& file) {
  test::writeFile(file, "#!/bin/sh\n");
  ::chmod(file.c_str(), 0755);
}

TEST(DemucsLookup, TakesTheFirstExecutableCandidateInItsOrder) {
  test::TempDir dir;
  test::ScopedEnv home("HOME", dir.path().string());
  const std::filesystem::path tools = dir / "Tools";
  const std::filesystem::path development = dir / "checkout/data/tools";
  executable(dir / "env/demucs");
  executable(dir / "chosen/demucs");
  executable(dir / "tilde/demucs");
  executable(tools / "demucs/bin/demucs");
  executable(development / "demucs/bin/demucs");
  executable(dir / "usr/local/bin/demucs");
  test::writeFile(dir / "plain/demucs", "not executable");
  std::filesystem::create_directories(dir / "folder/demucs");
  ::chmod((dir / "folder/demucs").c_str(), 0755);

  struct Case {
    std::string name;
    std::optional<std::string> demucsPath;
    std::optional<std::string> chosen;
    bool installed;
    bool developed;
    std::optional<std::pair<std::filesystem::path, std::string>> expected;
  };
  const std::vector<Case> cases = {
      {"DEMUCS_PATH beats the Settings choice", (dir / "env/demucs").string(), (dir / "chosen/demucs").string(), true,
       true, std::pair(dir / "env/demucs", "DEMUCS_PATH")},
      {"a non-executable DEMUCS_PATH is skipped", (dir / "plain/demucs").string(), (dir / "chosen/demucs").string(),
       true, true, std::pair(dir / "chosen/demucs", "Chosen in Settings")},
      {"an empty DEMUCS_PATH is no candidate", "", (dir / "chosen/demucs").string(), true, true,
       std::pair(dir / "chosen/demucs", "Chosen in Settings")},
      {"a Settings path with ~ is expanded", std::nullopt, "~/tilde/demucs", true, true,
       std::pair(dir / "tilde/demucs", "Chosen in Settings")},
      {"a folder chosen in Settings is refused", std::nullopt, (dir / "folder/demucs").string(), true, true,
       std::pair(tools / "demucs/bin/demucs", "Installed by Vellumbright")},
      {"a plain file chosen in Settings is refused", std::nullopt, (dir / "plain/demucs").string(), false, true,
       std::pair(development / "demucs/bin/demucs", "Web app tools in this checkout")},
      {"the usual install folders come last", std::nullopt, std::nullopt, false, false,
       std::pair(dir / "usr/local/bin/demucs", "Command line")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir preferences;
    platform::UserDefaults defaults("lookup", preferences.path());
    if (c.chosen) defaults.set(NativeVocalSeparation::pathKey, *c.chosen);
    NativeDemucsPlaces places;
    places.demucsPath = c.demucsPath;
    places.toolsRoot = c.installed ? tools : dir / "no-tools";
    if (c.developed) places.developmentTools = development;
    places.commandLine = {dir / "missing/demucs", dir / "usr/local/bin/demucs"};
    const auto found = NativeVocalSeparation::locate(defaults, places);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->executable, c.expected->first);
    EXPECT_EQ(found->origin, c.expected->second);
    EXPECT_EQ(found->torchHome, places.toolsRoot / "torch");
    EXPECT_EQ(found->huggingFaceHome, places.toolsRoot / "huggingface");
  }

  test::TempDir preferences;
  platform::UserDefaults defaults("lookup", preferences.path());
  NativeDemucsPlaces nothing;
  nothing.toolsRoot = dir / "no-tools";
  nothing.developmentTools = dir / "no-checkout";
  nothing.commandLine = {dir / "missing/demucs"};
  EXPECT_FALSE(NativeVocalSeparation::locate(defaults, nothing).has_value());
}

TEST(DemucsLookup, DevelopmentToolsComeFromTheBridgeVersionFile) {
  struct Case {
    std::string name;
    std::optional<std::string> file;
    std::optional<std::filesystem::path> expected;
  };
  const std::vector<Case> cases = {
      {"the first vellumbright line wins", "version=3\n\nvellumbright=/src/app\nvellumbright=/other\n",
       std::filesystem::path("/src/app/data/tools")},
      {"nothing is trimmed", "vellumbright= /src/app \n", std::filesystem::path(" /src/app /data/tools")},
      {"no such line", "version=3\n", std::nullopt},
      {"not UTF-8", "vellumbright=/src/\xff\n", std::nullopt},
      {"no file", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir resources;
    if (c.file) test::writeFile(resources / "ComfyBridge/BRIDGE_VERSION", *c.file);
    EXPECT_EQ(NativeVocalSeparation::developmentTools(resources.path()), c.expected);
  }
}

// A render's sound for the stand-ins: the left channel at 0.5, the right at -0.25.
void twoToneWave(const std::filesystem::path& file, int frames = 22050) {
  std::vector<float> samples;
  for (int i = 0; i < frames; ++i) {
    samples.push_back(0.5f);
    samples.push_back(-0.25f);
  }
  test::writeFloatWave(file, samples, 44100, 2);
}

std::vector<std::int16_t> repeated(std::int16_t value, std::size_t count) { return std::vector<std::int16_t>(count, value); }

class VocalSeparation : public ::testing::Test {
 protected:
  NativeDemucs installation() const {
    return NativeDemucs{standIn.demucs(), "DEMUCS_PATH", dir / "Tools/torch", dir / "Tools/huggingface"};
  }

  test::TempDir dir;
  test::TempDir runtime;
  test::ScopedEnv runtimeDir{"XDG_RUNTIME_DIR", runtime.path().string()};
  test::DemucsStandIn standIn{dir / "standin"};
};

TEST_F(VocalSeparation, WritesTheRenderSoundAsStereoSixteenBitWav) {
  struct Case {
    std::string name;
    std::vector<float> samples;
    int rate;
    int channels;
    std::size_t frames;
  };
  const std::vector<Case> cases = {
      {"stereo at 44.1 kHz", std::vector<float>(2 * 4410, 0.5f), 44100, 2, 4410},
      {"mono at 22.05 kHz is spread to both sides", std::vector<float>(2205, 0.25f), 22050, 1, 4410},
      {"shorter than one frame still gives one", {0.5f, 0.5f}, 96000, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::writeFloatWave(dir / "in.wav", c.samples, c.rate, c.channels);
    NativeVocalSeparation::writeWAV(dir / "in.wav", dir / "out.wav");
    const test::Wave wave = test::readWave(test::readFile(dir / "out.wav"));
    EXPECT_EQ(wave.format, 1);
    EXPECT_EQ(wave.channels, 2);
    EXPECT_EQ(wave.rate, 44100);
    EXPECT_EQ(wave.bits, 16);
    EXPECT_EQ(wave.samples.size(), 2 * c.frames);
  }
  // A recording without a single sample has no length to go by.
  test::writeFloatWave(dir / "empty.wav", {}, 44100, 2);
  EXPECT_EQ(test::failureMessage([&] { NativeVocalSeparation::writeWAV(dir / "empty.wav", dir / "out.wav"); }),
            "The rendered video's length can't be read.");
  test::writeFloatWave(dir / "in.wav", std::vector<float>(2 * 100, 0.5f), 44100, 2);
  NativeVocalSeparation::writeWAV(dir / "in.wav", dir / "out.wav");
  EXPECT_EQ(test::readWave(test::readFile(dir / "out.wav")).samples, repeated(16384, 200));
}

TEST_F(VocalSeparation, AVideoWithoutSoundFailsBeforeDemucsStarts) {
  const std::filesystem::path video = dir / "silent-picture.mp4";
  test::runProgram({"ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=black:s=64x64:d=0.5", "-c:v",
                    "mpeg4", "-y", video.string()});
  EXPECT_EQ(test::failureMessage([&] { NativeVocalSeparation::writeWAV(video, dir / "out.wav"); }),
            "The rendered video has no audio to separate.");
  EXPECT_EQ(test::failureMessage([&] { NativeVocalSeparation::separate(video, dir / "work", installation()); }),
            "The rendered video has no audio to separate.");
  EXPECT_TRUE(standIn.log().empty());
  EXPECT_EQ(NativeVocalSeparation::separations().active(), 0);
}

TEST_F(VocalSeparation, SeparatesWithDemucsAndReturnsBothStems) {
  twoToneWave(dir / "render.wav");
  const std::filesystem::path work = dir / "work";
  const std::filesystem::path music = NativeVocalSeparation::separate(dir / "render.wav", work, installation());
  EXPECT_EQ(music, work / "htdemucs/render-audio/no_vocals.wav");
  EXPECT_EQ(test::readWave(test::readFile(music)).samples, repeated(-8192, 2 * 22050));

  const auto stems = NativeVocalSeparation::stems(dir / "render.wav", dir / "work2", installation());
  EXPECT_EQ(stems.music, dir / "work2/htdemucs/render-audio/no_vocals.wav");
  EXPECT_EQ(stems.vocals, dir / "work2/htdemucs/render-audio/vocals.wav");
  EXPECT_EQ(test::readWave(test::readFile(stems.vocals)).samples, repeated(16384, 2 * 22050));

  const auto starts = standIn.starts();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0]["argv"], (nlohmann::json{"--two-stems=vocals", "-n", "htdemucs", "--device", "cpu", "-o",
                                               work.string(), (work / "render-audio.wav").string()}));
  EXPECT_EQ(starts[0]["TORCH_HOME"], (dir / "Tools/torch").string());
  EXPECT_EQ(starts[0]["HF_HOME"], (dir / "Tools/huggingface").string());
  EXPECT_EQ(starts[0]["PYTHONUNBUFFERED"], "1");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "Tools/torch"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "Tools/huggingface"));
  EXPECT_EQ(NativeVocalSeparation::separations().active(), 0);
}

TEST_F(VocalSeparation, DemucsFailuresSayWhatHappened) {
  twoToneWave(dir / "render.wav");
  struct Case {
    std::string mode;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"fail", "Vocal removal failed: RuntimeError: stand-in failure\n"},
      {"empty", kNoStem},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    standIn.mode(c.mode);
    EXPECT_EQ(test::failureMessage([&] { NativeVocalSeparation::separate(dir / "render.wav", dir / c.mode, installation()); }),
              c.expected);
    EXPECT_EQ(test::failureMessage([&] { NativeVocalSeparation::stems(dir / "render.wav", dir / c.mode, installation()); }),
              c.expected);
    EXPECT_EQ(NativeVocalSeparation::separations().active(), 0);
  }
}

TEST_F(VocalSeparation, RunsDemucsUnderItsTimeLimit) {
  twoToneWave(dir / "render.wav");
  std::vector<NativeProcess::Call> calls;
  const NativeProcess::Runner runner = [&](const NativeProcess::Call& call, std::stop_token stop) {
    calls.push_back(call);
    return NativeProcess::run(call, stop);
  };
  NativeVocalSeparation::separate(dir / "render.wav", dir / "work", installation(), {}, runner);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].timeout, 900);
  EXPECT_EQ(calls[0].program, standIn.demucs());
  EXPECT_EQ(calls[0].input, "");
  EXPECT_FALSE(calls[0].workingDirectory.has_value());
}

TEST_F(VocalSeparation, WithoutAnInstallationFailsBeforeWaitingForTheSlot) {
  NativeConcurrencyGate& gate = NativeVocalSeparation::separations();
  gate.acquire();
  EXPECT_EQ(test::failureMessage([&] { NativeVocalSeparation::separate(dir / "render.wav", dir / "work", std::nullopt); }),
            "Vocal removal needs Demucs. Install it in Settings → Vocal Removal.");
  EXPECT_EQ(test::failureMessage([&] { NativeVocalSeparation::stems(dir / "render.wav", dir / "work", std::nullopt); }),
            "Reducing music needs Demucs. Install it in Settings → Vocal Removal.");
  EXPECT_EQ(gate.active(), 1);
  gate.release();
}

TEST_F(VocalSeparation, AStopRequestEndsDemucsWithACancellation) {
  twoToneWave(dir / "render.wav");
  standIn.mode("sleep");
  ASSERT_EQ(::mkfifo((standIn.folder() / "started.fifo").c_str(), 0600), 0);
  std::stop_source stop;
  bool cancelled = false;
  std::thread call([&] {
    try {
      NativeVocalSeparation::separate(dir / "render.wav", dir / "work", installation(), stop.get_token());
    } catch (const platform::TaskCancelled&) {
      cancelled = true;
    }
  });
  std::ifstream started(standIn.folder() / "started.fifo");
  std::string line;
  std::getline(started, line);
  stop.request_stop();
  call.join();
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(NativeVocalSeparation::separations().active(), 0);
  EXPECT_TRUE(std::filesystem::is_empty(runtime.path()));
}

TEST_F(VocalSeparation, TheRenderTransportSeparatesWithTheDemucsItFinds) {
  twoToneWave(dir / "render.wav");
  test::TempDir data, config;
  test::ScopedEnv dataHome("XDG_DATA_HOME", data.path().string());
  test::ScopedEnv configHome("XDG_CONFIG_HOME", config.path().string());
  test::ScopedEnv demucsPath("DEMUCS_PATH", standIn.demucs().string());
  const NativeRenderTransport transport;
  const std::filesystem::path stem = transport.separate(dir / "render.wav", dir / "work", {});
  EXPECT_EQ(stem, dir / "work/htdemucs/render-audio/no_vocals.wav");
  ASSERT_EQ(standIn.starts().size(), 1u);
  EXPECT_EQ(standIn.starts()[0]["TORCH_HOME"], (data.path() / "Vellumbright/Tools/torch").string());
}

}  // namespace
}  // namespace vb

namespace vb {
namespace {

// Only where a real Demucs is installed: VB_REAL_DEMUCS names its program, or is "1" to take the
// one Vellumbright would find. Downloads its model on first use, so it never runs by default.
TEST(RealDemucs, SeparatesASpokenRecording) {
  const char* real = std::getenv("VB_REAL_DEMUCS");
  if (!real || !*real) GTEST_SKIP() << "VB_REAL_DEMUCS is not set";
  test::TempDir dir;
  std::optional<NativeDemucs> demucs = NativeVocalSeparation::locate(platform::UserDefaults::standard());
  if (std::string(real) != "1") {
    demucs = NativeDemucs{real, "DEMUCS_PATH", NativeVocalSeparation::toolsRoot() / "torch",
                          NativeVocalSeparation::toolsRoot() / "huggingface"};
  }
  ASSERT_TRUE(demucs.has_value());
  test::runProgram({"espeak-ng", "-w", (dir / "speech.wav").string(), "A short line to separate from nothing."});
  const auto stems = NativeVocalSeparation::stems(dir / "speech.wav", dir / "work", demucs);
  EXPECT_GT(std::filesystem::file_size(stems.music), 44u);
  EXPECT_GT(std::filesystem::file_size(stems.vocals), 44u);
}

}  // namespace
}  // namespace vb
