#pragma once
// A rented server's render bridge as its public HTTPS tunnel shows it, played over loopback TLS.
// Its certificate names the tunnel host; the client reaches it through a connect-to entry (never
// DNS) and trusts its authority only when the test says so. It records every request and answers
// each path from a table a test fills.
#include <httplib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/Http.hpp"
#include "TestSupport/TempDir.hpp"
#include "TestSupport/TestCertificates.hpp"

namespace vb::test {

constexpr const char* kTunnelDomain = "vb-tunnel.test";
constexpr const char* kTunnelHost = "vb-test-0a1b.vb-tunnel.test";
constexpr const char* kTunnelURL = "https://vb-test-0a1b.vb-tunnel.test";

class TunnelBridge {
 public:
  struct Seen {
    std::string path;
    std::map<std::string, std::string> headers;  // as they arrived, names as sent
  };
  struct Reply {
    int status = 200;
    std::string body;
  };

  explicit TunnelBridge(const std::filesystem::path& folder) {
    certificates_ = makeTestCertificates(folder, "DNS:vb-test-0a1b.vb-tunnel.test");
    server_ = std::make_unique<httplib::SSLServer>(certificates_.certificate.c_str(), certificates_.key.c_str());
    if (!server_->is_valid()) throw std::runtime_error("the test TLS bridge did not start");
    server_->set_keep_alive_max_count(1);
    server_->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      Seen seen{request.path, {}};
      for (const auto& [name, value] : request.headers) seen.headers.emplace(name, value);
      seen_.push_back(seen);
      const auto found = replies_.find(request.path);
      const Reply reply = found == replies_.end() ? Reply{404, R"({"detail":"Not Found"})"} : found->second;
      response.status = reply.status;
      response.set_content(reply.body, "application/json");
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("could not bind a loopback port");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::yield();
    platform::Http::setDefaultConnectTo({std::string(kTunnelHost) + ":443:127.0.0.1:" + std::to_string(port_)});
  }
  ~TunnelBridge() {
    platform::Http::setDefaultConnectTo({});
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }

  const TestCertificates& certificates() const { return certificates_; }

  // `path` as it arrives ("/health"); unanswered paths are 404.
  void answer(const std::string& path, int status, std::string body) {
    std::lock_guard lock(mutex_);
    replies_[path] = {status, std::move(body)};
  }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  TestCertificates certificates_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, Reply> replies_;
  std::vector<Seen> seen_;
};

// One PEM file holding every given authority, for Http's extra trusted-authority setting.
inline std::filesystem::path authorityBundle(const std::filesystem::path& file,
                                             const std::vector<std::filesystem::path>& authorities) {
  std::string text;
  for (const std::filesystem::path& authority : authorities) text += readFile(authority) + "\n";
  writeFile(file, text);
  return file;
}

}  // namespace vb::test
