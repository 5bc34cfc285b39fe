#include "Platform/Browser/Chromium.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "Platform/Clock.hpp"
#include "Platform/Process.hpp"

namespace vb::platform {

namespace {

using json = nlohmann::json;

// Seconds the browser gets to close its windows before its processes are ended.
constexpr double closeGrace = 5;

int remainingMilliseconds(double deadline) {
  const double left = deadline - Clock::uptime();
  if (left <= 0) return 0;
  return static_cast<int>(left * 1000) + 1;
}

}  // namespace

struct Chromium::State {
  ChromiumOptions options;
  std::mutex mutex;
  // Its pipes: commands go to the browser's descriptor 3, replies come from its 4.
  SpawnedProcess process;
  int commands = -1;
  int replies = -1;
  std::string buffer;
  long long nextID = 0;
  // Seen on the way to a reply.
  std::vector<std::string> pages;
  std::set<std::string> loaded;
  // Started, but its start page has not been seen loaded yet.
  bool starting = false;

  ~State() { stop(); }

  bool running() const { return process.pid > 0; }

  void start() {
    std::error_code error;
    std::filesystem::create_directories(options.profile, error);
    if (error || ::chmod(options.profile.c_str(), 0700) != 0) throw BrowserFailure("The browser profile can't be made.");

    std::vector<std::string> arguments = {"--remote-debugging-pipe", "--user-data-dir=" + options.profile.string(),
                                          "--no-first-run"};
    arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
    if (!options.startPage.empty()) arguments.push_back(options.startPage);
    try {
      process = Process::spawn(options.program, arguments, {true, false});
    } catch (const std::exception& failure) {
      throw BrowserFailure(failure.what());
    }
    commands = process.pipes[0];
    replies = process.pipes[1];
    buffer.clear();
    pages.clear();
    loaded.clear();
    starting = true;
  }

  // Ends the browser: asks it to close, waits a little, then ends its whole process group.
  void stop() noexcept {
    if (!running()) return;
    try {
      write(json{{"id", ++nextID}, {"method", "Browser.close"}});
    } catch (...) {
    }
    commands = replies = -1;
    Process::end(process, closeGrace);
  }

  void write(const json& message) {
    std::string text = message.dump();
    text.push_back('\0');
    // A closed browser must not end this program with SIGPIPE: the signal is held back on this
    // thread and a pending one taken away before it is let through again.
    sigset_t pipeSignal, previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    int failure = 0;
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t written = ::write(commands, text.data() + done, text.size() - done);
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) {
        failure = errno;
        break;
      }
      done += static_cast<std::size_t>(written);
    }
    if (failure == EPIPE) {
      const timespec now{0, 0};
      ::sigtimedwait(&pipeSignal, nullptr, &now);
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (failure) throw BrowserFailure("The browser closed its pipe.");
  }

  json read(double deadline) {
    for (;;) {
      const auto end = buffer.find('\0');
      if (end != std::string::npos) {
        json message = json::parse(buffer.substr(0, end), nullptr, false);
        buffer.erase(0, end + 1);
        if (message.is_object()) {
          observe(message);
          return message;
        }
        continue;
      }
      pollfd wait{replies, POLLIN, 0};
      const int ready = ::poll(&wait, 1, remainingMilliseconds(deadline));
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) throw BrowserFailure("The browser did not answer in time.");
      if (ready < 0) throw BrowserFailure("The browser's pipe failed.");
      char chunk[65536];
      const ssize_t got = ::read(replies, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) throw BrowserFailure("The browser closed its pipe.");
      buffer.append(chunk, static_cast<std::size_t>(got));
    }
  }

  void observe(const json& message) {
    const std::string method = message.value("method", "");
    if (method == "Target.targetCreated") {
      const json info = message.value("params", json::object()).value("targetInfo", json::object());
      if (info.is_object() && info.value("type", "") == "page") pages.push_back(info.value("targetId", ""));
    } else if (method == "Page.loadEventFired") {
      loaded.insert(message.value("sessionId", ""));
    }
  }

  json call(const std::string& method, json params, double deadline, const std::string& session = "") {
    const long long id = ++nextID;
    json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (!session.empty()) message["sessionId"] = session;
    write(message);
    for (;;) {
      json reply = read(deadline);
      if (!reply.contains("id") || reply["id"] != id) continue;
      if (reply.contains("error")) throw BrowserFailure("The browser refused " + method + ".");
      return reply.value("result", json::object());
    }
  }

  json evaluate(const std::string& session, const std::string& expression, double deadline) {
    json reply = call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}}, deadline, session);
    if (reply.contains("exceptionDetails")) throw BrowserFailure("The page's script failed.");
    return reply.value("result", json::object());
  }

  // After a start: the first page has moved past its blank document and finished loading.
  void awaitStartPage(double deadline) {
    call("Target.setDiscoverTargets", {{"discover", true}}, deadline);
    while (pages.empty()) read(deadline);
    const std::string session =
        call("Target.attachToTarget", {{"targetId", pages.front()}, {"flatten", true}}, deadline).value("sessionId", "");
    call("Page.enable", json::object(), deadline, session);
    for (;;) {
      loaded.erase(session);
      const json state = evaluate(session, "[location.href, document.readyState]", deadline);
      const json value = state.is_object() ? state.value("value", json::array()) : json::array();
      const bool ready = value.is_array() && value.size() == 2 && value[0] != "about:blank" && value[1] == "complete";
      if (ready) break;
      while (!loaded.count(session)) read(deadline);
    }
    call("Target.detachFromTarget", {{"sessionId", session}}, deadline);
    starting = false;
  }

  std::string run(const std::string& origin, const std::string& script, double deadline) {
    const json targets = call("Target.getTargets", json::object(), deadline).value("targetInfos", json::array());
    std::string target;
    for (const json& info : targets) {
      if (!info.is_object() || info.value("type", "") != "page") continue;
      const std::string url = info.value("url", "");
      if (url == origin || url.rfind(origin + "/", 0) == 0) {
        target = info.value("targetId", "");
        break;
      }
    }
    if (target.empty()) return "";
    const std::string session =
        call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}}, deadline).value("sessionId", "");
    const json result = evaluate(session, script, deadline);
    call("Target.detachFromTarget", {{"sessionId", session}}, deadline);
    const json value = result.value("value", json());
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return "";
    return value.dump();
  }
};

Chromium::Chromium(ChromiumOptions options) : state_(std::make_unique<State>()) {
  state_->options = std::move(options);
}

Chromium::~Chromium() = default;

std::string Chromium::run(const std::string& origin, const std::string& script, double timeout) {
  std::lock_guard lock(state_->mutex);
  const double deadline = Clock::uptime() + timeout;
  try {
    if (state_->running()) {
      // A browser the user closed is started again.
      pollfd wait{state_->process.exited, POLLIN, 0};
      if (state_->process.exited >= 0 && ::poll(&wait, 1, 0) > 0) state_->stop();
    }
    if (!state_->running()) state_->start();
    if (state_->starting) state_->awaitStartPage(deadline);
    return state_->run(origin, script, deadline);
  } catch (const BrowserFailure&) {
    throw;
  } catch (const std::exception& failure) {
    throw BrowserFailure(failure.what());
  }
}

std::optional<pid_t> Chromium::pid() const {
  if (!state_->running()) return std::nullopt;
  return state_->process.pid;
}

}  // namespace vb::platform
