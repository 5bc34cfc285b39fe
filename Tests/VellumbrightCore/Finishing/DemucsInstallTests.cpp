#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <thread>

#include "Platform/Crypto.hpp"
#include "Platform/UserDefaults.hpp"
#include "Platform/Wait.hpp"
#include "TestSupport/DemucsStandIn.hpp"
#include "TestSupport/FailureMessage.hpp"
#include "TestSupport/FloatWave.hpp"
#include "TestSupport/ProcessEnd.hpp"
#include "TestSupport/RunProgram.hpp"
#include "TestSupport/TempDir.hpp"
#include "TestSupport/TestCertificates.hpp"
#include "VellumbrightCore/Finishing/NativeVocalSeparation.hpp"

namespace vb {
namespace {

using nlohmann::json;

const std::string kName = NativeDemucsSetup::checkpointName;
// The closing newline belongs to the comparison: a failing program's error output becomes the
// failure text as it stands, as the "no such option\n" case of the check shows.
const char* const kChanged =
    "The Demucs model file changed since it was downloaded. Install Demucs again in Settings → Vocal Removal.\n";
const char* const kMissing = "The Demucs model file is missing. Install Demucs again in Settings → Vocal Removal.\n";

void executable(const std::filesystem::path& file, const std::string& text) {
  // The mode is set after the write because a newly created text file has no execute permission
  // and could not be started as a program.
  test::writeFile(file, text);
  ::chmod(file.c_str(), 0755);
}

// Handing the path back lets a folder be created inside a member initialiser, which CheckpointHost
// and the fixture rely on. A folder that already exists is accepted.
std::filesystem::path made(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  return folder;
}

// Python pickles of the kind Demucs checkpoints are, made with the stand-in packages: a package
// naming only the model class, and one that also asks the unpickler to run a shell command.
struct Checkpoints {
  std::string model;
  std::string hostile;
};

Checkpoints makeCheckpoints(const std::filesystem::path& folder, const std::filesystem::path& marker) {
  // Pickle stores what __reduce__ returns as a call to make while loading, so a full unpickling of
  // the second file would run touch on the marker path. Python records os.system under its real
  // module, posix on Linux, which is the name the refusal is later expected to give.
  const std::string script =
      "import os, pickle, sys\n"
      "sys.path.insert(0, sys.argv[1])\n"
      "from demucs.htdemucs import HTDemucs\n"
      "package = {'klass': HTDemucs, 'args': [], 'kwargs': {'sources': ['drums', 'bass', 'other', 'vocals']},"
      " 'state': {}}\n"
      "open(sys.argv[2], 'wb').write(pickle.dumps(package, protocol=2))\n"
      "class Hostile:\n"
      "    def __reduce__(self):\n"
      "        return (os.system, ('touch ' + sys.argv[4],))\n"
      "package['extra'] = Hostile()\n"
      "open(sys.argv[3], 'wb').write(pickle.dumps(package, protocol=2))\n";
  test::writeFile(folder / "make.py", script);
  test::runProgram({"/usr/bin/python3", "-I", "-B", (folder / "make.py").string(),
                    (std::filesystem::path(VB_TEST_SOURCE_DIR) / "Fixtures/DemucsStandIn/site-packages").string(),
                    (folder / "model.th").string(), (folder / "hostile.th").string(), marker.string()});
  return {test::readFile(folder / "model.th"), test::readFile(folder / "hostile.th")};
}

// The model file's host on loopback TLS, under an authority of the test's own.
class CheckpointHost {
 public:
  CheckpointHost(const std::filesystem::path& folder, std::string body)
      : body_(std::move(body)),
        certificates_(test::makeTestCertificates(made(folder))),
        server_(certificates_.certificate.c_str(), certificates_.key.c_str()) {
    // One request per connection means no idle connection keeps a server thread waiting when the
    // host is stopped.
    server_.set_keep_alive_max_count(1);
    server_.Get("/model/" + kName, [this](const httplib::Request&, httplib::Response& response) {
      ++requests;
      response.set_content(body_, "application/octet-stream");
    });
    server_.Get("/missing/" + kName, [this](const httplib::Request&, httplib::Response& response) {
      // Each route counts before it answers, so the counter also shows downloads that reached the
      // host and then failed.
      ++requests;
      response.status = 404;
      response.set_content("not here", "text/plain");
    });
    // Announces twice the file, sends the first half and closes.
    server_.Get("/cut/" + kName, [this](const httplib::Request&, httplib::Response& response) {
      ++requests;
      response.set_content_provider(2 * body_.size(), "application/octet-stream",
                                    [this](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                      // With a 300-byte file, 600 bytes are announced. The first
                                      // call, at offset 0, writes 300, since the minimum keeps it
                                      // inside the body; the next, at offset 300, returns false
                                      // and ends the response with 300 bytes still owed.
                                      if (offset >= body_.size()) return false;
                                      return sink.write(body_.data() + offset, std::min(length, body_.size() - offset));
                                    });
    });
    server_.Get("/redirect/" + kName, [this](const httplib::Request&, httplib::Response& response) {
      ++requests;
      // The target uses plain http, so a client that accepts only https has to stop at the 302.
      // The port is read when a request arrives, by which time the constructor has set it.
      response.set_redirect("http://127.0.0.1:" + std::to_string(port_) + "/model/" + kName);
    });
    // Binding comes before the thread starts, so the free port the system picked is known to url()
    // and to the redirect route. The wait below then ensures that the server is running before the
    // constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~CheckpointHost() {
    // The thread sits in listen_after_bind until the server is told to stop, so joining first
    // would wait forever.
    server_.stop();
    thread_.join();
  }

  // Passing "http" gives an address with the wrong scheme for the same TLS port, for the case in
  // which the address must be refused before any connection.
  std::string url(const std::string& route, const std::string& scheme = "https") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + "/" + route + "/" + kName;
  }
  const std::filesystem::path& authority() const { return certificates_.authority; }

  // Atomic because the server's threads increase it while the test's thread reads and resets it.
  std::atomic<int> requests{0};

 private:
  std::string body_;
  // Members are constructed in the order they are declared, and the server takes its certificate
  // and key paths from certificates_, so this has to stay above server_.
  test::TestCertificates certificates_;
  httplib::SSLServer server_;
  std::thread thread_;
  int port_ = 0;
};

// Lists folders as well as files, relative to the given folder. A missing folder gives an empty
// list, because the error code form makes an end iterator instead of throwing. Directory order is
// unspecified, so the names are sorted for comparison.
std::vector<std::string> filesUnder(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (auto entry = std::filesystem::recursive_directory_iterator(folder, error);
       entry != std::filesystem::recursive_directory_iterator(); entry.increment(error)) {
    names.push_back(entry->path().lexically_relative(folder).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A temporary home for one installation: HOME and the XDG folders inside it, the process
// runner's scratch in a folder of its own, and the installer's stand-ins and model host beside.
class DemucsInstall : public ::testing::Test {
 protected:
  // Built from the fixture's home and not from the HOME variable. Tests that set HOME to a folder
  // per case have to spell out their own paths instead of using these helpers.
  std::filesystem::path tools() const { return home.path() / ".local/share/Vellumbright/Tools"; }
  std::filesystem::path environment() const { return tools() / "demucs"; }

  NativeDemucsSetup setup(const std::string& route = "model") const {
    NativeDemucsSetup given;
    given.python = installer.python();
    given.modelURL = host.url(route);
    // The host's certificate comes from an authority made for the test, which no system store
    // knows, so the download has to be told to accept it.
    given.caBundle = host.authority();
    return given;
  }

  NativeProcess::Runner recording() {
    return [this](const NativeProcess::Call& call, std::stop_token stop) {
      // The call is recorded before it runs, so one that throws is still counted. The program
      // itself is then really started.
      calls.push_back(call);
      return NativeProcess::run(call, stop);
    };
  }

  NativeDemucs install(const NativeDemucsSetup& given) {
    return NativeVocalSeparation::install([this](const std::string& line) { lines.push_back(line); }, {}, recording(),
                                          given);
  }

  // The value an installation should return and locate() should find, spelled out here so that
  // both are compared with the same expectation.
  NativeDemucs installed() const {
    return NativeDemucs{environment() / "bin/demucs", "Installed by Vellumbright", tools() / "torch",
                        tools() / "huggingface"};
  }

  // The order of these members matters: the folders come before the variables that point into
  // them, and the checkpoints before the host that serves them. Destruction runs in reverse, so
  // the host stops before the folders are destroyed.
  test::TempDir dir, home, runtime;
  test::ScopedEnv homeVariable{"HOME", home.path().string()};
  // Cleared so that the data folder falls back to .local/share under HOME. Values from the
  // developer's own session would otherwise send the installation outside the temporary home.
  test::ScopedEnv dataHome{"XDG_DATA_HOME", std::nullopt};
  test::ScopedEnv configHome{"XDG_CONFIG_HOME", std::nullopt};
  test::ScopedEnv runtimeDir{"XDG_RUNTIME_DIR", runtime.path().string()};
  test::ScopedEnv noDemucsPath{"DEMUCS_PATH", std::nullopt};
  test::DemucsInstallerStandIn installer{dir / "installer"};
  Checkpoints checkpoints = makeCheckpoints(made(dir / "checkpoints"), dir / "hostile-ran");
  CheckpointHost host{dir / "certificates", checkpoints.model};
  std::vector<NativeProcess::Call> calls;
  std::vector<std::string> lines;
};

TEST(DemucsCheck, AcceptsOnlyAProgramWhoseHelpMentionsTwoStems) {
  test::TempDir dir;
  test::TempDir runtime;
  test::ScopedEnv runtimeDir("XDG_RUNTIME_DIR", runtime.path().string());
  struct Case {
    std::string name;
    std::string script;
    std::string expected;
  };
  // The shell's printf turns \377 into the byte 0xFF, which never occurs in UTF-8, so the output
  // must be searched without being rejected as text. A program that exits with 3 is reported by
  // its error output and not by the missing option.
  const std::vector<Case> cases = {
      {"Demucs's help", "#!/bin/sh\necho 'usage: demucs [--two-stems STEM]'\n", "(no failure)"},
      {"help on standard error with bytes that aren't UTF-8",
       "#!/bin/sh\nprintf '\\377 --two-stems\\n' >&2\n", "(no failure)"},
      {"another program named demucs", "#!/bin/sh\necho 'usage: demucs [--stems N]'\n",
       "This executable does not look like Demucs."},
      {"a program that fails", "#!/bin/sh\necho 'no such option' >&2\nexit 3\n", "no such option\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    executable(dir / "demucs", c.script);
    const NativeDemucs demucs{dir / "demucs", "Chosen in Settings", dir / "Tools/torch", dir / "Tools/huggingface"};
    std::vector<NativeProcess::Call> calls;
    std::string answer;
    const std::string failure = test::failureMessage([&] {
      answer = NativeVocalSeparation::check(demucs, {}, [&](const NativeProcess::Call& call, std::stop_token stop) {
        calls.push_back(call);
        return NativeProcess::run(call, stop);
      });
    });
    EXPECT_EQ(failure, c.expected);
    if (c.expected == "(no failure)") {
      EXPECT_EQ(answer, "Demucs is ready");
    }
    // Stops the test here if the count is wrong, since the lines below index the first call.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].program, dir / "demucs");
    EXPECT_EQ(calls[0].arguments, std::vector<std::string>{"--help"});
    EXPECT_EQ(calls[0].timeout, 120);
    EXPECT_EQ(calls[0].input, "");
    EXPECT_FALSE(calls[0].workingDirectory.has_value());
    EXPECT_EQ(calls[0].environment, (std::vector<std::pair<std::string, std::string>>{
                                        {"TORCH_HOME", (dir / "Tools/torch").string()},
                                        {"HF_HOME", (dir / "Tools/huggingface").string()},
                                        {"PYTHONUNBUFFERED", "1"}}));
  }
}

TEST(DemucsSetup, ComesFromTheUserDefaultsAndTheModelDownloadSettings) {
  test::TempDir home;
  test::ScopedEnv homeVariable("HOME", home.path().string());
  struct Case {
    std::string name;
    json values;
    NativeDemucsSetup expected;
  };
  // The leading ~ in the stored Python path stands for HOME, so "~/python/bin/python3" has to come
  // out as this path inside the temporary home.
  NativeDemucsSetup chosen;
  chosen.python = home.path() / "python/bin/python3";
  chosen.modelURL = "https://mirror.example/htdemucs.th";
  chosen.caBundle = "/etc/authorities.pem";
  chosen.connectTimeout = 5;
  chosen.stallSeconds = 20;
  chosen.stallBytesPerSecond = 64;
  // Only the interpreter and the model address have keys of their own. The certificate bundle and
  // the time limits are read from the native.musicRemoval keys.
  const std::vector<Case> cases = {
      {"nothing set: the system's Python and the published model", json::object(), NativeDemucsSetup{}},
      {"every setting",
       {{"native.demucs.python", "~/python/bin/python3"},
        {"native.demucs.modelURL", "https://mirror.example/htdemucs.th"},
        {"native.musicRemoval.caBundle", "/etc/authorities.pem"},
        {"native.musicRemoval.connectTimeout", 5},
        {"native.musicRemoval.stallSeconds", 20},
        {"native.musicRemoval.stallBytesPerSecond", 64}},
       chosen},
      {"empty texts choose nothing", {{"native.demucs.python", ""}, {"native.demucs.modelURL", ""}}, NativeDemucsSetup{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New preferences for each case, so that "every setting" leaves nothing behind for the empty
    // texts that follow it.
    test::TempDir preferences;
    platform::UserDefaults defaults("setup", preferences.path());
    for (const auto& [key, value] : c.values.items()) defaults.set(key, value);
    const NativeDemucsSetup setup = NativeDemucsSetup::settings(defaults);
    EXPECT_EQ(setup.python, c.expected.python);
    EXPECT_EQ(setup.modelURL, c.expected.modelURL);
    EXPECT_EQ(setup.caBundle, c.expected.caBundle);
    EXPECT_EQ(setup.connectTimeout, c.expected.connectTimeout);
    EXPECT_EQ(setup.stallSeconds, c.expected.stallSeconds);
    EXPECT_EQ(setup.stallBytesPerSecond, c.expected.stallBytesPerSecond);
  }
}

TEST_F(DemucsInstall, BuildsItsOwnEnvironmentWithPinnedPackagesAndChecksIt) {
  const NativeDemucs demucs = install(setup());
  EXPECT_EQ(demucs, installed());
  // Four lines cover five steps: upgrading pip is not announced on its own.
  EXPECT_EQ(lines, (std::vector<std::string>{"Creating a Python environment…",
                                             "Installing Demucs and PyTorch (several GB, this can take a while)…",
                                             "Downloading the Demucs model…", "Checking Demucs…"}));

  const std::filesystem::path pip = environment() / "bin/pip";
  const std::filesystem::path constraints = tools() / "demucs-constraints.txt";
  struct Expected {
    std::filesystem::path program;
    std::vector<std::string> arguments;
    double timeout;
  };
  // The model download is missing from this list because no program is started for it. The
  // constraints file given with -c installs nothing itself; it only fixes versions, so it also
  // holds packages that demucs pulls in, such as torch.
  const std::vector<Expected> expected = {
      {installer.python(), {"-m", "venv", environment().string()}, 600},
      {pip, {"install", "--upgrade", "pip"}, 900},
      {pip, {"install", "-c", constraints.string(), "demucs", "numpy"}, 3600},
      {environment() / "bin/demucs", {"--help"}, 120},
  };
  ASSERT_EQ(calls.size(), expected.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[i].program, expected[i].program);
    EXPECT_EQ(calls[i].arguments, expected[i].arguments);
    EXPECT_EQ(calls[i].timeout, expected[i].timeout);
    EXPECT_EQ(calls[i].input, "");
    EXPECT_FALSE(calls[i].workingDirectory.has_value());
    for (const std::string& argument : calls[i].arguments) {
      EXPECT_EQ(argument.find("sudo"), std::string::npos);
      EXPECT_NE(argument, "--user");
    }
    // Only the check gets Demucs's own variables.
    EXPECT_EQ(calls[i].environment.empty(), i < 3);
  }

  // pip was held to the exact releases of the four packages that matter.
  const std::vector<json> log = installer.log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[2]["constraints"], std::string(NativeVocalSeparation::constraints()));
  std::vector<std::string> pinned;
  std::istringstream text{std::string(NativeVocalSeparation::constraints())};
  for (std::string line; std::getline(text, line);) {
    if (line.empty() || line[0] == '#') continue;
    // "name==1.2.3" passes: the equals signs are at 4, a digit follows, and the first four
    // characters are kept as the name. "name==2.*" fails on the asterisk, and "name>=2" has no
    // "==" at all.
    const std::size_t equals = line.find("==");
    ASSERT_NE(equals, std::string::npos) << line;
    EXPECT_NE(line.find_first_of("0123456789", equals), std::string::npos) << line;
    EXPECT_EQ(line.find_first_of("*<>~!,; ", equals), std::string::npos) << line;
    pinned.push_back(line.substr(0, equals));
  }
  std::sort(pinned.begin(), pinned.end());
  EXPECT_EQ(pinned, (std::vector<std::string>{"demucs", "numpy", "torch", "torchaudio"}));

  // pip's program was replaced by the launcher, and Settings finds it without being told.
  const std::string launcher = test::readFile(installed().executable);
  EXPECT_EQ(launcher.rfind("#!/bin/sh\n'''exec' \"${0%/*}/python\" -I \"$0\" \"$@\"\n", 0), 0u);
  EXPECT_NE(launcher.find("CHECKPOINT_NAME = \"" + kName + "\""), std::string::npos);
  test::TempDir preferences;
  platform::UserDefaults defaults("install", preferences.path());
  EXPECT_EQ(NativeVocalSeparation::locate(defaults), installed());
  // Neither installing nor locating stores a setting; the program is found by its place in the
  // tools folder alone.
  EXPECT_TRUE(defaults.keys().empty());

  // Everything written lies in the tools folder of the temporary home.
  for (const std::string& name : filesUnder(home.path())) {
    EXPECT_EQ(name.rfind(".local", 0), 0u) << name;
  }
  // The process runner's scratch files have to be gone once the installation returns.
  EXPECT_TRUE(std::filesystem::is_empty(runtime.path()));
  std::vector<std::string> beside;
  for (const auto& entry : std::filesystem::directory_iterator(installer.folder()))
    beside.push_back(entry.path().filename().string());
  std::sort(beside.begin(), beside.end());
  EXPECT_EQ(beside, (std::vector<std::string>{"log.jsonl", "pip", "python3", "site-packages"}));
}

TEST_F(DemucsInstall, FailuresSayWhichStepWentWrong) {
  struct Case {
    std::string name;
    std::optional<std::string> pipMode;  // none: no interpreter at the configured path
    std::string expected;
    // Counts the programs started up to the failure. A missing interpreter is noticed before
    // anything runs, hence 0; the pip cases have run venv, the upgrade and the installation, hence
    // 3, and never get to the check.
    std::size_t programs;
  };
  const std::vector<Case> cases = {
      {"no Python 3", std::nullopt,
       "Demucs installation failed: Python 3 is required. Install the python3 and python3-venv packages, then try "
       "again.",
       0},
      {"pip finds no matching release", "fail",
       "Demucs installation failed: ERROR: no matching distribution found for demucs\n", 3},
      {"pip leaves no program", "noprogram", "Demucs installed, but its executable was not found.", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own home, so an environment made by an earlier case can't change the
    // outcome of the next.
    test::TempDir caseHome;
    test::ScopedEnv caseHomeVariable("HOME", caseHome.path().string());
    calls.clear();
    NativeDemucsSetup given = setup();
    if (c.pipMode)
      installer.mode(*c.pipMode);
    else
      given.python = dir / "missing/python3";
    EXPECT_EQ(test::failureMessage([&] { install(given); }), c.expected);
    EXPECT_EQ(calls.size(), c.programs);
    if (!c.pipMode) {
      EXPECT_EQ(filesUnder(caseHome.path()),
                (std::vector<std::string>{".local", ".local/share", ".local/share/Vellumbright",
                                          ".local/share/Vellumbright/Tools"}));
    }
    EXPECT_FALSE(std::filesystem::exists(caseHome.path() / ".local/share/Vellumbright/Tools/torch"));
  }
  // None of these failures gets as far as the model, so the host is never asked for it.
  EXPECT_EQ(host.requests, 0);
}

TEST_F(DemucsInstall, AStopRequestEndsTheInstallAndEveryProgramItStarted) {
  // Adopts what pip leaves behind, so the test can see it end and reap it.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  installer.mode("sleep");
  ASSERT_EQ(::mkfifo((installer.folder() / "started.fifo").c_str(), 0600), 0);
  std::stop_source stop;
  // A plain bool is enough, because it is read only after the thread has been joined.
  bool cancelled = false;
  std::thread call([&] {
    try {
      NativeVocalSeparation::install({}, stop.get_token(), {}, setup());
    } catch (const platform::TaskCancelled&) {
      cancelled = true;
    }
  });
  std::ifstream started(installer.folder() / "started.fifo");
  std::string line;
  std::getline(started, line);
  EXPECT_EQ(line, "started");
  stop.request_stop();
  call.join();
  EXPECT_TRUE(cancelled);
  const std::vector<json> log = installer.log();
  ASSERT_FALSE(log.empty());
  const auto pip = log.back()["pid"].get<pid_t>();
  const auto helper = log.back()["helper"].get<pid_t>();
  EXPECT_TRUE(test::processEnded(helper));
  // Signal 0 delivers nothing and only asks whether the target exists. The negative number
  // addresses the whole process group, so ESRCH means that no member of pip's group is left.
  EXPECT_EQ(::kill(-pip, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_EQ(host.requests, 0);
}

TEST_F(DemucsInstall, TheModelIsFetchedOnceAndCheckedBeforeEveryRun) {
  const NativeDemucs demucs = install(setup());
  const std::filesystem::path checkpoint = tools() / "torch/hub/checkpoints" / kName;
  EXPECT_EQ(NativeVocalSeparation::checkpoint(), checkpoint);
  EXPECT_EQ(host.requests, 1);
  EXPECT_EQ(test::readFile(checkpoint), checkpoints.model);
  // The record beside the model is what later runs compare the file with: the SHA-256 in
  // hexadecimal and a newline.
  EXPECT_EQ(test::readFile(checkpoint.string() + ".sha256"), platform::Crypto::sha256Hex(checkpoints.model) + "\n");

  // A file that still matches is kept.
  lines.clear();
  install(setup());
  EXPECT_EQ(host.requests, 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Downloading the Demucs model…"), 0);

  // A changed file stops every run of the launcher until the next install fetches it again.
  {
    // One added byte changes the file's hash while the record keeps the old one, so the two no
    // longer agree.
    std::ofstream append(checkpoint, std::ios::binary | std::ios::app);
    append << "x";
  }
  EXPECT_EQ(test::failureMessage([&] { NativeVocalSeparation::check(demucs); }), kChanged);
  // 8820 interleaved samples in two channels at 44100 Hz make a tenth of a second of sound.
  test::writeFloatWave(dir / "render.wav", std::vector<float>(2 * 4410, 0.25f), 44100, 2);
  EXPECT_EQ(test::failureMessage([&] { NativeVocalSeparation::separate(dir / "render.wav", dir / "work", demucs); }),
            std::string("Vocal removal failed: ") + kChanged);
  lines.clear();
  install(setup());
  EXPECT_EQ(host.requests, 2);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Downloading the Demucs model…"), 1);
  EXPECT_EQ(test::readFile(checkpoint), checkpoints.model);
  EXPECT_EQ(NativeVocalSeparation::check(demucs), "Demucs is ready");
}

TEST_F(DemucsInstall, AModelThatCantBeFetchedSafelyFailsTheInstall) {
  struct Case {
    std::string name;
    std::string url;
    std::string expected;
    int requests;
  };
  // The request counts tell refusals apart. The http address is turned down without contacting the
  // host, while the redirect costs one request and is reported as HTTP 302 because it is not
  // followed.
  const std::vector<Case> cases = {
      {"not found", host.url("missing"), "Demucs installation failed: The Demucs model could not be downloaded (HTTP 404).", 1},
      {"closed half-way", host.url("cut"), "Demucs installation failed: The Demucs model download was incomplete. Try again.", 1},
      {"an http address", host.url("model", "http"),
       "Demucs installation failed: The Demucs model can only be downloaded over https.", 0},
      {"a redirect to http", host.url("redirect"),
       "Demucs installation failed: The Demucs model could not be downloaded (HTTP 302).", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir caseHome;
    test::ScopedEnv caseHomeVariable("HOME", caseHome.path().string());
    host.requests = 0;
    NativeDemucsSetup given = setup();
    given.modelURL = c.url;
    EXPECT_EQ(test::failureMessage([&] { install(given); }), c.expected);
    EXPECT_EQ(host.requests, c.requests);
    const std::filesystem::path folder = caseHome.path() / ".local/share/Vellumbright/Tools/torch/hub/checkpoints";
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    // An empty folder shows that neither a partial model nor a hash record stays behind, so a
    // later installation can't take half a file for a finished one.
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    // The launcher is already in pip's program's place, and runs nothing without a checked model.
    const NativeDemucs left = NativeDemucs{caseHome.path() / ".local/share/Vellumbright/Tools/demucs/bin/demucs",
                                           "Installed by Vellumbright", folder.parent_path().parent_path(),
                                           caseHome.path() / ".local/share/Vellumbright/Tools/huggingface"};
    EXPECT_EQ(test::failureMessage([&] { NativeVocalSeparation::check(left); }), kMissing);
  }
}

TEST_F(DemucsInstall, TheLauncherHandsDemucsItsArgumentsAndUnpicklesOnlyWeights) {
  const NativeDemucs demucs = install(setup());
  test::writeFloatWave(dir / "render.wav", std::vector<float>(2 * 4410, 0.25f), 44100, 2);
  const std::filesystem::path work = dir / "work";
  const std::filesystem::path stem = NativeVocalSeparation::separate(dir / "render.wav", work, demucs);
  EXPECT_EQ(stem, work / "htdemucs/render-audio/no_vocals.wav");
  EXPECT_EQ(test::readFile(stem), test::readFile(work / "render-audio.wav"));

  std::vector<json> runs;
  {
    std::ifstream in(environment() / "demucs-runs.jsonl");
    for (std::string line; std::getline(in, line);) runs.push_back(json::parse(line));
  }
  ASSERT_EQ(runs.size(), 2u);  // the check's "--help", then the separation
  EXPECT_EQ(runs[0]["argv"], json{"--help"});
  EXPECT_EQ(runs[1]["argv"], (json{"--two-stems=vocals", "-n", "htdemucs", "--device", "cpu", "-o", work.string(),
                                   (work / "render-audio.wav").string()}));
  EXPECT_EQ(runs[1]["prog"], "demucs");
  // Set by the -I in the launcher's second line, which keeps the user's Python variables and
  // packages out of the run.
  EXPECT_EQ(runs[1]["flags_isolated"], 1);
  EXPECT_EQ(runs[1]["TORCH_HOME"], (tools() / "torch").string());
  EXPECT_EQ(runs[1]["HF_HOME"], (tools() / "huggingface").string());
  // Demucs asked for a full unpickling; the launcher made it a weights-only one.
  const std::filesystem::path checkpoint = NativeVocalSeparation::checkpoint();
  const json load = json::parse(test::readFile(checkpoint.string() + ".load.json"));
  EXPECT_EQ(load["weights_only"], true);
  EXPECT_EQ(load["map_location"], "cpu");
  // The first name is the class that the served checkpoint refers to. Only these three may be
  // named by a file that is loaded.
  EXPECT_EQ(load["safe_globals"], (json{"demucs.htdemucs.HTDemucs", "demucs.hdemucs.HDemucs", "demucs.demucs.Demucs"}));

  // A checkpoint that needs any other global fails the run, and runs nothing of its own, even
  // with its SHA-256 on record.
  test::writeFile(checkpoint, checkpoints.hostile);
  // Without a matching record the launcher would stop at the changed file, and the unpickler's own
  // refusal would not be tested.
  test::writeFile(checkpoint.string() + ".sha256", platform::Crypto::sha256Hex(checkpoints.hostile) + "\n");
  const std::string failure =
      test::failureMessage([&] { NativeVocalSeparation::separate(dir / "render.wav", dir / "work2", demucs); });
  EXPECT_EQ(failure.rfind("Vocal removal failed: ", 0), 0u) << failure;
  EXPECT_NE(failure.find("Unsupported global: GLOBAL posix.system"), std::string::npos) << failure;
  // The marker appears only if the pickled shell command ran, so its absence shows that the load
  // was refused before the call was made.
  EXPECT_FALSE(std::filesystem::exists(dir / "hostile-ran"));
  EXPECT_FALSE(std::filesystem::exists(dir / "work2/htdemucs"));
}

// Only on request, with the network: VB_REAL_DEMUCS=install builds the real environment in
// this user's tools folder from the pinned releases and separates a spoken line with it.
TEST(RealDemucs, InstallsIntoItsOwnEnvironmentAndSeparates) {
  const char* real = std::getenv("VB_REAL_DEMUCS");
  // An unset variable and any value other than "install" both skip the test, so an ordinary run
  // downloads nothing here.
  if (!real || std::string(real) != "install") GTEST_SKIP() << "VB_REAL_DEMUCS is not \"install\"";
  test::TempDir dir;
  std::vector<std::string> lines;
  const NativeDemucs demucs = NativeVocalSeparation::install([&](const std::string& line) { lines.push_back(line); });
  EXPECT_EQ(demucs.origin, "Installed by Vellumbright");
  EXPECT_EQ(NativeVocalSeparation::check(demucs), "Demucs is ready");
  // Needs espeak-ng on the machine, which provides real speech to separate.
  test::runProgram({"espeak-ng", "-w", (dir / "speech.wav").string(), "A short line to separate from nothing."});
  const auto stems = NativeVocalSeparation::stems(dir / "speech.wav", dir / "work", demucs);
  // A plain PCM WAV header takes 44 bytes, so a larger file holds more than an empty header.
  EXPECT_GT(std::filesystem::file_size(stems.music), 44u);
  EXPECT_GT(std::filesystem::file_size(stems.vocals), 44u);
}

}  // namespace
}  // namespace vb
