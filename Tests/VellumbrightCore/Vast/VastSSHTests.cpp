// The manager's own SSH key, its registration with an instance, the ssh arguments and the search
// for an address that answers.
#include <gtest/gtest.h>

#include "RentedServer.hpp"
#include "TestSupport/FailureMessage.hpp"

namespace vb::test {
namespace {

constexpr const char* kNotReady = "SSH is not ready. Refresh the inventory and try again. Ensure the template enables SSH.";

using SSHAccessTest = RentedServerTest;

std::vector<NativeProcess::Call> callsOf(const std::vector<NativeProcess::Call>& calls, const std::string& program) {
  std::vector<NativeProcess::Call> found;
  for (const NativeProcess::Call& call : calls)
    if (call.program == program) found.push_back(call);
  return found;
}

TEST_F(SSHAccessTest, MakesTheKeyPairOnceAndOwnerOnly) {
  keyListed(7);
  manager->authorizeSSH(7);
  const std::filesystem::path key = manager->root() / "id_ed25519";
  const std::vector<NativeProcess::Call> first = callsOf(server.recordedCalls(), "/usr/bin/ssh-keygen");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].arguments, (std::vector<std::string>{"-t", "ed25519", "-N", "", "-f", key.string()}));
  EXPECT_EQ(first[0].timeout, 20);
  EXPECT_EQ(modeOf(key), 0600u);
  EXPECT_EQ(modeOf(manager->root()), 0700u);
  const std::string made = readFile(key);

  manager->authorizeSSH(7);
  EXPECT_EQ(callsOf(server.recordedCalls(), "/usr/bin/ssh-keygen").size(), 1u);
  EXPECT_EQ(readFile(key), made);
}

TEST_F(SSHAccessTest, AnExistingKeyIsReadTrimmedAndNeverReplaced) {
  struct Case {
    std::string name;
    std::optional<std::string> publicLine;  // none: the .pub file is missing
    std::string expected;                   // the registered line, or the failure
    bool sent;
  };
  const std::vector<Case> cases = {
      {"blanks and line breaks around the line go", "  ssh-ed25519 AAAAC3Nza vellumbright \n\n",
       "ssh-ed25519 AAAAC3Nza vellumbright", true},
      {"one word is no key", "ssh-ed25519\n", "The local SSH public key is invalid.", false},
      {"an empty file is no key", "", "The local SSH public key is invalid.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(manager->root());
    std::filesystem::create_directories(manager->root());
    writeFile(manager->root() / "id_ed25519", "private");
    if (c.publicLine) writeFile(manager->root() / "id_ed25519.pub", *c.publicLine);
    std::optional<std::string> posted;
    fake->answer("GET /api/v0/instances/7/ssh/", [](const VastSeen&) { return VastReply::json({{"ssh_keys", ""}}); });
    fake->answer("POST /api/v0/instances/7/ssh/", [&](const VastSeen& seen) {
      posted = nlohmann::json::parse(seen.body).at("ssh_key").get<std::string>();
      return VastReply::json({{"success", true}});
    });
    const std::size_t before = fake->log().size();
    const std::string failure = failureMessage([&] { manager->authorizeSSH(7); });
    if (c.sent) {
      EXPECT_EQ(failure, "(no failure)");
      EXPECT_EQ(posted, c.expected);
    } else {
      EXPECT_EQ(failure, c.expected);
      EXPECT_EQ(fake->log().size(), before);
    }
    EXPECT_TRUE(callsOf(server.recordedCalls(), "/usr/bin/ssh-keygen").empty());
    EXPECT_EQ(readFile(manager->root() / "id_ed25519"), "private");
  }
  // A private key without its public half is left alone, and the read fails.
  std::filesystem::remove(manager->root() / "id_ed25519.pub");
  EXPECT_NE(failureMessage([&] { manager->authorizeSSH(7); }).find("Couldn't read the SSH public key"), std::string::npos);
  EXPECT_TRUE(callsOf(server.recordedCalls(), "/usr/bin/ssh-keygen").empty());
}

TEST_F(SSHAccessTest, RegistersTheKeyOnlyWhenVastDoesNotListItsBody) {
  struct Case {
    std::string name;
    std::vector<VastReply> lists;  // the answers to the key-list reads, in turn
    VastReply post;
    std::string failure;  // "" when the key counts as registered
    int posts;
    int reads;
  };
  const std::string line = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIbody vellumbright";
  const VastReply listed = VastReply::json({{"ssh_keys", "ssh-rsa AAAAother old\nssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIbody someone@laptop"}});
  const VastReply unlisted = VastReply::json({{"ssh_keys", "ssh-rsa AAAAother old"}});
  const VastReply stored = VastReply::json({{"success", true}});
  const VastReply broken = VastReply::json({{"error", "server_error"}, {"msg", "could not store"}}, 500);
  const std::string postFailure = "Vast POST /api/v0/instances/7/ssh/ failed (HTTP 500): server_error; could not store";
  const std::vector<Case> cases = {
      {"the same body under another comment", {listed}, stored, "", 0, 1},
      {"no key list", {VastReply::json({{"success", true}})}, stored, "", 1, 1},
      {"a key list that is not a text", {VastReply::json({{"ssh_keys", nlohmann::json::array({line})}})}, stored, "", 1, 1},
      {"another key only", {unlisted}, stored, "", 1, 1},
      {"a failed registration that Vast stored", {unlisted, listed}, broken, "", 1, 2},
      {"a failed registration Vast did not store", {unlisted, unlisted}, broken, postFailure, 1, 2},
      {"a failed registration and a failed second read", {unlisted, VastReply::json({{"error", "down"}}, 503)}, broken,
       postFailure, 1, 2},
      {"the key list can't be read", {VastReply::json({{"error", "unauthorized"}}, 401)}, stored,
       "Vast GET /api/v0/instances/7/ssh/ failed (HTTP 401): unauthorized", 0, 1},
  };
  std::filesystem::create_directories(manager->root());
  writeFile(manager->root() / "id_ed25519", "private");
  writeFile(manager->root() / "id_ed25519.pub", line + "\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake->answerInTurn("GET /api/v0/instances/7/ssh/", c.lists);
    std::vector<std::string> posted;
    fake->answer("POST /api/v0/instances/7/ssh/", [&](const VastSeen& seen) {
      posted.push_back(seen.body);
      return c.post;
    });
    const std::size_t before = fake->log().size();
    const std::string failure = failureMessage([&] { manager->authorizeSSH(7); });
    EXPECT_EQ(failure, c.failure.empty() ? "(no failure)" : c.failure);
    ASSERT_EQ(static_cast<int>(posted.size()), c.posts);
    if (!posted.empty()) {
      EXPECT_EQ(nlohmann::json::parse(posted[0]), (nlohmann::json{{"ssh_key", line}}));
    }
    EXPECT_EQ(static_cast<int>(fake->log().size() - before), c.posts + c.reads);
  }
}

TEST_F(SSHAccessTest, SSHArgumentsUseOnlyTheManagersKeyAndTheServersOwnHostKeys) {
  for (const VastEndpoint& endpoint : {VastEndpoint{"127.0.0.1", 22}, VastEndpoint{"ssh4.vast.ai", 40123}}) {
    SCOPED_TRACE(endpoint.host);
    const std::vector<std::string> arguments = manager->sshArgs(endpoint, 4242);
    const std::vector<std::string> expected = {"-F",
                                               "/dev/null",
                                               "-T",
                                               "-i",
                                               (manager->root() / "id_ed25519").string(),
                                               "-o",
                                               "BatchMode=yes",
                                               "-o",
                                               "IdentitiesOnly=yes",
                                               "-o",
                                               "ConnectTimeout=12",
                                               "-o",
                                               "ServerAliveInterval=10",
                                               "-o",
                                               "ServerAliveCountMax=2",
                                               "-o",
                                               "StrictHostKeyChecking=accept-new",
                                               "-o",
                                               "UserKnownHostsFile=" +
                                                   (manager->root() / "known_hosts.d" / "4242").string(),
                                               "-p",
                                               std::to_string(endpoint.port),
                                               "root@" + endpoint.host};
    EXPECT_EQ(arguments, expected);
  }
  // ssh splits an unquoted known-hosts value at blanks.
  NativeVast spaced(folder.path() / "Application Support" / "Vast");
  EXPECT_EQ(spaced.sshArgs({"127.0.0.1", 22}, 5)[18],
            "UserKnownHostsFile=\"" + (folder.path() / "Application Support" / "Vast" / "known_hosts.d" / "5").string() +
                "\"");
}

TEST_F(SSHAccessTest, TheFirstAddressThatAnswersIsUsedAndAChangedHostKeyEndsTheSearch) {
  struct Case {
    std::string name;
    std::vector<int> ports;
    std::map<int, std::string> refusals;  // port -> what ssh prints before failing
    std::string failure;                  // "" when the inspection runs
    std::vector<int> tried;               // the ports probed, in order
    std::optional<int> inspectedOn;
  };
  const std::string refused = "ssh: connect to host 127.0.0.1 port 22023: Connection refused";
  const std::string changed =
      "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\n"
      "@    WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!     @\n"
      "Host key verification failed.";
  const std::string unverified = "Host key verification failed.";
  const std::vector<Case> cases = {
      {"the first refuses, the second answers", {22023, 22024}, {{22023, refused}}, "", {22023, 22024}, 22024},
      {"an unverifiable host key stops at once", {22023, 22024}, {{22023, unverified}}, unverified, {22023}, {}},
      {"a changed host key stops at once", {22023, 22024}, {{22023, changed}}, changed, {22023}, {}},
      {"none answers", {22023, 22024}, {{22023, refused}, {22024, refused}}, kNotReady, {22023, 22024}, {}},
      {"no address at all", {}, {}, kNotReady, {}, {}},
  };
  std::filesystem::create_directories(manager->root());
  writeFile(manager->root() / "id_ed25519", "private");
  writeFile(manager->root() / "id_ed25519.pub", "ssh-ed25519 AAAAbody vellumbright\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VastInstance target = instance(7);
    target.endpoints.clear();
    for (int port : c.ports) target.endpoints.push_back({"127.0.0.1", port});
    std::vector<RentedServer::SSHRun> seen;
    server.setAnswer([&](const RentedServer::SSHRun& run) -> std::optional<std::string> {
      seen.push_back(run);
      auto refusal = c.refusals.find(run.port);
      if (refusal != c.refusals.end()) return "printf '%s' '" + refusal->second + "' >&2; exit 255";
      if (run.command == "true") return std::nullopt;
      return R"(echo '{"ready":false,"failed":false,"log":""}')";
    });
    const std::string failure = failureMessage([&] { manager->inspect(target, false, false, std::vector{target}); });
    EXPECT_EQ(failure, c.failure.empty() ? "(no failure)" : c.failure);
    std::vector<int> probed;
    std::optional<int> inspected;
    for (const RentedServer::SSHRun& run : seen) {
      if (run.command == "true") probed.push_back(run.port);
      else inspected = run.port;
    }
    EXPECT_EQ(probed, c.tried);
    EXPECT_EQ(inspected, c.inspectedOn);
  }
  EXPECT_EQ(modeOf(manager->root() / "known_hosts.d"), 0700u);
}

}  // namespace
}  // namespace vb::test
