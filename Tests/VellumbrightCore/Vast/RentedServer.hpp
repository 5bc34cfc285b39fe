#pragma once
// A rented server played on this computer, and the manager fixture that reaches it.
//
// The manager's program runner is replaced by one that runs ssh-keygen and tar for real and
// answers ssh by running the remote command (its last argument) under /bin/bash on this
// computer, with standard input passed through. Before it runs, the server's paths are moved
// under a temporary root and ComfyUI's and the bridge's ports to loopback fakes, and stub
// supervisorctl, git, pip, curl, nohup and cloudflared come first on PATH, so the real unpack,
// write, start and inspect commands run, markers included. Any other program fails the test.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Wait.hpp"
#include "TestSupport/LoopbackHttpServer.hpp"
#include "TestSupport/TempDir.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"
#include "VellumbrightCore/Vast/NativeProcess.hpp"
#include "VellumbrightCore/Vast/NativeVast.hpp"
#include "VellumbrightCore/Vast/VastFake.hpp"

namespace vb {

namespace test {

inline void writeExecutable(const std::filesystem::path& path, const std::string& text) {
  writeFile(path, text);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

inline mode_t modeOf(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

inline std::string replaceEvery(std::string text, const std::string& what, const std::string& with) {
  for (std::string::size_type at = 0; (at = text.find(what, at)) != std::string::npos; at += with.size())
    text.replace(at, what.size(), with);
  return text;
}

// `text` as one single-quoted bash word.
inline std::string shellQuoted(const std::string& text) { return "'" + replaceEvery(text, "'", "'\\''") + "'"; }

class RentedServer {
 public:
  // What one ssh run asks of the server: the address it was sent to and the remote command.
  struct SSHRun {
    std::string host;
    int port = 0;
    std::string command;
  };
  // A test's own answer to an ssh run: a bash command run in place of the remote one, or none
  // to let the remote command run.
  using Answer = std::function<std::optional<std::string>(const SSHRun& run)>;

  RentedServer() {
    comfy.server().Get("/system_stats", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(R"({"system":{"os":"posix"},"devices":[]})", "application/json");
    });
    comfy.server().Get("/queue", [this](const httplib::Request&, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      response.status = queueStatus;
      response.set_content(queueBody, "application/json");
    });
    bridge.server().Get("/health", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(R"({"ok":true,"comfyui":"ok"})", "application/json");
    });
    comfy.start();
    bridge.start();
    for (const char* folder : {"workspace", "var/log", "etc/supervisor", "usr/local/bin"})
      std::filesystem::create_directories(root.path() / folder);
    const auto stub = [&](const std::string& name, const std::string& body) {
      writeExecutable(bin() / name, "#!/bin/bash\nprintf '%s\\n' \"" + name + " $*\" >> '" +
                                        (root.path() / "programs.log").string() + "'\n" + body);
    };
    stub("git", "exit 0\n");
    stub("pip", "exit 0\n");
    stub("nohup", "exit 0\n");
    stub("cloudflared", "exit 0\n");
    // The bridge's log as supervisor holds it, when the test wrote one.
    stub("supervisorctl",
         "if [ \"$1\" = tail ]; then\n"
         "  if [ -f '" + (root.path() / "supervisor-tail.txt").string() + "' ]; then cat '" +
             (root.path() / "supervisor-tail.txt").string() + "'; exit 0; fi\n"
         "  echo 'tesselgate: ERROR (no such process)'; exit 1\n"
         "fi\nexit 0\n");
    // A download that is not the pinned release, written to the --output file.
    stub("curl",
         "out=''\nwhile [ $# -gt 0 ]; do if [ \"$1\" = --output ] || [ \"$1\" = -o ]; then out=\"$2\"; shift; fi; "
         "shift; done\n"
         "printf 'not the pinned release\\n' > \"$out\"\n");
    // The template's Python environment.
    writeExecutable(root.path() / "venv/main/bin/python", "#!/bin/bash\nexec /usr/bin/python3 \"$@\"\n");
    writeFile(root.path() / "venv/main/bin/activate",
              "export PATH='" + (root.path() / "venv/main/bin").string() + "':\"$PATH\"\n");
  }

  std::filesystem::path bin() const { return root.path() / "stub-bin"; }
  // A server path ("/workspace/...") as it lies on this computer.
  std::filesystem::path at(const std::string& serverPath) const { return rewrite(serverPath); }

  // The server's paths under the root, its ports to the fakes.
  std::string rewrite(std::string text) const {
    text = replaceEvery(std::move(text), "18188", std::to_string(comfy.port()));
    text = replaceEvery(std::move(text), "18500", std::to_string(bridge.port()));
    const std::string base = root.path().string();
    for (const char* path : {"/workspace", "/var/log", "/etc/supervisor", "/usr/local/bin", "/venv/", "/.provisioning"})
      text = replaceEvery(std::move(text), path, base + path);
    return text;
  }

  // Runs a command as the server would, under the rewrite. What it starts in the background
  // (setup, launched with nohup) is waited for, so a test sees what it did.
  std::string run(const std::string& command, std::string input = "", std::stop_token stop = {}) const {
    NativeProcess::Call call;
    call.program = "/bin/bash";
    call.arguments = {"-c", rewrite(command) + "\nstatus=$?; wait; exit $status"};
    call.input = std::move(input);
    call.timeout = 120;
    call.environment = {{"PATH", bin().string() + ":/usr/bin:/bin"}};
    return NativeProcess::run(call, stop);
  }

  NativeProcess::Runner runner() {
    return [this](const NativeProcess::Call& call, std::stop_token stop) -> std::string {
      {
        std::lock_guard lock(mutex_);
        calls.push_back(call);
      }
      const std::string program = call.program.string();
      if (program == "/usr/bin/ssh-keygen" || program == "/usr/bin/tar") return NativeProcess::run(call, stop);
      if (program != "/usr/bin/ssh" || call.arguments.size() < 3) {
        ADD_FAILURE() << "the manager ran an unknown program: " << program;
        throw NativeFailure("unknown program " + program);
      }
      const std::vector<std::string>& arguments = call.arguments;
      SSHRun ssh;
      ssh.command = arguments.back();
      ssh.port = std::stoi(arguments[arguments.size() - 3]);
      ssh.host = arguments[arguments.size() - 2].substr(std::string("root@").size());
      Answer answer;
      {
        std::lock_guard lock(mutex_);
        sshRuns.push_back(ssh);
        answer = this->answer;
      }
      if (answer) {
        if (std::optional<std::string> instead = answer(ssh)) {
          NativeProcess::Call replaced;
          replaced.program = "/bin/bash";
          replaced.arguments = {"-c", *instead};
          replaced.input = call.input;
          replaced.timeout = call.timeout;
          return NativeProcess::run(replaced, stop);
        }
      }
      return run(ssh.command, call.input, stop);
    };
  }

  std::vector<NativeProcess::Call> recordedCalls() const {
    std::lock_guard lock(mutex_);
    return calls;
  }
  std::vector<SSHRun> recordedSSH() const {
    std::lock_guard lock(mutex_);
    return sshRuns;
  }
  void setAnswer(Answer given) {
    std::lock_guard lock(mutex_);
    answer = std::move(given);
  }
  void setQueue(int status, std::string body) {
    std::lock_guard lock(mutex_);
    queueStatus = status;
    queueBody = std::move(body);
  }
  // The lines the stub programs recorded, as "name arguments".
  std::vector<std::string> programs() const {
    std::vector<std::string> lines;
    std::istringstream in(readFile(root.path() / "programs.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  TempDir root;
  LoopbackHttpServer comfy;
  LoopbackHttpServer bridge;

 private:
  mutable std::mutex mutex_;
  std::vector<NativeProcess::Call> calls;
  std::vector<SSHRun> sshRuns;
  Answer answer;
  int queueStatus = 200;
  std::string queueBody = R"({"queue_running":[],"queue_pending":[[1,"prompt"]]})";
};

// A bridge source folder with the eight entries, and a compiled file that must stay behind.
inline void makeBridgeSource(const std::filesystem::path& source) {
  writeFile(source / "app.py", "print('bridge')\n");
  writeFile(source / "install.sh", "echo 'bridge installed'\n");
  writeFile(source / "run-debug.sh", "echo debug\n");
  writeFile(source / "requirements.txt", "fastapi\n");
  writeFile(source / "README.md", "# Bridge\n");
  writeFile(source / "templates/portrait.json", R"({"1":{"class_type":"VAELoader","inputs":{"vae_name":"minimax_h3_video_vae_fp16.safetensors"}},"2":{"class_type":"CLIPTextEncode","inputs":{"text":"a quiet room"}}})");
  writeFile(source / "templates/__pycache__/x.pyc", "compiled");
  writeFile(source / "tools/check.py", "print('tool')\n");
  writeFile(source / "supervisor/tesselgate.conf", "[program:tesselgate]\n");
}

// A manager over a temporary folder, with Vast played over loopback and its programs run against
// a rented server played on this computer.
class RentedServerTest : public VastManagerTest {
 protected:
  void SetUp() override {
    // Test processes run side by side and would share one preferences file: a case that sets the
    // quick-tunnel domain must not reach another process's inspection.
    static const TempDir preferences;
    ::setenv("XDG_CONFIG_HOME", preferences.path().c_str(), 1);
    VastManagerTest::SetUp();
    if (IsSkipped()) return;
    manager = std::make_unique<NativeVast>(folder.path() / "Vellumbright" / "Vast", NativeVast::Credential{},
                                           NativeVast::Request{}, environment());
  }

  NativeVast::Environment environment() {
    NativeVast::Environment environment;
    environment.now = [this] { return clock; };
    environment.wait = [this](double seconds, std::stop_token stop) {
      if (waitHook) return waitHook(seconds, stop);
      std::lock_guard lock(waitMutex);
      waits.push_back(seconds);
    };
    environment.uuid = [this] {
      const std::string count = std::to_string(++labels);
      return "00000000-0000-4000-8000-" + std::string(12 - count.size(), '0') + count;
    };
    environment.run = server.runner();
    environment.fileSize = [this](const std::filesystem::path& file) -> std::optional<std::uintmax_t> {
      if (sizeOf) return sizeOf(file);
      std::error_code error;
      const std::uintmax_t size = std::filesystem::file_size(file, error);
      if (error) return std::nullopt;
      return size;
    };
    return environment;
  }

  // One running instance with one SSH address, listed by the inventory.
  static nlohmann::json instanceItem(std::int64_t id, const std::string& status, int port = 22022) {
    return {{"id", id}, {"actual_status", status}, {"ssh_host", "127.0.0.1"}, {"ssh_port", port}};
  }
  void listInstances(const std::vector<nlohmann::json>& items) {
    fake->answer("GET /api/v1/instances/", [items](const VastSeen&) {
      return VastReply::json({{"instances", items}, {"next_token", nullptr}});
    });
  }
  // Vast lists the manager's key for the instance, so no registration is sent.
  void keyListed(std::int64_t id) {
    fake->answer("GET /api/v0/instances/" + std::to_string(id) + "/ssh/", [this](const VastSeen&) {
      const std::string line = readFile(manager->root() / "id_ed25519.pub");
      return VastReply::json({{"ssh_keys", line}});
    });
  }
  static VastInstance instance(std::int64_t id, const std::string& status = "running", int port = 22022) {
    VastInstance made;
    made.id = id;
    made.label = "vellumbright-mac-test";
    made.status = status;
    made.endpoints = {{"127.0.0.1", port}};
    return made;
  }
  std::vector<std::string> filesUnder(const std::filesystem::path& folder) const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
      names.push_back(std::filesystem::relative(entry.path(), folder).string());
    std::sort(names.begin(), names.end());
    return names;
  }

  RentedServer server;
  // The archive size the manager reads, when a test sets it.
  std::function<std::optional<std::uintmax_t>(const std::filesystem::path&)> sizeOf;
  std::function<void(double, std::stop_token)> waitHook;

  // Pauses of `seconds` last until they are stopped, as a server check's time limit does while
  // the check runs; shorter ones are recorded and return at once.
  void pausesOf(double seconds) {
    waitHook = [this, seconds](double asked, std::stop_token stop) {
      if (asked != seconds) {
        std::lock_guard lock(waitMutex);
        waits.push_back(asked);
        return;
      }
      std::mutex mutex;
      std::condition_variable_any stopped;
      std::unique_lock lock(mutex);
      stopped.wait(lock, stop, [] { return false; });
      throw platform::TaskCancelled();
    };
  }
  std::mutex waitMutex;
};

}  // namespace test
}  // namespace vb
