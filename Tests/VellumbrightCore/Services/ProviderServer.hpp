#pragma once
// A loopback HTTP server that plays a model provider: it answers from a script of replies (or a
// handler) and records every request it received.
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "Platform/Http.hpp"

namespace vb::test {

struct ReceivedRequest {
  std::string method;
  std::string path;  // as sent, percent-encoding kept
  httplib::Headers headers;
  std::string body;

  std::string header(const std::string& name) const {
    auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
  }
  bool hasHeader(const std::string& name) const { return headers.find(name) != headers.end(); }
};

struct ScriptedReply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

class ProviderServer {
 public:
  using Handler = std::function<ScriptedReply(const ReceivedRequest&)>;

  ProviderServer() {
    // Each answer closes its connection, so stopping never waits out an idle kept-alive one.
    server_.set_keep_alive_max_count(1);
    auto handle = [this](const httplib::Request& request, httplib::Response& response) {
      ReceivedRequest received{request.method, request.target, request.headers, request.body};
      ScriptedReply reply;
      {
        std::lock_guard hold(mutex_);
        received_.push_back(received);
        if (!script_.empty()) {
          reply = script_.front();
          script_.pop_front();
        } else if (handler_) {
          reply = handler_(received);
        } else {
          reply = {500, R"({"error":{"message":"no scripted reply"}})", {}};
        }
      }
      response.status = reply.status;
      for (const auto& [name, value] : reply.headers) response.set_header(name, value);
      response.set_content(reply.body, "application/json");
    };
    server_.Get(".*", handle);
    server_.Post(".*", handle);
    server_.Put(".*", handle);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() does nothing before the accept loop runs, so wait for it to start.
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~ProviderServer() {
    server_.stop();
    thread_.join();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  void reply(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    std::lock_guard hold(mutex_);
    script_.push_back(ScriptedReply{status, std::move(body), std::move(headers)});
  }
  void handle(Handler handler) {
    std::lock_guard hold(mutex_);
    handler_ = std::move(handler);
  }
  std::vector<ReceivedRequest> received() const {
    std::lock_guard hold(mutex_);
    return received_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::deque<ScriptedReply> script_;
  Handler handler_;
  std::vector<ReceivedRequest> received_;
};

// One HTTP exchange over loopback, remembering the requests as the sender shaped them (time
// limits, connection reuse).
struct LoopbackHttp {
  std::vector<platform::HttpRequest> sent;

  platform::HttpSend send() {
    return [this](const platform::HttpRequest& request) {
      sent.push_back(request);
      return platform::Http::send(request);
    };
  }
};

}  // namespace vb::test
