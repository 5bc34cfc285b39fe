#pragma once
// Running one outside program: its path and arguments as a list (no shell, no search of PATH),
// bytes for its standard input, a time limit on the clock that keeps counting while the
// computer sleeps, and what it printed (standard output and standard error together, in the
// order written).
//
// Input and output go through files in a private work folder, so neither a large input nor a
// large output can stall the program or the caller; only the last `outputLimit` bytes are read
// back. The program leads a process group of its own: a time limit or a stop request sends
// SIGTERM to the whole group and SIGKILL `killDelay` seconds later, and the call returns only
// after that, so nothing the program started is left running.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace vb::platform {

struct ProcessRequest {
  std::filesystem::path program;
  std::vector<std::string> arguments;
  std::string input;
  // Seconds; must be positive (infinity: no limit).
  double timeout = 60;
  // Laid over the caller's own environment (and "COPYFILE_DISABLE" = "1"); a later entry of
  // the same name wins.
  std::vector<std::pair<std::string, std::string>> environment;
  // None: the caller's current folder.
  std::optional<std::filesystem::path> workingDirectory;
};

struct ProcessResult {
  // The exit status, or 128 + the signal number for a program ended by a signal.
  int status = 0;
  // The time limit passed and the program was stopped; `output` is then left empty.
  bool timedOut = false;
  // The last `Process::outputLimit` bytes the program printed.
  std::string output;
};

// A program started to keep running beside this one and be talked to over pipes.
struct SpawnedProcess {
  pid_t pid = -1;
  // Becomes readable (poll) once the program has ended.
  int exited = -1;
  // This side's ends of the pipes, in the order asked for.
  std::vector<int> pipes;
};

struct Process {
  static constexpr std::size_t outputLimit = 128000;
  static constexpr double killDelay = 0.3;

  // Runs the program to its end. Throws platform::TaskCancelled when `stop` is requested before
  // the start or while the program runs (after stopping it; a passed time limit takes
  // precedence), std::invalid_argument for a limit that is not positive, and
  // std::runtime_error naming the cause when the work folder, its files or the program can't
  // be made or started. The work folder is gone when the call returns, whatever the outcome.
  static ProcessResult run(const ProcessRequest& request, std::stop_token stop = {});

  // Starts `program` with `arguments` (the first one after the program's path) and the caller's
  // environment, its standard streams on /dev/null, leading a process group of its own. Each
  // entry of `childReads` gives it one pipe, on descriptors 3, 4, ... in order: the program
  // reads that pipe when the entry is true and writes it otherwise. Throws std::runtime_error
  // naming the cause when it can't be started; nothing is left open then.
  static SpawnedProcess spawn(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                              const std::vector<bool>& childReads);
  // Closes this side's pipes, gives the program `grace` seconds to end, then kills its whole
  // group and waits for it. Does nothing for a process that was never started.
  static void end(SpawnedProcess& process, double grace) noexcept;
};

}  // namespace vb::platform
