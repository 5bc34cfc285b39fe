#pragma once
// A loopback server that reads each whole HTTP request and closes the connection without an
// answer: a reply lost after the request has arrived. Given `answer`, it writes those raw bytes
// first: a peer that answers with something other than HTTP.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace vb::test {

class ClosingServer {
 public:
  explicit ClosingServer(std::string answer = {}) : answer_(std::move(answer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listener_ < 0) throw std::runtime_error("no socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 8) != 0) {
      throw std::runtime_error("could not listen on loopback");
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ClosingServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    if (thread_.joinable()) thread_.join();
  }
  ClosingServer(const ClosingServer&) = delete;
  ClosingServer& operator=(const ClosingServer&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Whole requests read so far.
  int requests() const { return requests_; }

 private:
  void serve() {
    while (!stopping_) {
      const int connection = ::accept(listener_, nullptr, nullptr);
      if (connection < 0) return;
      std::string data;
      char buffer[65536];
      std::size_t needed = std::string::npos;
      while (true) {
        const auto got = ::recv(connection, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        data.append(buffer, static_cast<std::size_t>(got));
        const auto end = data.find("\r\n\r\n");
        if (end != std::string::npos && needed == std::string::npos) {
          std::size_t length = 0;
          std::string headers = data.substr(0, end);
          for (auto& c : headers) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          const auto at = headers.find("content-length:");
          if (at != std::string::npos) length = std::strtoul(headers.c_str() + at + 15, nullptr, 10);
          needed = end + 4 + length;
        }
        if (needed != std::string::npos && data.size() >= needed) {
          ++requests_;
          if (!answer_.empty()) ::send(connection, answer_.data(), answer_.size(), MSG_NOSIGNAL);
          break;
        }
      }
      ::close(connection);
    }
  }

  std::string answer_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

}  // namespace vb::test
