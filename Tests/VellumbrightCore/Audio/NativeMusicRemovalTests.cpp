#include "VellumbrightCore/Audio/NativeMusicRemoval.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "Platform/Clock.hpp"
#include "Platform/UserDefaults.hpp"
#include "Platform/Wait.hpp"
#include "TestSupport/DemucsStandIn.hpp"
#include "TestSupport/FailureMessage.hpp"
#include "TestSupport/FloatWave.hpp"
#include "TestSupport/RunProgram.hpp"
#include "TestSupport/TempDir.hpp"
#include "TestSupport/TestCertificates.hpp"
#include "TestSupport/WaveFile.hpp"
#include "VellumbrightCore/Audio/NativeChapterAudio.hpp"
#include "VellumbrightCore/RenderQueue/NativeConcurrencyGate.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderTransport.hpp"

namespace vb {
namespace {

using nlohmann::json;

constexpr std::int64_t kSize = NativeMusicRemoval::checkpointSize;

// The checkpoint's bytes as the test server hands them out.
const std::string& payload() {
  static const std::string bytes = [] {
    std::string text(static_cast<std::size_t>(kSize), '\0');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>((i * 31 + i / 4099) % 251);
    return text;
  }();
  return bytes;
}

std::filesystem::path made(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  return folder;
}

// The checkpoint's host, on loopback TLS with a test authority.
class ModelServer {
 public:
  explicit ModelServer(const std::filesystem::path& folder)
      : certificates_(test::makeTestCertificates(made(folder))),
        server_(certificates_.certificate.c_str(), certificates_.key.c_str()) {
    server_.set_keep_alive_max_count(1);
    server_.Get("/model/97d170e1-dbb4db15.th", [this](const httplib::Request&, httplib::Response& response) {
      ++requests;
      serve(response, static_cast<std::size_t>(kSize), false);
    });
    server_.Get("/short/97d170e1-dbb4db15.th", [this](const httplib::Request&, httplib::Response& response) {
      ++requests;
      serve(response, 50'000'000, false);
    });
    server_.Get("/stall/97d170e1-dbb4db15.th", [this](const httplib::Request&, httplib::Response& response) {
      ++requests;
      serve(response, 1000, true);
    });
    server_.Get("/missing/97d170e1-dbb4db15.th", [this](const httplib::Request&, httplib::Response& response) {
      ++requests;
      response.status = 404;
      response.set_content("not here", "text/plain");
    });
    server_.Get("/redirect/97d170e1-dbb4db15.th", [this](const httplib::Request&, httplib::Response& response) {
      ++requests;
      response.set_redirect("http://127.0.0.1:" + std::to_string(port_) + "/model/97d170e1-dbb4db15.th");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~ModelServer() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    release_.notify_all();
    server_.stop();
    thread_.join();
  }

  NativeMusicRemoval::Download download(const std::string& route) const {
    NativeMusicRemoval::Download settings;
    settings.modelURL = "https://127.0.0.1:" + std::to_string(port_) + "/" + route + "/97d170e1-dbb4db15.th";
    settings.caBundle = certificates_.authority;
    return settings;
  }

  std::atomic<int> requests{0};

 private:
  // Announces the whole checkpoint, sends `upTo` bytes of it, then closes (or, `stall`ing,
  // sends nothing more until the server stops).
  void serve(httplib::Response& response, std::size_t upTo, bool stall) {
    response.set_content_provider(
        static_cast<std::size_t>(kSize), "application/octet-stream",
        [this, upTo, stall](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          if (offset >= upTo) {
            if (stall) {
              std::unique_lock lock(mutex_);
              release_.wait(lock, [this] { return released_; });
            }
            return false;
          }
          const std::size_t size = std::min({length, upTo - offset, std::size_t(1) << 20});
          return sink.write(payload().data() + offset, size);
        });
  }

  test::TestCertificates certificates_;
  httplib::SSLServer server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable release_;
  bool released_ = false;
};

void executable(const std::filesystem::path& file, const std::string& text) {
  test::writeFile(file, text);
  ::chmod(file.c_str(), 0755);
}

void twoToneWave(const std::filesystem::path& file, float left = 0.5f, float right = -0.25f, int frames = 22050) {
  std::vector<float> samples;
  for (int i = 0; i < frames; ++i) {
    samples.push_back(left);
    samples.push_back(right);
  }
  test::writeFloatWave(file, samples, 44100, 2);
}

std::vector<std::int16_t> pairs(std::int16_t left, std::int16_t right, std::size_t frames) {
  std::vector<std::int16_t> samples;
  for (std::size_t i = 0; i < frames; ++i) {
    samples.push_back(left);
    samples.push_back(right);
  }
  return samples;
}

class MusicRemoval : public ::testing::Test {
 protected:
  std::filesystem::path tools() const { return data.path() / "Vellumbright/Tools"; }
  NativeDemucs installation() const {
    return NativeDemucs{standIn.demucs(), "DEMUCS_PATH", tools() / "torch", tools() / "huggingface"};
  }
  // A checkpoint of the expected size that takes no room on disk.
  void placeCheckpoint(std::int64_t size = kSize) const {
    std::filesystem::create_directories(NativeMusicRemoval::folder());
    test::writeFile(NativeMusicRemoval::checkpoint(), "");
    std::filesystem::resize_file(NativeMusicRemoval::checkpoint(), static_cast<std::uintmax_t>(size));
  }
  std::vector<std::string> runtimeEntries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(runtime.path()))
      names.push_back(entry.path().filename().string());
    return names;
  }

  test::TempDir dir, data, config, runtime;
  test::ScopedEnv dataHome{"XDG_DATA_HOME", data.path().string()};
  test::ScopedEnv configHome{"XDG_CONFIG_HOME", config.path().string()};
  test::ScopedEnv runtimeDir{"XDG_RUNTIME_DIR", runtime.path().string()};
  test::ScopedEnv noDemucsPath{"DEMUCS_PATH", std::nullopt};
  test::DemucsStandIn standIn{dir / "standin"};
};

TEST_F(MusicRemoval, RunsTheScriptOnTheCheckpointInTheToolsFolder) {
  placeCheckpoint();
  twoToneWave(dir / "render.mp4");
  const std::filesystem::path work = dir / "work";
  std::vector<double> limits;
  const NativeProcess::Runner runner = [&](const NativeProcess::Call& call, std::stop_token stop) {
    limits.push_back(call.timeout);
    return NativeProcess::run(call, stop);
  };
  const std::filesystem::path stem = NativeMusicRemoval::effects(dir / "render.mp4", work, installation(), {}, runner);
  EXPECT_EQ(stem, work / "effects.wav");
  EXPECT_EQ(test::readWave(test::readFile(stem)).samples, pairs(-8192, -8192, 22050));
  EXPECT_EQ(test::readWave(test::readFile(work / "music.wav")).samples, pairs(16384, 16384, 22050));
  EXPECT_EQ(test::readFile(work / "separate_effects.py"), NativeMusicRemoval::script());
  EXPECT_EQ(limits, std::vector<double>{1800});

  const auto starts = standIn.starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["program"], "python");
  EXPECT_EQ(starts[0]["argv"],
            (json{"-I", (work / "separate_effects.py").string(), (tools() / "cdx23/97d170e1-dbb4db15.th").string(),
                  (work / "render-audio.wav").string(), (work / "effects.wav").string(), (work / "music.wav").string()}));
  EXPECT_EQ(starts[0]["TORCH_HOME"], (tools() / "torch").string());
  EXPECT_EQ(starts[0]["HF_HOME"], (tools() / "huggingface").string());
  EXPECT_EQ(starts[0]["PYTHONUNBUFFERED"], "1");
  EXPECT_EQ(NativeVocalSeparation::separations().active(), 0);

  // Demucs itself runs under its own limit.
  limits.clear();
  NativeVocalSeparation::separate(dir / "render.mp4", dir / "vocal-work", installation(), {}, runner);
  EXPECT_EQ(limits, std::vector<double>{900});
}

TEST_F(MusicRemoval, ScriptFailuresSayWhatHappened) {
  placeCheckpoint();
  twoToneWave(dir / "render.mp4");
  struct Case {
    std::string mode;
    std::string expectedStart;
  };
  const std::vector<Case> cases = {
      {"fail", "Separating the music from the sound effects failed: RuntimeError: stand-in failure"},
      {"empty", "Music removal returned no sound-effects stem."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    standIn.mode(c.mode);
    const std::string message =
        test::failureMessage([&] { NativeMusicRemoval::effects(dir / "render.mp4", dir / c.mode, installation()); });
    EXPECT_EQ(message.substr(0, c.expectedStart.size()), c.expectedStart) << message;
    EXPECT_EQ(NativeVocalSeparation::separations().active(), 0);
  }
}

TEST_F(MusicRemoval, MissingToolsFailBeforeAnyWaitOrDownload) {
  ModelServer server(dir / "certificates");
  platform::UserDefaults::standard().set(NativeMusicRemoval::modelURLKey, server.download("model").modelURL);
  NativeConcurrencyGate& gate = NativeVocalSeparation::separations();
  gate.acquire();
  EXPECT_EQ(test::failureMessage([&] { NativeMusicRemoval::effects(dir / "render.mp4", dir / "work", std::nullopt); }),
            "Removing music needs Demucs. Install it in Settings → Vocal Removal.");

  executable(dir / "elsewhere/demucs", "#!" + (dir / "missing/python3").string() + " -u\nprint('demucs')\n");
  const NativeDemucs orphan{dir / "elsewhere/demucs", "Chosen in Settings", tools() / "torch", tools() / "huggingface"};
  EXPECT_EQ(test::failureMessage([&] { NativeMusicRemoval::effects(dir / "render.mp4", dir / "work", orphan); }),
            "Removing music needs the Python environment Demucs runs in, which wasn't found. Install Demucs in "
            "Settings → Vocal Removal.");
  EXPECT_EQ(gate.active(), 1);
  gate.release();
  EXPECT_EQ(server.requests, 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "work"));
}

TEST_F(MusicRemoval, FindsTheInterpreterOfTheDemucsEnvironment) {
  executable(dir / "venv/bin/demucs", "#!/usr/bin/python3\n");
  executable(dir / "venv/bin/python", "");
  executable(dir / "script/demucs", "#! \t/bin/sh -e\necho\n");
  executable(dir / "binary/demucs", "\x7f" "ELF\x02\x01\x01");
  executable(dir / "plain/demucs", "#!" + (dir / "plain/interpreter").string() + "\n");
  test::writeFile(dir / "plain/interpreter", "not executable");
  struct Case {
    std::string name;
    std::filesystem::path demucs;
    std::optional<std::filesystem::path> expected;
  };
  const std::vector<Case> cases = {
      {"python beside Demucs", dir / "venv/bin/demucs", dir / "venv/bin/python"},
      {"the program its first line names", dir / "script/demucs", std::filesystem::path("/bin/sh")},
      {"a binary names none", dir / "binary/demucs", std::nullopt},
      {"a named file that can't run", dir / "plain/demucs", std::nullopt},
      {"no file at all", dir / "missing/demucs", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NativeMusicRemoval::python(NativeDemucs{c.demucs, "", {}, {}}), c.expected);
  }
}

TEST_F(MusicRemoval, SeparationsRunOneAtATime) {
  placeCheckpoint();
  twoToneWave(dir / "render.mp4");
  standIn.mode("ok 0.3");
  std::vector<std::string> outcomes(2);
  std::vector<std::thread> calls;
  for (int i = 0; i < 2; ++i) {
    calls.emplace_back([&, i] {
      outcomes[static_cast<std::size_t>(i)] = test::failureMessage([&] {
        NativeMusicRemoval::effects(dir / "render.mp4", dir / ("work" + std::to_string(i)), installation());
      });
    });
  }
  for (auto& call : calls) call.join();
  EXPECT_EQ(outcomes, (std::vector<std::string>{"(no failure)", "(no failure)"}));
  const auto log = standIn.log();
  ASSERT_EQ(log.size(), 4u);
  // Each run ends before the next starts.
  EXPECT_EQ(log[0]["event"], "start");
  EXPECT_EQ(log[1]["event"], "end");
  EXPECT_EQ(log[1]["pid"], log[0]["pid"]);
  EXPECT_EQ(log[2]["event"], "start");
  EXPECT_EQ(log[3]["event"], "end");
  EXPECT_LE(log[1]["time"].get<double>(), log[2]["time"].get<double>());
  EXPECT_EQ(NativeVocalSeparation::separations().active(), 0);
}

TEST_F(MusicRemoval, AWaiterStoppedAtTheGateTakesNoSlot) {
  placeCheckpoint();
  twoToneWave(dir / "render.mp4");
  NativeConcurrencyGate& gate = NativeVocalSeparation::separations();
  gate.acquire();
  std::stop_source stop;
  bool cancelled = false;
  std::thread waiter([&] {
    try {
      NativeMusicRemoval::effects(dir / "render.mp4", dir / "work", installation(), stop.get_token());
    } catch (const platform::TaskCancelled&) {
      cancelled = true;
    }
  });
  stop.request_stop();
  waiter.join();
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(gate.active(), 1);
  gate.release();
  EXPECT_EQ(gate.active(), 0);
  EXPECT_TRUE(standIn.log().empty());
}

TEST_F(MusicRemoval, TheCheckpointCountsOnlyAtItsExactSize) {
  struct Case {
    std::int64_t size;
    bool downloaded;
  };
  for (const Case& c : std::vector<Case>{{kSize - 1, false}, {kSize + 1, false}, {kSize, true}, {0, false}}) {
    SCOPED_TRACE(c.size);
    placeCheckpoint(c.size);
    EXPECT_EQ(NativeMusicRemoval::isModelDownloaded(), c.downloaded);
  }
  std::filesystem::remove(NativeMusicRemoval::checkpoint());
  EXPECT_FALSE(NativeMusicRemoval::isModelDownloaded());
}

TEST_F(MusicRemoval, DownloadsTheCheckpointOnceWithProgress) {
  ModelServer server(dir / "certificates");
  // A stale partial file of an earlier attempt is replaced, not appended to.
  test::writeFile(NativeMusicRemoval::folder() / "97d170e1-dbb4db15.th.download", std::string(1000, 'x'));
  std::vector<double> fractions;
  NativeMusicRemoval::prepareModel([&](double fraction) { fractions.push_back(fraction); }, {},
                                   server.download("model"));
  ASSERT_EQ(fractions.size(), 52u);
  for (std::size_t k = 1; k <= 51; ++k) {
    EXPECT_DOUBLE_EQ(fractions[k - 1], static_cast<double>(NativeMusicRemoval::chunkSize * k) / kSize);
    EXPECT_LT(fractions[k - 1], 1.0);
    if (k > 1) {
      EXPECT_GT(fractions[k - 1], fractions[k - 2]);
    }
  }
  EXPECT_EQ(fractions.back(), 1.0);
  EXPECT_TRUE(NativeMusicRemoval::isModelDownloaded());
  EXPECT_TRUE(test::readFile(NativeMusicRemoval::checkpoint()) == payload());
  EXPECT_FALSE(std::filesystem::exists(NativeMusicRemoval::folder() / "97d170e1-dbb4db15.th.download"));
  EXPECT_EQ(server.requests, 1);

  fractions.clear();
  NativeMusicRemoval::prepareModel([&](double fraction) { fractions.push_back(fraction); }, {},
                                   server.download("model"));
  EXPECT_TRUE(fractions.empty());
  EXPECT_EQ(server.requests, 1);
}

TEST_F(MusicRemoval, FailedDownloadsLeaveNoPartialFile) {
  ModelServer server(dir / "certificates");
  struct Case {
    std::string name;
    NativeMusicRemoval::Download download;
    std::string expected;
    int requests;
  };
  NativeMusicRemoval::Download plain = server.download("model");
  plain.modelURL.replace(0, 5, "http");
  const std::vector<Case> cases = {
      {"not found", server.download("missing"), "The music-separation model could not be downloaded (HTTP 404).", 1},
      {"closed after 50,000,000 bytes", server.download("short"),
       "The music-separation model download was incomplete. Try again.", 1},
      {"a redirect to http is not followed", server.download("redirect"),
       "The music-separation model could not be downloaded (HTTP 302).", 1},
      {"an http address is refused", plain, "The music-separation model can only be downloaded over https.", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.requests = 0;
    EXPECT_EQ(test::failureMessage([&] { NativeMusicRemoval::prepareModel({}, {}, c.download); }), c.expected);
    EXPECT_EQ(server.requests, c.requests);
    EXPECT_FALSE(std::filesystem::exists(NativeMusicRemoval::folder() / "97d170e1-dbb4db15.th.download"));
    EXPECT_FALSE(std::filesystem::exists(NativeMusicRemoval::checkpoint()));
  }
}

TEST_F(MusicRemoval, ADownloadThatStallsFailsWithinTheStallLimit) {
  ModelServer server(dir / "certificates");
  NativeMusicRemoval::Download download = server.download("stall");
  download.stallSeconds = 1;
  const double started = platform::Clock::uptime();
  const std::string message = test::failureMessage([&] { NativeMusicRemoval::prepareModel({}, {}, download); });
  EXPECT_LT(platform::Clock::uptime() - started, 4.0);
  const std::string expected = "The music-separation model download failed: ";
  EXPECT_EQ(message.substr(0, expected.size()), expected) << message;
  EXPECT_GT(message.size(), expected.size());
  EXPECT_FALSE(std::filesystem::exists(NativeMusicRemoval::folder() / "97d170e1-dbb4db15.th.download"));
}

TEST_F(MusicRemoval, EffectsAudioIsCachedBesideTheRender) {
  // A cached stem answers without Demucs or even the render.
  test::writeFile(dir / "cached.effects.wav", "stem");
  auto result = NativeMusicRemoval::effectsAudio(dir / "cached.mp4", 2);
  EXPECT_EQ(result.file, dir / "cached.effects.wav");

  // A silent render is its own answer, with no work folder.
  twoToneWave(dir / "silent.mp4", 0, 0);
  result = NativeMusicRemoval::effectsAudio(dir / "silent.mp4", 0.5);
  EXPECT_EQ(result.file, dir / "silent.mp4");
  EXPECT_TRUE(runtimeEntries().empty());

  // Without Demucs the reason carries the install hint.
  twoToneWave(dir / "render.mp4");
  result = NativeMusicRemoval::effectsAudio(dir / "render.mp4", 0.5);
  EXPECT_FALSE(result.succeeded());
  EXPECT_EQ(result.failure,
            "removing music from its renderer audio failed (Removing music needs Demucs. Install it in Settings → "
            "Vocal Removal.).");
  EXPECT_TRUE(runtimeEntries().empty());

  test::ScopedEnv demucsPath("DEMUCS_PATH", standIn.demucs().string());
  placeCheckpoint();
  result = NativeMusicRemoval::effectsAudio(dir / "render.mp4", 0.5);
  ASSERT_TRUE(result.succeeded()) << result.failure;
  EXPECT_EQ(result.file, dir / "render.effects.wav");
  EXPECT_EQ(test::readWave(test::readFile(dir / "render.effects.wav")).samples, pairs(-8192, -8192, 22050));
  EXPECT_TRUE(runtimeEntries().empty());
  EXPECT_EQ(standIn.starts().size(), 1u);
  result = NativeMusicRemoval::effectsAudio(dir / "render.mp4", 0.5);
  EXPECT_EQ(result.file, dir / "render.effects.wav");
  EXPECT_EQ(standIn.starts().size(), 1u);
}

TEST_F(MusicRemoval, EffectsAudioCleansUpAfterFailureAndCancellation) {
  test::ScopedEnv demucsPath("DEMUCS_PATH", standIn.demucs().string());
  placeCheckpoint();
  twoToneWave(dir / "render.mp4");

  standIn.mode("fail");
  auto result = NativeMusicRemoval::effectsAudio(dir / "render.mp4", 0.5);
  EXPECT_EQ(result.failure,
            "removing music from its renderer audio failed (Separating the music from the sound effects failed: "
            "RuntimeError: stand-in failure\n).");
  EXPECT_TRUE(runtimeEntries().empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "render.effects.wav"));

  standIn.mode("sleep");
  ASSERT_EQ(::mkfifo((standIn.folder() / "started.fifo").c_str(), 0600), 0);
  std::stop_source stop;
  std::thread call([&] { result = NativeMusicRemoval::effectsAudio(dir / "render.mp4", 0.5, stop.get_token()); });
  std::ifstream started(standIn.folder() / "started.fifo");
  std::string line;
  std::getline(started, line);
  EXPECT_EQ(line, "started");
  stop.request_stop();
  call.join();
  EXPECT_EQ(result.failure, "removing its music was stopped.");
  EXPECT_TRUE(runtimeEntries().empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "render.effects.wav"));
  EXPECT_EQ(NativeVocalSeparation::separations().active(), 0);
}

TEST_F(MusicRemoval, TheRenderTransportRemovesMusicWithTheDemucsItFinds) {
  test::ScopedEnv demucsPath("DEMUCS_PATH", standIn.demucs().string());
  placeCheckpoint();
  twoToneWave(dir / "render.mp4");
  const NativeRenderTransport transport;
  EXPECT_EQ(transport.separateEffects(dir / "render.mp4", dir / "work", {}), dir / "work/effects.wav");
  EXPECT_EQ(standIn.starts().size(), 1u);
}

// The separation script itself, in a Python environment whose torch and demucs packages are
// stand-ins over NumPy.
TEST_F(MusicRemoval, TheScriptLoadsTheCheckpointSafelyAndWritesTheEffects) {
  const std::filesystem::path venv = dir / "venv";
  test::runProgram({"/usr/bin/python3", "-m", "venv", "--without-pip", "--system-site-packages", venv.string()});
  std::filesystem::path sitePackages;
  for (const auto& entry : std::filesystem::directory_iterator(venv / "lib")) sitePackages = entry.path() / "site-packages";
  std::filesystem::copy(std::filesystem::path(VB_TEST_SOURCE_DIR) / "Fixtures/DemucsStandIn/site-packages",
                        sitePackages, std::filesystem::copy_options::recursive);
  executable(venv / "bin/demucs", "#!" + (venv / "bin/python").string() + "\n");
  const NativeDemucs demucs{venv / "bin/demucs", "Installed by Vellumbright", tools() / "torch",
                            tools() / "huggingface"};
  placeCheckpoint();
  twoToneWave(dir / "render.mp4");

  const std::filesystem::path stem = NativeMusicRemoval::effects(dir / "render.mp4", dir / "work", demucs);
  // The stand-in model's effects are the mix at a half, its music the mix at a quarter.
  EXPECT_EQ(test::readWave(test::readFile(stem)).samples, pairs(8191, -4095, 22050));
  EXPECT_EQ(test::readWave(test::readFile(dir / "work/music.wav")).samples, pairs(4095, -2047, 22050));
  const json load = json::parse(test::readFile(NativeMusicRemoval::checkpoint().string() + ".load.json"));
  EXPECT_EQ(load["weights_only"], true);
  EXPECT_EQ(load["map_location"], "cpu");
  EXPECT_EQ(load["others"], json::array());
  EXPECT_NE(std::find(load["safe_globals"].begin(), load["safe_globals"].end(), "demucs.htdemucs.HTDemucs"),
            load["safe_globals"].end());

  // A mono source at 22,050 Hz comes out as two identical channels at its own rate.
  NativeChapterAudio::PCM mono{std::string(), 22050, 1};
  for (int i = 0; i < 2205; ++i) {
    const auto value = static_cast<std::int16_t>((i % 100) * 200 - 10000);
    mono.data += static_cast<char>(value & 0xff);
    mono.data += static_cast<char>((value >> 8) & 0xff);
  }
  test::writeFile(dir / "mono.wav", NativeChapterAudio::wav(mono));
  test::writeFile(dir / "checkpoint.th", "");
  NativeProcess::Call call;
  call.program = venv / "bin/python";
  call.arguments = {"-I", (dir / "work/separate_effects.py").string(), (dir / "checkpoint.th").string(),
                    (dir / "mono.wav").string(), (dir / "mono-effects.wav").string(), (dir / "mono-music.wav").string()};
  EXPECT_EQ(NativeProcess::run(call), "ok\n");
  const test::Wave effects = test::readWave(test::readFile(dir / "mono-effects.wav"));
  EXPECT_EQ(effects.channels, 2);
  EXPECT_EQ(effects.rate, 22050);
  ASSERT_EQ(effects.samples.size(), 2u * 2205);
  bool differs = false;
  for (std::size_t i = 0; i < 2205; ++i) differs = differs || effects.samples[2 * i] != effects.samples[2 * i + 1];
  EXPECT_FALSE(differs);
  EXPECT_EQ(effects.samples[2 * 151], 99);
}

}  // namespace
}  // namespace vb
