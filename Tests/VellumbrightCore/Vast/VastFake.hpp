#pragma once
// The Vast console as the rental manager uses it, played over loopback TLS with a test
// certificate authority: instance pages, offer search and renting. It records every request,
// checks that each carries the test key and the JSON content type, and counts rentals. The
// manager under test uses its real send and its real credential lookup (the test keyring).
#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/Http.hpp"
#include "TestSupport/TempDir.hpp"
#include "TestSupport/TestCertificates.hpp"
#include "VellumbrightCore/Billing/NativeMeter.hpp"
#include "VellumbrightCore/Services/KeyringFixture.hpp"
#include "VellumbrightCore/Services/NativeSecrets.hpp"
#include "VellumbrightCore/Vast/NativeVast.hpp"

namespace vb {

// Reaches the manager's flags and sets of one run.
struct VastTestAccess {
  static bool& setupBusy(NativeVast& manager) { return manager.setupBusy_; }
  static bool& busy(NativeVast& manager) { return manager.busy_; }
  static bool& renting(NativeVast& manager) { return manager.renting_; }
  static bool& advancing(NativeVast& manager) { return manager.advancing_; }
  static std::set<std::int64_t>& forgotten(NativeVast& manager) { return manager.forgotten_; }
};

}  // namespace vb

namespace vb::test {

struct VastSeen {
  std::string method;
  std::string path;
  std::map<std::string, std::string> query;
  std::string body;
};

struct VastReply {
  int status = 200;
  std::string body = "{}";
  // The whole request is read, then the connection ends without an answer.
  bool lost = false;

  static VastReply json(const nlohmann::json& body, int status = 200) { return {status, body.dump(), false}; }
  static VastReply lostAnswer() { return {200, "", true}; }
};

class VastFake {
 public:
  using Answer = std::function<VastReply(const VastSeen&)>;

  static constexpr const char* key = "vast-test-key-0123";

  explicit VastFake(const std::filesystem::path& folder) {
    certificates_ = makeTestCertificates(folder);
    server_ = std::make_unique<httplib::SSLServer>(certificates_.certificate.c_str(), certificates_.key.c_str());
    if (!server_->is_valid()) throw std::runtime_error("the test TLS server did not start");
    server_->set_keep_alive_max_count(1);
    const auto handle = [this](const httplib::Request& request, httplib::Response& response) {
      VastSeen seen{request.method, request.path, {}, request.body};
      for (const auto& [name, value] : request.params) seen.query.emplace(name, value);
      Answer answer;
      {
        std::lock_guard lock(mutex_);
        log_.push_back(seen);
        if (request.get_header_value("Authorization") != std::string("Bearer ") + key)
          faults_.push_back(seen.method + " " + seen.path + ": Authorization " + request.get_header_value("Authorization"));
        if (request.get_header_value("Content-Type") != "application/json")
          faults_.push_back(seen.method + " " + seen.path + ": Content-Type " + request.get_header_value("Content-Type"));
        if (request.method == "PUT" && request.path.rfind("/api/v0/asks/", 0) == 0) ++asks_;
        auto found = answers_.find(request.method + " " + request.path);
        if (found != answers_.end()) answer = found->second;
      }
      const VastReply reply = answer ? answer(seen) : VastReply::json({{"error", "not played here"}}, 404);
      response.status = reply.status;
      if (reply.lost) {
        // Headers may go out; the announced body never does, so no answer ever arrives whole.
        response.set_content_provider(64, "application/json",
                                      [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
      } else {
        response.set_content(reply.body, "application/json");
      }
    };
    server_->Get(".*", handle);
    server_->Post(".*", handle);
    server_->Put(".*", handle);
    server_->Delete(".*", handle);
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("could not bind a loopback port");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::yield();
    platform::Http::setExtraTrustedCAFile(certificates_.authority);
    NativeVast::base.set(base());
  }

  ~VastFake() {
    NativeVast::base.set(std::nullopt);
    platform::Http::setExtraTrustedCAFile(std::nullopt);
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }

  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_) + "/api/"; }
  // The test authority and the loopback certificate it signed, for other TLS servers of a test.
  const TestCertificates& certificates() const { return certificates_; }

  // `route` is "METHOD /api/v0/..." exactly as the path arrives.
  void answer(const std::string& route, Answer answer) {
    std::lock_guard lock(mutex_);
    answers_[route] = std::move(answer);
  }
  // Answers with each reply in turn; the last one repeats.
  void answerInTurn(const std::string& route, std::vector<VastReply> replies) {
    auto queue = std::make_shared<std::deque<VastReply>>(replies.begin(), replies.end());
    answer(route, [queue](const VastSeen&) {
      VastReply next = queue->front();
      if (queue->size() > 1) queue->pop_front();
      return next;
    });
  }

  std::vector<VastSeen> log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  int asks() const {
    std::lock_guard lock(mutex_);
    return asks_;
  }
  std::vector<std::string> faults() const {
    std::lock_guard lock(mutex_);
    return faults_;
  }

 private:
  TestCertificates certificates_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  std::vector<VastSeen> log_;
  std::vector<std::string> faults_;
  int asks_ = 0;
};

// A manager over a temporary folder, with the test key in the test keyring, the fake as Vast,
// and an injected clock, wait and label maker.
class VastManagerTest : public KeyringTest {
 protected:
  void SetUp() override {
    KeyringTest::SetUp();
    if (IsSkipped()) return;
    fake = std::make_unique<VastFake>(tls.path());
    NativeSecrets::save(VastFake::key, "vast");
    NativeVast::Environment environment;
    environment.now = [this] { return clock; };
    environment.wait = [this](double seconds, std::stop_token) {
      waits.push_back(seconds);
      if (duringWait) duringWait();
    };
    environment.uuid = [this] {
      const std::string count = std::to_string(++labels);
      return "00000000-0000-4000-8000-" + std::string(12 - count.size(), '0') + count;
    };
    manager = std::make_unique<NativeVast>(folder.path() / "Vellumbright" / "Vast", NativeVast::Credential{},
                                           NativeVast::Request{}, environment);
  }

  void TearDown() override {
    NativeMeter::setGate(std::nullopt);
    if (fake) {
      EXPECT_TRUE(fake->faults().empty()) << ::testing::PrintToString(fake->faults());
    }
    manager.reset();
    fake.reset();
    KeyringTest::TearDown();
  }

  std::filesystem::path journalFile() const { return manager->root() / "rentals.json"; }

  TempDir folder;
  TempDir tls;
  std::unique_ptr<VastFake> fake;
  std::unique_ptr<NativeVast> manager;
  double clock = 1'800'000'000.25;
  std::vector<double> waits;
  // Runs inside each injected wait, after it is recorded: lets a test change what the waiting
  // operation sees next, or fail the wait as a cancelled task would.
  std::function<void()> duringWait;
  int labels = 0;
};

}  // namespace vb::test
