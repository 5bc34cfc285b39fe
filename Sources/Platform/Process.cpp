#include "Platform/Process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <stdexcept>

#include "Platform/Clock.hpp"
#include "Platform/Wait.hpp"
#include "Platform/WorkFolder.hpp"

extern char** environ;

namespace vb::platform {

namespace {

std::runtime_error systemFailure(const std::string& what, int error) {
  return std::runtime_error(what + ": " + std::strerror(error) + ".");
}

class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// Removes the call's work folder on every way out.
struct FolderRemoval {
  std::filesystem::path folder;
  ~FolderRemoval() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

void writeAll(int fd, const std::string& bytes, const std::filesystem::path& file) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (written < 0) {
      if (errno == EINTR) continue;
      throw systemFailure("Could not write " + file.string(), errno);
    }
    done += static_cast<std::size_t>(written);
  }
}

std::vector<std::string> environmentFor(const ProcessRequest& request) {
  std::map<std::string, std::string> merged;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string text = *entry;
    const auto equals = text.find('=');
    if (equals != std::string::npos) merged[text.substr(0, equals)] = text.substr(equals + 1);
  }
  merged["COPYFILE_DISABLE"] = "1";
  for (const auto& [name, value] : request.environment) merged[name] = value;
  std::vector<std::string> lines;
  lines.reserve(merged.size());
  for (const auto& [name, value] : merged) lines.push_back(name + "=" + value);
  return lines;
}

void arm(int timer, double seconds) {
  itimerspec when{};
  const double whole = std::floor(seconds);
  when.it_value.tv_sec = static_cast<time_t>(whole);
  when.it_value.tv_nsec = static_cast<long>((seconds - whole) * 1e9);
  // A zero value would disarm the timer instead of firing at once.
  if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
  ::timerfd_settime(timer, 0, &when, nullptr);
}

std::string tail(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) throw systemFailure("Could not read the program's output", errno);
  const auto size = static_cast<std::size_t>(info.st_size);
  const std::size_t from = size >= Process::outputLimit ? size - Process::outputLimit : 0;
  std::string bytes(size - from, '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(from + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      throw systemFailure("Could not read the program's output", errno);
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  bytes.resize(done);
  return bytes;
}

int exitStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 255;
}

}  // namespace

ProcessResult Process::run(const ProcessRequest& request, std::stop_token stop) {
  if (!(request.timeout > 0)) throw std::invalid_argument("A program's time limit must be positive.");
  if (stop.stop_requested()) throw TaskCancelled();

  FolderRemoval removal{WorkFolder::make("vellumbright-process-")};
  const std::filesystem::path inputFile = removal.folder / "input";
  const std::filesystem::path outputFile = removal.folder / "output";
  Descriptor input(::open(inputFile.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (input.get() < 0) throw systemFailure("Could not create " + inputFile.string(), errno);
  writeAll(input.get(), request.input, inputFile);
  if (::lseek(input.get(), 0, SEEK_SET) != 0) throw systemFailure("Could not read " + inputFile.string(), errno);
  Descriptor output(::open(outputFile.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (output.get() < 0) throw systemFailure("Could not create " + outputFile.string(), errno);

  Descriptor timer(::timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK));
  Descriptor stopped(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (timer.get() < 0 || stopped.get() < 0) throw systemFailure("Could not watch the program", errno);

  std::vector<std::string> arguments;
  arguments.push_back(request.program.string());
  arguments.insert(arguments.end(), request.arguments.begin(), request.arguments.end());
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<std::string> lines = environmentFor(request);
  std::vector<char*> envp;
  for (auto& line : lines) envp.push_back(line.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, output.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, output.get(), 2);
  // Nothing else the program happens to have open reaches the program.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (request.workingDirectory) posix_spawn_file_actions_addchdir_np(&actions, request.workingDirectory->c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) throw systemFailure("Could not start " + request.program.string(), spawned);

  Descriptor exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (exited.get() < 0) {
    // Without a handle on its end the program can't be watched; take it down at once.
    const int error = errno;
    ::kill(-pid, SIGKILL);
    int ignored = 0;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    throw systemFailure("Could not watch " + request.program.string(), error);
  }
  if (std::isfinite(request.timeout)) arm(timer.get(), request.timeout);
  std::stop_callback onStop(stop, [&] {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = ::write(stopped.get(), &one, sizeof one);
  });

  bool timedOut = false, cancelled = false, terminating = false, killed = false, ended = false;
  while (!ended || (terminating && !killed)) {
    pollfd watched[3] = {{exited.get(), POLLIN, 0}, {timer.get(), POLLIN, 0}, {stopped.get(), POLLIN, 0}};
    // While stopping, a stop request has nothing more to do; once the program has ended, only
    // the delayed SIGKILL to what it left behind is awaited.
    const nfds_t count = terminating || ended ? 2 : 3;
    if (ended) watched[0].fd = -1;
    if (::poll(watched, count, -1) < 0) {
      if (errno == EINTR) continue;
      ::kill(-pid, SIGKILL);
      break;
    }
    if (watched[0].revents & POLLIN) ended = true;
    if (watched[1].revents & POLLIN) {
      std::uint64_t expirations = 0;
      [[maybe_unused]] ssize_t ignored = ::read(timer.get(), &expirations, sizeof expirations);
      if (terminating) {
        ::kill(-pid, SIGKILL);
        killed = true;
      } else if (!ended) {
        timedOut = true;
      }
    }
    if (count == 3 && (watched[2].revents & POLLIN) && !terminating && !ended) cancelled = true;
    if ((timedOut || cancelled) && !terminating) {
      // The program's group, so helpers it started go too; the end of the leader is still
      // awaited before the call returns. The leader is reaped only after the SIGKILL, so its
      // process id, which names the group, can't have been handed to another program by then.
      terminating = true;
      ::kill(-pid, SIGTERM);
      arm(timer.get(), killDelay);
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }

  ProcessResult result;
  result.timedOut = timedOut;
  if (timedOut) return result;
  if (cancelled || stop.stop_requested()) throw TaskCancelled();
  result.status = exitStatus(status);
  result.output = tail(output.get());
  return result;
}

namespace {

// Above the numbers a child's standard and pipe descriptors take, so no dup2 in the child maps a
// descriptor onto itself and keeps it close-on-exec.
int aboveChildDescriptors(int fd, std::size_t pipes) {
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, static_cast<int>(3 + pipes + 8));
  const int error = errno;
  ::close(fd);
  if (moved < 0) throw systemFailure("Couldn't prepare a pipe", error);
  return moved;
}

}  // namespace

SpawnedProcess Process::spawn(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                              const std::vector<bool>& childReads) {
  std::vector<int> ours, theirs;
  auto closeAll = [&] {
    for (int fd : ours) ::close(fd);
    for (int fd : theirs) ::close(fd);
  };
  try {
    for (bool reads : childReads) {
      int ends[2];
      if (::pipe2(ends, O_CLOEXEC) != 0) throw systemFailure("Couldn't make a pipe", errno);
      // ends[0] is read, ends[1] written.
      const int child = reads ? ends[0] : ends[1];
      const int parent = reads ? ends[1] : ends[0];
      theirs.push_back(aboveChildDescriptors(child, childReads.size()));
      ours.push_back(aboveChildDescriptors(parent, childReads.size()));
    }
  } catch (...) {
    closeAll();
    throw;
  }

  std::vector<std::string> texts = {program.string()};
  texts.insert(texts.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attributes);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  for (std::size_t i = 0; i < theirs.size(); ++i)
    ::posix_spawn_file_actions_adddup2(&actions, theirs[i], static_cast<int>(3 + i));
  sigset_t none, defaults;
  sigemptyset(&none);
  sigfillset(&defaults);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  ::posix_spawnattr_setsigdefault(&attributes, &defaults);
  ::posix_spawnattr_setpgroup(&attributes, 0);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t child = -1;
  const int spawned = ::posix_spawn(&child, argv[0], &actions, &attributes, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  for (int fd : theirs) ::close(fd);
  theirs.clear();
  if (spawned != 0) {
    closeAll();
    throw systemFailure("Couldn't start " + program.string(), spawned);
  }
  SpawnedProcess process;
  process.pid = child;
  process.exited = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  process.pipes = std::move(ours);
  return process;
}

void Process::end(SpawnedProcess& process, double grace) noexcept {
  for (int& fd : process.pipes) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  if (process.pid <= 0) return;
  bool gone = false;
  if (process.exited >= 0) {
    const double deadline = Clock::uptime() + grace;
    for (;;) {
      const double left = deadline - Clock::uptime();
      pollfd wait{process.exited, POLLIN, 0};
      const int ready = ::poll(&wait, 1, left > 0 ? static_cast<int>(left * 1000) + 1 : 0);
      if (ready < 0 && errno == EINTR) continue;
      gone = ready > 0;
      break;
    }
  }
  // Whatever the program started goes with it.
  ::kill(-process.pid, SIGKILL);
  if (!gone) ::kill(process.pid, SIGKILL);
  while (::waitpid(process.pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (process.exited >= 0) ::close(process.exited);
  process.exited = -1;
  process.pid = -1;
}

}  // namespace vb::platform
