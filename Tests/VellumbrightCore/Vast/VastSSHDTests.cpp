// The manager against a real OpenSSH server on loopback: the address search, two installs and an
// inspection over real SSH with the manager's own key and host-key file. Opt-in: it needs root
// and openssh-server, and runs with VB_SSHD_TESTS=1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>

#include "RentedServer.hpp"
#include "TestSupport/ChildProcess.hpp"
#include "TestSupport/FailureMessage.hpp"

namespace vb::test {
namespace {

constexpr const char* kSSHD = "/usr/sbin/sshd";

int freeLoopbackPort() {
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (socket < 0 || ::bind(socket, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    throw std::runtime_error("no free loopback port");
  ::close(socket);
  return ntohs(address.sin_port);
}

// Blocks until `file` holds `text`, woken by each change of the file; false when the deadline
// passes first.
bool awaitText(const std::filesystem::path& file, const std::string& text, std::chrono::seconds limit) {
  const int watcher = ::inotify_init1(IN_CLOEXEC);
  if (watcher < 0) return false;
  ::inotify_add_watch(watcher, file.c_str(), IN_MODIFY | IN_CLOSE_WRITE);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool found = false;
  while (!(found = readFile(file).find(text) != std::string::npos)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd watch{watcher, POLLIN, 0};
    if (::poll(&watch, 1, static_cast<int>(left.count())) > 0) {
      char events[4096];
      (void)!::read(watcher, events, sizeof events);
    }
  }
  ::close(watcher);
  return found;
}

class RealSSHTest : public RentedServerTest {
 protected:
  void SetUp() override {
    const char* wanted = std::getenv("VB_SSHD_TESTS");
    if (!wanted || std::string(wanted) != "1") GTEST_SKIP() << "a real sshd runs only with VB_SSHD_TESTS=1";
    if (::geteuid() != 0) GTEST_SKIP() << "a real sshd needs root";
    if (!std::filesystem::exists(kSSHD)) GTEST_SKIP() << "a real sshd needs openssh-server (" << kSSHD << ")";
    RentedServerTest::SetUp();
    if (IsSkipped()) return;
    NativeVast::Environment real = environment();
    real.run = {};
    manager = std::make_unique<NativeVast>(folder.path() / "Vellumbright" / "Vast", NativeVast::Credential{},
                                           NativeVast::Request{}, real);
  }
};

TEST_F(RealSSHTest, InstallsTwiceAndInspectsOverRealSSH) {
  keyListed(7);
  manager->authorizeSSH(7);
  TempDir daemon;
  NativeProcess::Call hostKey;
  hostKey.program = "/usr/bin/ssh-keygen";
  hostKey.arguments = {"-q", "-t", "ed25519", "-N", "", "-f", (daemon / "host_key").string()};
  NativeProcess::run(hostKey);
  writeFile(daemon / "authorized_keys", readFile(manager->root() / "id_ed25519.pub"));

  // Every command runs as the stand-in server runs it: paths under its root, ports to its fakes.
  std::string rewrite = "#!/bin/bash\nc=\"$SSH_ORIGINAL_COMMAND\"\n";
  rewrite += "c=\"${c//18188/" + std::to_string(server.comfy.port()) + "}\"\n";
  rewrite += "c=\"${c//18500/" + std::to_string(server.bridge.port()) + "}\"\n";
  for (const std::string path : {"/workspace", "/var/log", "/etc/supervisor", "/usr/local/bin"})
    rewrite += "c=\"${c//" + replaceEvery(path, "/", "\\/") + "/" + server.root.path().string() + path + "}\"\n";
  rewrite += "export PATH='" + server.bin().string() + "':/usr/bin:/bin\nexec /bin/bash -c \"$c\"\n";
  writeExecutable(daemon / "force-command", rewrite);

  const int port = freeLoopbackPort();
  writeFile(daemon / "sshd_config", "ListenAddress 127.0.0.1:" + std::to_string(port) +
                                        "\nHostKey " + (daemon / "host_key").string() +
                                        "\nAuthorizedKeysFile " + (daemon / "authorized_keys").string() +
                                        "\nPidFile none\nUsePAM no\nStrictModes no\nPasswordAuthentication no\n"
                                        "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n"
                                        "ForceCommand " + (daemon / "force-command").string() +
                                        // bash reads root's ~/.bashrc when sshd starts it as the
                                        // first shell; this computer's start-up files stay out.
                                        "\nSetEnv SHLVL=1\n");
  std::filesystem::create_directories("/run/sshd");
  writeFile(daemon / "sshd.log", "");
  ChildProcess sshd({kSSHD, "-D", "-e", "-f", (daemon / "sshd_config").string()}, {}, daemon / "sshd.log");
  ASSERT_TRUE(awaitText(daemon / "sshd.log", "Server listening", std::chrono::seconds(20))) << readFile(daemon / "sshd.log");

  TempDir source;
  makeBridgeSource(source.path());
  listInstances({instanceItem(7, "running", port)});
  manager->install(instance(7, "running", port), source.path());
  EXPECT_TRUE(std::filesystem::exists(server.at("/workspace/vellumbright-api/started")));
  EXPECT_EQ(modeOf(server.at("/workspace/vellumbright-api/bootstrap.sh")), 0700u);
  EXPECT_EQ(failureMessage([&] { manager->install(instance(7, "running", port), source.path()); }),
            "Setup was already started. Inspect its logs; setup is never automatically replayed.\n");

  const VastInspection inspection = manager->inspect(instance(7, "running", port), false, true, std::nullopt);
  EXPECT_EQ(inspection.started, true);
  EXPECT_FALSE(inspection.ready);
  EXPECT_EQ(inspection.healthy, true);

  // First contact recorded the server's host key in its own file.
  const std::string hostKeys = readFile(manager->root() / "known_hosts.d" / "7");
  EXPECT_NE(hostKeys.find("[127.0.0.1]:" + std::to_string(port)), std::string::npos) << hostKeys;
  EXPECT_FALSE(std::filesystem::exists(manager->root() / "known_hosts"));
  sshd.signal(SIGTERM);
  sshd.waitFor(std::chrono::seconds(10));
}

}  // namespace
}  // namespace vb::test
