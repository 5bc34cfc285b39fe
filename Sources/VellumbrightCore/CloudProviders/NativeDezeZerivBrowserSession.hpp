#pragma once
// The DezeZeriv session of the user's signed-in web site, borrowed from the program's own
// browser window: the page is asked for a session token, which is checked, kept in memory while
// fresh and handed to the web-session renders. The path is switched on by connecting once and
// stays on (a user default) until disconnected; the token itself is never stored.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "Platform/Clock.hpp"
#include "Platform/Uuid.hpp"
#include "Platform/Wait.hpp"

namespace vb {

namespace platform {
class UserDefaults;
class Chromium;
}

// What a session token says: its user and when it expires (seconds since 1970).
struct NativeDezeZerivBrowserClaims {
  std::string user;
  double expires = 0;
};

class NativeDezeZerivBrowserSession {
 public:
  // The user default that switches the path on.
  static constexpr const char* enabledKey = "native.dezeZeriv.browser.enabled";
  // The browser program, and extra arguments for it (a list of texts).
  static constexpr const char* programKey = "native.dezeZeriv.browser.program";
  static constexpr const char* argumentsKey = "native.dezeZeriv.browser.arguments";
  static constexpr const char* defaultProgram = "/usr/bin/chromium";
  // Seconds one script may take, browser start included.
  static constexpr double scriptTimeout = 20;
  // A cached token is handed out while it lasts longer than this.
  static constexpr double freshness = 15;
  // Looks for the token after the request, and the time between them.
  static constexpr int looks = 10;
  static constexpr double lookInterval = 0.3;

  static constexpr const char* accessFailure =
      "Browser access failed. Vellumbright could not start or reach its browser window; check that Chromium is "
      "installed, then try again.";
  static constexpr const char* switchedOff =
      "Connect DezeZeriv Seedance 2.5 to your browser login in Settings → Connections.";
  static constexpr const char* expired = "The DezeZeriv browser session expired. Sign in again in the browser.";
  static constexpr const char* noSession = "DezeZeriv returned no browser session.";

  // Runs a script in the site's page and returns its value as text ("" without such a page).
  using Javascript = std::function<std::string(const std::string& source, std::stop_token stop)>;

  struct Options {
    // Empty: the program's own Chromium, started on first use with the web site open and kept
    // running while this session lives.
    Javascript javascript;
    platform::WaitFunction wait;        // empty: platform::waitFor
    platform::NowFunction now;          // empty: Clock::now
    platform::UuidFunction uuid;        // empty: Uuid::make
    platform::UserDefaults* defaults = nullptr;  // none: the standard defaults
  };

  NativeDezeZerivBrowserSession();
  explicit NativeDezeZerivBrowserSession(Options options);
  ~NativeDezeZerivBrowserSession();
  NativeDezeZerivBrowserSession(const NativeDezeZerivBrowserSession&) = delete;
  NativeDezeZerivBrowserSession& operator=(const NativeDezeZerivBrowserSession&) = delete;

  // The one session every user of the path goes through.
  static NativeDezeZerivBrowserSession& shared();
  // The switch in the standard defaults.
  static bool isEnabled();

  // Checks a session token: three dot-separated pieces ("DezeZeriv returned no browser session."
  // otherwise) whose middle one is a JSON object issued by the site's sign-in service, naming a
  // user, that expires after `now` (`expired` otherwise). A payload that is not JSON throws the
  // JSON reader's error.
  static NativeDezeZerivBrowserClaims claims(const std::string& token, double now = platform::Clock::now());

  // Reads a fresh token from the site's page and switches the path on. A failure leaves the
  // switch as it was.
  void connect(std::stop_token stop = {});
  // Forgets the token and switches the path off; the page is left alone.
  void disconnect();
  // A token that lasts more than `freshness` seconds: the cached one, else a fresh read.
  std::string token(std::stop_token stop = {});

  std::optional<std::string> cached() const;
  bool enabled() const;

 private:
  std::string javascript(const std::string& source, std::stop_token stop);
  std::string readToken(std::stop_token stop);
  platform::UserDefaults& defaults() const;

  Options options_;
  mutable std::mutex mutex_;
  std::optional<std::string> cached_;
  std::mutex browserMutex_;
  std::unique_ptr<platform::Chromium> browser_;
};

}  // namespace vb
