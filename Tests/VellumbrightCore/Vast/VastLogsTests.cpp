// A rented server's provider log, its tail, and the periodic check of a server within its time
// limit.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <gtest/gtest.h>

#include "RentedServer.hpp"
#include "TestSupport/FailureMessage.hpp"

namespace vb::test {
namespace {

constexpr const char* kNoDownload = "Vast has not provided an instance log download yet.";
constexpr const char* kNotAvailable = "Vast instance logs are not available yet; the next refresh will retry.";
constexpr const char* kWaiting = "Waiting for server log output…";

// The host Vast hands log downloads out from, played over loopback TLS with the fake's
// certificate. It records whether a request carried any credential.
class LogHost {
 public:
  explicit LogHost(const TestCertificates& certificates)
      : server_(certificates.certificate.c_str(), certificates.key.c_str()) {
    server_.set_keep_alive_max_count(1);
    server_.Get("/logs/7.txt", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      ++requests_;
      if (request.has_header("Authorization")) authorized_ = true;
      if (failuresLeft_ > 0) {
        --failuresLeft_;
        response.status = 404;
        response.set_content("<Error>NoSuchKey</Error>", "application/xml");
        return;
      }
      response.set_content(body_, "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~LogHost() {
    server_.stop();
    thread_.join();
  }

  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/logs/7.txt"; }
  void serve(std::string body, int failuresFirst) {
    std::lock_guard lock(mutex_);
    body_ = std::move(body);
    failuresLeft_ = failuresFirst;
  }
  int requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  bool sawCredential() const {
    std::lock_guard lock(mutex_);
    return authorized_;
  }

 private:
  httplib::SSLServer server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::string body_;
  int failuresLeft_ = 0;
  int requests_ = 0;
  bool authorized_ = false;
};

class ServerLogTest : public RentedServerTest {
 protected:
  void SetUp() override {
    RentedServerTest::SetUp();
    if (IsSkipped()) return;
    logs = std::make_unique<LogHost>(fake->certificates());
    handOut(logs->url());
    std::filesystem::create_directories(manager->root());
    writeFile(manager->root() / "id_ed25519", "private");
    writeFile(manager->root() / "id_ed25519.pub", "ssh-ed25519 AAAAbody vellumbright\n");
    std::filesystem::create_directories(server.at("/workspace/vellumbright-api"));
  }
  void TearDown() override {
    logs.reset();
    RentedServerTest::TearDown();
  }

  void handOut(const nlohmann::json& resultURL) {
    fake->answer("PUT /api/v0/instances/request_logs/7/", [resultURL](const VastSeen& seen) {
      EXPECT_EQ(nlohmann::json::parse(seen.body), (nlohmann::json{{"tail", "5"}}));
      if (resultURL.is_null()) return VastReply::json({{"success", true}});
      return VastReply::json({{"success", true}, {"result_url", resultURL}});
    });
  }
  int requestsTo(const std::string& route) const {
    int count = 0;
    for (const VastSeen& seen : fake->log())
      if (seen.method + " " + seen.path == route) ++count;
    return count;
  }

  std::unique_ptr<LogHost> logs;
};

std::string lines(int from, int to) {
  std::string text;
  for (int line = from; line <= to; ++line) text += "line " + std::to_string(line) + "\n";
  return text;
}

TEST(LogTail, KeepsTheLastFiveCleanLines) {
  struct Case {
    std::string name;
    std::string log;
    std::optional<std::string> error;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"carriage returns become line breaks", "a\r\nb\rc\n\n", std::nullopt, "a\nb\nc"},
      {"eight lines give the last five", lines(1, 8), std::nullopt, "line 4\nline 5\nline 6\nline 7\nline 8"},
      {"five lines stay whole", lines(1, 5), std::nullopt, "line 1\nline 2\nline 3\nline 4\nline 5"},
      {"empty lines count", "a\n\n\n\n\nb\n", std::nullopt, "\n\n\n\nb"},
      {"escape codes and blanks only", "\x1b[32m\x1b[0m  \r\n\t\n", std::nullopt, kWaiting},
      {"nothing at all", "", std::nullopt, kWaiting},
      {"an empty log shows the error's tail", "", "one\ntwo\nthree\nfour\nfive\nsix", "two\nthree\nfour\nfive\nsix"},
      {"a log wins over the error", "log line", "error", "log line"},
      {"colours go, text stays", "\x1b[1;31mred\x1b[0m text  ", std::nullopt, "red text"},
      {"secrets are redacted", "Authorization: Bearer abc123\n", std::nullopt, "Authorization: Bearer [redacted]"},
      {"leading blanks stay", "  indented", std::nullopt, "  indented"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NativeVast::logTail(c.log, c.error), c.expected);
  }
}

TEST_F(ServerLogTest, ADownloadThatFailsFourTimesIsReadOnTheFifthWithoutTheKey) {
  std::string body = lines(1, 5) + "pulled with vast-test-key-0123 from the registry\n" + lines(7, 8);
  logs->serve(body, 4);
  const VastInstanceLog log = manager->instanceLogs(instance(7));
  EXPECT_EQ(log.text, "line 4\nline 5\npulled with [redacted] from the registry\nline 7\nline 8");
  EXPECT_EQ(log.checkedAt, clock);
  EXPECT_EQ(waits, (std::vector<double>{0.3, 0.3, 0.3, 0.3}));
  EXPECT_EQ(logs->requests(), 5);
  EXPECT_FALSE(logs->sawCredential());

  const nlohmann::json cache = nlohmann::json::parse(readFile(manager->root() / "instance-logs.json"));
  ASSERT_TRUE(cache.at("7").at("checkedAt").is_number_float());
  EXPECT_DOUBLE_EQ(cache.at("7").at("checkedAt").get<double>(), clock - 978307200);
  EXPECT_EQ(cache.at("7").at("text"), log.text);
  EXPECT_EQ(manager->cachedInstanceLogs(), (std::map<std::int64_t, VastInstanceLog>{{7, log}}));
}

TEST_F(ServerLogTest, OnlyTheLast16000BytesAreRead) {
  // 20,000 bytes: the first 4,000 hold a line break-free run that must not reach the tail.
  std::string body = std::string(4000, 'x') + std::string(15999, 'y') + "\n";
  logs->serve(body, 0);
  EXPECT_EQ(manager->instanceLogs(instance(7)).text, std::string(15999, 'y'));
}

TEST_F(ServerLogTest, UnusableDownloadAddressesAndFiveFailuresAreWorded) {
  struct Case {
    std::string name;
    nlohmann::json resultURL;
    int failuresFirst;
    std::string failure;
    int downloads;
  };
  const std::string https = logs->url();
  const std::string plain = "http" + https.substr(5);
  const std::string withUser = "https://someone@" + https.substr(8);
  const std::vector<Case> cases = {
      {"plain http", plain, 0, kNoDownload, 0},
      {"a user name in the address", withUser, 0, kNoDownload, 0},
      {"a password too", "https://someone:secret@" + https.substr(8), 0, kNoDownload, 0},
      {"no address", nullptr, 0, kNoDownload, 0},
      {"not a text", 42, 0, kNoDownload, 0},
      {"not an address", "logs/7.txt", 0, kNoDownload, 0},
      {"five failed downloads", https, 5, kNotAvailable, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    handOut(c.resultURL);
    logs->serve("text", c.failuresFirst);
    waits.clear();
    const int before = logs->requests();
    EXPECT_EQ(failureMessage([&] { manager->instanceLogs(instance(7)); }), c.failure);
    EXPECT_EQ(logs->requests() - before, c.downloads);
    EXPECT_EQ(waits.size(), c.downloads ? 4u : 0u);
    EXPECT_FALSE(std::filesystem::exists(manager->root() / "instance-logs.json"));
  }
  EXPECT_FALSE(logs->sawCredential());
}

TEST_F(ServerLogTest, EachStatusGetsItsOwnWork) {
  struct Case {
    std::string status;
    bool logFetched;
    bool inspected;
  };
  const std::vector<Case> cases = {
      {"created", true, false},  {"loading", true, false},    {"starting", true, false},
      {"running", true, true},   {"stopped", false, false},   {"exited", false, false},
      {"scheduling", false, false},
  };
  logs->serve("booting\n", 0);
  keyListed(7);
  pausesOf(120);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const int puts = requestsTo("PUT /api/v0/instances/request_logs/7/");
    const std::size_t runs = server.recordedSSH().size();
    const VastInstance target = instance(7, c.status);
    const VastObservation observation = manager->observe(target, {target}, 120.0);
    EXPECT_EQ(observation.instance, target);
    EXPECT_EQ(requestsTo("PUT /api/v0/instances/request_logs/7/") - puts, c.logFetched ? 1 : 0);
    EXPECT_EQ(observation.log.has_value(), c.logFetched);
    if (c.logFetched) {
      EXPECT_EQ(observation.log->text, "booting");
    }
    EXPECT_FALSE(observation.logError);
    EXPECT_EQ(observation.inspection.has_value(), c.inspected);
    EXPECT_FALSE(observation.inspectionError) << *observation.inspectionError;
    EXPECT_EQ(server.recordedSSH().size() > runs, c.inspected);
  }
}

TEST_F(ServerLogTest, FailuresBecomeRedactedTextAndAFailedInspectionRegistersTheKeyAgain) {
  keyListed(7);
  handOut(nullptr);
  pausesOf(120);
  const VastInstance target = instance(7);
  struct Case {
    std::string name;
    bool inspectionFails;
    int keyReadsAfter;  // key-list reads by the next check
  };
  const std::vector<Case> cases = {
      {"a failed inspection", true, 1},
      {"a successful inspection", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.setAnswer([&](const RentedServer::SSHRun& run) -> std::optional<std::string> {
      if (run.command == "true" || !c.inspectionFails) return std::nullopt;
      return "printf 'python3: token=abc123 not found' >&2; exit 127";
    });
    const VastObservation first = manager->observe(target, {target}, 120.0);
    EXPECT_EQ(first.logError, kNoDownload);
    EXPECT_FALSE(first.log);
    if (c.inspectionFails) {
      EXPECT_EQ(first.inspectionError, "python3: token=[redacted] not found");
      EXPECT_FALSE(first.inspection);
    } else {
      EXPECT_TRUE(first.inspection);
    }
    server.setAnswer({});
    const int reads = requestsTo("GET /api/v0/instances/7/ssh/");
    manager->observe(target, {target}, 120.0);
    EXPECT_EQ(requestsTo("GET /api/v0/instances/7/ssh/") - reads, c.keyReadsAfter);
  }
}

TEST_F(ServerLogTest, ACheckThatOutlastsItsLimitIsStoppedWithNothingLeftRunning) {
  keyListed(7);
  logs->serve("booting\n", 0);
  const std::filesystem::path started = server.root.path() / "hung.fifo";
  ASSERT_EQ(::mkfifo(started.c_str(), 0600), 0);
  // The inspection hangs after telling the test which process it is.
  server.setAnswer([&](const RentedServer::SSHRun& run) -> std::optional<std::string> {
    if (run.command == "true") return std::nullopt;
    return "echo $$ > " + shellQuoted(started.string()) + "; exec sleep 600";
  });
  std::vector<double> limits;
  pid_t hung = 0;
  // The limit passes once the inspection runs: the timer ends when the hung program has started.
  waitHook = [&](double seconds, std::stop_token) {
    limits.push_back(seconds);
    std::ifstream fifo(started);
    fifo >> hung;
  };
  const VastInstance target = instance(7);
  const VastObservation observation = manager->observe(target, {target}, 120.7);
  EXPECT_EQ(limits, (std::vector<double>{120.7}));
  EXPECT_EQ(observation.inspectionError, "Server check timed out after 120 seconds; retrying on the next check.");
  EXPECT_FALSE(observation.inspection);
  EXPECT_FALSE(observation.log);
  EXPECT_FALSE(observation.logError);
  ASSERT_GT(hung, 0);
  // The hung program led its own group; neither it nor anything of its group is left.
  EXPECT_EQ(::kill(hung, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_EQ(::kill(-hung, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace vb::test
