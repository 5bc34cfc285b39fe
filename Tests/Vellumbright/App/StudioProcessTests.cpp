// The built studio as a user runs it: its own process on a private X server, with a fresh home
// folder, driven through its window, and ended the ways a desktop session ends it.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <memory>

#include <gtest/gtest.h>

#include "TestSupport/ChildProcess.hpp"
#include "TestSupport/TempDir.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"

namespace vb {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Both lines have to match the engine log's wording exactly. The first is searched for anywhere in
// the log; the second is compared with the whole message of the log's last line.
const char* const connectedLine = "Native engine connected. No Node process or local web server.";
const char* const disconnectedLine = "Native engine disconnected. SQLite library closed.";

// Where the welcome's Start Engine button sits in the 1380 × 880 window, below the sample
// projects card in its first-visit look.
constexpr int startButtonX = 720;
// Measured from the window's top left corner, not the screen's, so a layout change above the
// button moves the target and these two numbers must follow.
constexpr int startButtonY = 547;

// Trailing newlines are dropped first, so the line that ends the file counts and not the emptiness
// after it: "a\nb\n" gives "b". Text without an inner newline comes back whole, and empty text
// stays empty.
std::string lastLine(const std::string& text) {
  std::string trimmed = text;
  while (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
  const auto start = trimmed.rfind('\n');
  return start == std::string::npos ? trimmed : trimmed.substr(start + 1);
}

// Gives each test its own home folder and X server. The path helpers rebuild the folders the
// studio is expected to derive from the variables in environment(), so the two have to change
// together.
class StudioProcess : public ::testing::Test {
 public:
  // The folders must exist before the studio starts, because logShows() puts its watch on the log
  // folder itself. The display comes last; a fatal failure here keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(fs::exists(VB_APP_PROGRAM)) << VB_APP_PROGRAM;
    for (const auto& folder : {config(), data(), logs()}) fs::create_directories(folder);
    startDisplay();
  }

  fs::path config() const { return home.path() / "config"; }
  fs::path data() const { return home.path() / "data"; }
  fs::path logs() const { return home.path() / "state" / "Vellumbright" / "Logs"; }
  fs::path engineLog() const { return logs() / "engine.log"; }
  fs::path mediaRoot() const { return data() / "Vellumbright" / "NativeLibrary"; }

  // Xvfb picks a free display and names it on a pipe once it accepts clients.
  void startDisplay() {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    display = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(ready[1]), "-screen", "0", "1400x900x24",
                                 "-nolisten", "tcp"},
        std::map<std::string, std::optional<std::string>>{}, home.path() / "xvfb.log");
    ::close(ready[1]);
    // The parent's copy of the write end is closed by now, so if the server dies the read reports
    // end of file instead of waiting out the deadline.
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // A read may deliver only part of the number, so the newline marks its end. The time left is
    // worked out anew on each turn, which keeps the 20 seconds a limit for the whole wait.
    while (number.empty() || number.back() != '\n') {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd watch{ready[0], POLLIN, 0};
      if (left.count() <= 0 || ::poll(&watch, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[16];
      const auto got = ::read(ready[0], buffer, sizeof buffer);
      if (got <= 0) break;
      number.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(ready[0]);
    ASSERT_FALSE(number.empty()) << test::readFile(home.path() / "xvfb.log");
    // Drops the newline: "99\n" becomes display ":99".
    number.pop_back();
    displayName = ":" + number;
  }

  // Needs displayName, so it is only useful after startDisplay(). XDG_STATE_HOME is the parent of
  // the folder logs() names, which is how the tests find the engine log.
  std::map<std::string, std::optional<std::string>> environment() const {
    return {
        {"HOME", home.path().string()},
        {"XDG_CONFIG_HOME", config().string()},
        {"XDG_DATA_HOME", data().string()},
        {"XDG_STATE_HOME", (home.path() / "state").string()},
        {"DISPLAY", displayName},
        {"QT_QPA_PLATFORM", "xcb"},
        {"QT_MEDIA_BACKEND", "ffmpeg"},
        {"VB_TESTING", std::nullopt},
    };
  }

  std::unique_ptr<test::ChildProcess> startStudio() {
    return std::make_unique<test::ChildProcess>(std::vector<std::string>{VB_APP_PROGRAM}, environment(),
                                                home.path() / "studio.log");
  }

  // Runs xdotool on the private display; the window search waits until the studio's window shows.
  void xdotool(const std::vector<std::string>& arguments) {
    std::vector<std::string> command{"xdotool"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    test::ChildProcess tool(command, environment(), home.path() / "xdotool.log");
    ASSERT_EQ(tool.exitWithin(30s), 0) << test::readFile(home.path() / "xdotool.log");
  }

  void waitForWindow() { xdotool({"search", "--sync", "--onlyvisible", "--name", "^Vellumbright$"}); }

  // The search waits for the window by itself, so no waitForWindow() is needed before it. "%1"
  // stands for the first window found, and makes the coordinates relative to it.
  void clickStartEngine() {
    xdotool({"search", "--sync", "--onlyvisible", "--name", "^Vellumbright$", "mousemove", "--window", "%1",
             std::to_string(startButtonX), std::to_string(startButtonY), "click", "1"});
  }

  // Watches the log folder and returns once the engine log holds `text`; false after `limit`.
  bool logShows(const std::string& text, std::chrono::milliseconds limit) {
    // The watch is set up before the first look at the file. A line written between that look and
    // the poll then leaves an event queued, and the poll returns at once instead of sleeping
    // through it.
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ::inotify_add_watch(watch, logs().c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool found = false;
    for (;;) {
      std::error_code ec;
      // The file is read before the time is checked, so text that arrives just as the limit runs
      // out is still found, and even a zero limit gets one look.
      if (fs::exists(engineLog(), ec) && test::readFile(engineLog()).find(text) != std::string::npos) {
        found = true;
        break;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd ready{watch, POLLIN, 0};
      ::poll(&ready, 1, static_cast<int>(left.count()));
      char events[4096];
      // Empties the queue so that old events don't wake the next poll. The descriptor is
      // non-blocking, so the read fails once nothing is left and the loop ends.
      while (::read(watch, events, sizeof events) > 0) {
      }
    }
    ::close(watch);
    return found;
  }

  std::string studioOutput() const { return test::readFile(home.path() / "studio.log"); }

  // Declared before the display so that it is destroyed after it: the server's log lies in this
  // folder.
  test::TempDir home;
  std::unique_ptr<test::ChildProcess> display;
  std::string displayName;
};

// One way to end the studio. The quit function gets both the fixture, for xdotool, and the
// process, for signals; the name becomes part of the test's name, so it may hold only letters,
// digits and underscores.
struct QuitWay {
  const char* name;
  void (*quit)(StudioProcess&, test::ChildProcess&);
};

class StudioProcessQuit : public StudioProcess, public ::testing::WithParamInterface<QuitWay> {};

// Waits for the connected line before quitting, so the quit meets a running engine. The exit
// status, the log's last line and a fresh connection each check a different part of the shutdown.
TEST_P(StudioProcessQuit, WithTheEngineRunningClosesTheLibraryAndEnds) {
  auto studio = startStudio();
  clickStartEngine();
  ASSERT_TRUE(logShows(connectedLine, 30s)) << studioOutput();
  GetParam().quit(*this, *studio);
  const auto status = studio->waitFor(9s);
  ASSERT_TRUE(status.has_value()) << "still running 9 s after the quit\n" << studioOutput();
  EXPECT_EQ(*status, 0) << studioOutput();
  // The first 21 characters stand before the message on a log line and are cut off, leaving only
  // the message to compare.
  EXPECT_EQ(lastLine(test::readFile(engineLog())).substr(21), disconnectedLine);
  // The lease was given back: another engine opens the library at once.
  NativeEngine next("vellumbright_desktop", mediaRoot());
  EXPECT_NO_THROW(next.connect());
  next.close();
}

INSTANTIATE_TEST_SUITE_P(
    Ways, StudioProcessQuit,
    ::testing::Values(QuitWay{"Sigterm", [](StudioProcess&, test::ChildProcess& studio) { studio.signal(SIGTERM); }},
                      QuitWay{"QuitShortcut",
                              [](StudioProcess& test, test::ChildProcess&) {
                                // No window is named, so the keys go to whichever one has the
                                // focus.
                                test.xdotool({"key", "ctrl+q"});
                              }}),
    [](const auto& info) { return std::string(info.param.name); });

// Waiting for the window first makes sure the signal reaches a studio that is already up. Since
// the engine was never started, no library folder may appear, and the limit is 2 seconds instead
// of 9.
TEST_F(StudioProcess, QuittingWithTheEngineStoppedEndsAtOnce) {
  auto studio = startStudio();
  waitForWindow();
  studio->signal(SIGTERM);
  const auto status = studio->waitFor(2s);
  ASSERT_TRUE(status.has_value()) << "still running 2 s after SIGTERM\n" << studioOutput();
  EXPECT_EQ(*status, 0) << studioOutput();
  EXPECT_FALSE(fs::exists(mediaRoot() / "Library"));
}

}  // namespace
}  // namespace vb
