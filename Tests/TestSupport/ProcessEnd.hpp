#pragma once
// Waits (bounded) for a process that is not necessarily the test's child to end, sleeping on
// nothing but the process itself; a child or an adopted orphan is reaped too.
#include <poll.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace vb::test {

inline bool processEnded(pid_t pid, int milliseconds = 10'000) {
  const int handle = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (handle < 0) return errno == ESRCH;
  pollfd watched{handle, POLLIN, 0};
  const bool done = ::poll(&watched, 1, milliseconds) == 1;
  ::close(handle);
  int status = 0;
  ::waitpid(pid, &status, WNOHANG);
  return done;
}

}  // namespace vb::test
