#pragma once
// The program's own Chromium window, driven over the DevTools protocol on a private pipe
// (`--remote-debugging-pipe`: commands on the browser's fd 3, replies on its fd 4, each message
// JSON ended by a NUL byte). No debugging port is opened, so no other program on the computer
// can drive it, and it keeps a profile of its own, never the user's everyday one.
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vb::platform {

// The browser could not be started or reached, a script threw, or the time ran out.
struct BrowserFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct ChromiumOptions {
  std::filesystem::path program = "/usr/bin/chromium";
  // Given to the browser after its own and before the start page.
  std::vector<std::string> arguments;
  // The profile folder (`--user-data-dir`), made owner-only (0700) when it is started.
  std::filesystem::path profile;
  // Opened in the first window.
  std::string startPage;
};

class Chromium {
 public:
  explicit Chromium(ChromiumOptions options);
  // Closes the browser and ends every process it started.
  ~Chromium();
  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;

  // Runs `script` in the first page whose address is `origin` or lies under it (`origin` + "/")
  // and returns its value as text: a string as it is, another value as JSON, undefined and null
  // as "". No such page gives "". The browser is started first when it is not running (again,
  // after the user closed it), and then the start page is let load before the script runs.
  // One script runs at a time. Throws BrowserFailure when the browser can't be started or
  // reached, the script throws, or `timeout` seconds pass.
  std::string run(const std::string& origin, const std::string& script, double timeout);

  // The browser's process while it runs.
  std::optional<pid_t> pid() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vb::platform
