#pragma once
// DezeZeriv's OAuth endpoints (registration, device code, token) on loopback, answering from a
// table the test fills, with the client's API root pointed at them while the server lives.
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "TestSupport/LoopbackHttpServer.hpp"
#include "VellumbrightCore/CloudProviders/NativeDezeZeriv.hpp"

namespace vb::test {

struct Exchange {
  std::string path;
  std::string body;
  std::string contentType;
};

// DezeZeriv's OAuth endpoints on loopback, answering from a table the test fills.
class OAuthServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  OAuthServer() {
    for (const std::string path : {"/api/oauth/register", "/api/oauth/device", "/api/oauth/token"}) {
      http_.server().Post(path, [this, path](const httplib::Request& request, httplib::Response& response) {
        Handler handler;
        {
          std::lock_guard lock(mutex_);
          exchanges_.push_back({path, request.body, request.get_header_value("Content-Type")});
          handler = handlers_[path];
        }
        if (handler) handler(request, response);
        else response.status = 404;
      });
    }
    http_.start();
    NativeDezeZeriv::api.set(http_.base());
  }
  ~OAuthServer() {
    http_.stop();
    NativeDezeZeriv::api.set(std::nullopt);
  }

  void on(const std::string& path, Handler handler) {
    std::lock_guard lock(mutex_);
    handlers_[path] = std::move(handler);
  }
  void answer(const std::string& path, int status, const std::string& body) {
    on(path, [status, body](const httplib::Request&, httplib::Response& response) {
      response.status = status;
      response.set_content(body, "application/json");
    });
  }
  std::vector<Exchange> exchanges() {
    std::lock_guard lock(mutex_);
    return exchanges_;
  }
  void forget() {
    std::lock_guard lock(mutex_);
    exchanges_.clear();
  }
  std::string base() const { return http_.base(); }

 private:
  test::LoopbackHttpServer http_;
  std::mutex mutex_;
  std::map<std::string, Handler> handlers_;
  std::vector<Exchange> exchanges_;
};

}  // namespace vb::test
