#pragma once
// A cpp-httplib server on 127.0.0.1 at a free port, running on its own thread for one test.
#include <httplib.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

namespace vb::test {

class LoopbackHttpServer {
 public:
  // Each answer closes its connection, so stopping never waits out an idle kept-alive one (the
  // client keeps GET connections open for reuse). A test of reuse raises the count itself.
  LoopbackHttpServer() { server_.set_keep_alive_max_count(1); }
  ~LoopbackHttpServer() { stop(); }
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  httplib::Server& server() { return server_; }

  // Call after registering the handlers.
  void start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("could not bind a loopback port");
    thread_ = std::thread([this] {
      server_.listen_after_bind();
      ended_ = true;
    });
    // Requests made before the accept loop runs would wait in the backlog, but a stop() issued
    // before it runs would be lost; wait for the loop.
    while (!server_.is_running() && !ended_) std::this_thread::yield();
  }
  void stop() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& path) const { return base() + path; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> ended_{false};
};

}  // namespace vb::test
