#include "VellumbrightCore/Vast/NativeProcess.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "Platform/Clock.hpp"
#include "Platform/Wait.hpp"
#include "TestSupport/FailureMessage.hpp"
#include "TestSupport/ProcessEnd.hpp"
#include "TestSupport/TempDir.hpp"

namespace vb {
namespace {

const char* const kTimedOut = "The server operation timed out. Check server state before trying again.";
const char* const kSilentFailure = "Server operation failed. Refresh and inspect its state before retrying.";

// Every call's work folder goes under a private base of the test's own, so leftovers show.
class NativeProcessTest : public ::testing::Test {
 protected:
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(runtime.path())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  static NativeProcess::Call shell(const std::string& script, double timeout = 30) {
    NativeProcess::Call call;
    call.program = "/bin/sh";
    call.arguments = {"-c", script};
    call.timeout = timeout;
    return call;
  }

  test::TempDir runtime;
  test::ScopedEnv runtimeDir{"XDG_RUNTIME_DIR", runtime.path().string()};
  test::TempDir scratch;
};

std::string digits(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += static_cast<char>('0' + (i * 7 + i / 10) % 10);
  return text;
}

// Text no redaction touches (no run of hexadecimal digits).
std::string words(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += i % 6 == 5 ? ' ' : static_cast<char>('g' + (i * 7 + i / 10) % 20);
  return text;
}

TEST_F(NativeProcessTest, ReturnsWhatTheProgramPrintedUpToItsLastBytes) {
  struct Case {
    std::string name;
    std::string script;
    std::string input;
    std::string expected;
  };
  test::writeFile(scratch / "long.txt", digits(200'000));
  const std::vector<Case> cases = {
      {"200,000 bytes keep the last 128,000", "cat '" + (scratch / "long.txt").string() + "'", "",
       digits(200'000).substr(72'000)},
      {"ten bytes come back whole", "printf 0123456789", "", "0123456789"},
      {"standard error alone is the output", "printf 'only errors' >&2", "", "only errors"},
      {"both streams in the order written", "printf a; printf b >&2; printf c", "", "abc"},
      {"standard input reaches the program", "cat", "fed through a file", "fed through a file"},
      {"empty input ends at once", "cat; printf done", "", "done"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NativeProcess::Call call = shell(c.script);
    call.input = c.input;
    EXPECT_EQ(NativeProcess::run(call), c.expected);
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(NativeProcessTest, FailuresCarryTheRedactedOutputTail) {
  struct Case {
    std::string name;
    std::string script;
    std::string expected;
  };
  const std::string longLine = words(5'000);
  test::writeFile(scratch / "tail.txt", longLine);
  const std::vector<Case> cases = {
      {"a key in the output is removed, the line end kept", "printf 'API key: sk-test\\n'; exit 3",
       "API key: [redacted]\n"},
      {"no output", "exit 1", kSilentFailure},
      {"only the last 4,000 bytes", "cat '" + (scratch / "tail.txt").string() + "'; exit 2", longLine.substr(1'000)},
      {"a character cut at the window's start is repaired",
       "printf '\\303\\251'; head -c 3999 '" + (scratch / "tail.txt").string() + "'; exit 4",
       "\xEF\xBF\xBD" + longLine.substr(0, 3'999)},
      {"killed by a signal", "printf 'dying'; kill -9 $$", "dying"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test::failureMessage([&] { NativeProcess::run(shell(c.script)); }), c.expected);
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(NativeProcessTest, EnvironmentIsTheCallersWithTheGivenEntriesLaidOver) {
  test::ScopedEnv inherited("VB_PROCESS_TEST_INHERITED", "from the caller");
  NativeProcess::Call call = shell("printf '%s|%s|%s|%s' \"$VB_PROCESS_TEST_INHERITED\" \"$COPYFILE_DISABLE\" "
                                   "\"$TORCH_HOME\" \"$(pwd)\"");
  call.environment = {{"TORCH_HOME", "/models/torch"}};
  call.workingDirectory = scratch.path();
  EXPECT_EQ(NativeProcess::run(call),
            "from the caller|1|/models/torch|" + std::filesystem::canonical(scratch.path()).string());

  call.environment = {{"COPYFILE_DISABLE", "0"}};
  call.workingDirectory.reset();
  EXPECT_EQ(NativeProcess::run(call).substr(0, 18), "from the caller|0|");
}

TEST_F(NativeProcessTest, AProgramThatCannotStartLeavesNothingBehind) {
  NativeProcess::Call call;
  call.program = scratch / "missing";
  const std::string message = test::failureMessage([&] { NativeProcess::run(call); });
  EXPECT_NE(message.find("Could not start " + (scratch / "missing").string()), std::string::npos) << message;

  test::writeFile(scratch / "plain.txt", "not a program");
  call.program = scratch / "plain.txt";
  EXPECT_NE(test::failureMessage([&] { NativeProcess::run(call); }).find("Permission denied"), std::string::npos);
  EXPECT_TRUE(leftovers().empty());

  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_THROW(NativeProcess::run(shell("printf never"), stopped.get_token()), platform::TaskCancelled);
  EXPECT_TRUE(leftovers().empty());
}

std::string readLine(const std::filesystem::path& fifo) {
  std::ifstream in(fifo);
  std::string line;
  std::getline(in, line);
  return line;
}

TEST_F(NativeProcessTest, ATimeLimitStopsEvenAProgramThatIgnoresSigterm) {
  // Adopts what the program leaves behind, so the test can see it end.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const std::filesystem::path ids = scratch / "ids";
  const std::string script = "trap '' TERM; ( trap '' TERM; exec sleep 1000 ) & printf '%s %s' $$ $! > '" +
                             ids.string() + "'; printf 'late'; wait";
  const double started = platform::Clock::uptime();
  EXPECT_EQ(test::failureMessage([&] { NativeProcess::run(shell(script, 0.2)); }), kTimedOut);
  EXPECT_GE(platform::Clock::uptime() - started, 0.2 + 0.3);
  std::istringstream read(test::readFile(ids));
  pid_t leader = 0, helper = 0;
  read >> leader >> helper;
  ASSERT_GT(helper, 0);
  EXPECT_TRUE(test::processEnded(helper));
  EXPECT_EQ(::kill(-leader, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(NativeProcessTest, AStopRequestEndsTheWholeGroupWithACancellation) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const std::filesystem::path fifo = scratch / "started.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::filesystem::path ids = scratch / "ids";
  const std::string script = "( trap '' TERM; exec sleep 1000 ) & printf '%s %s' $$ $! > '" + ids.string() +
                             "'; echo started > '" + fifo.string() + "'; wait";
  std::stop_source stop;
  std::string outcome;
  std::thread call([&] {
    outcome = test::failureMessage([&] {
      try {
        NativeProcess::run(shell(script), stop.get_token());
      } catch (const platform::TaskCancelled&) {
        throw NativeFailure("cancelled");
      }
    });
  });
  EXPECT_EQ(readLine(fifo), "started");
  stop.request_stop();
  call.join();
  EXPECT_EQ(outcome, "cancelled");
  std::istringstream read(test::readFile(ids));
  pid_t leader = 0, helper = 0;
  read >> leader >> helper;
  ASSERT_GT(helper, 0);
  EXPECT_TRUE(test::processEnded(helper));
  EXPECT_EQ(::kill(-leader, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
}  // namespace vb
