#pragma once
// A provider's HTTP API played over plain sockets on 127.0.0.1, for what a cpp-httplib handler
// cannot do: read a request whole and close the connection without a byte, or hold it open
// unanswered. Answered connections stay open for the next request (keep-alive), so a client
// always has a reusable connection it could wrongly send a request again on.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace vb::test {

// One request as it arrived.
struct RawRequest {
  std::string method;
  std::string target;  // as sent, query and percent escapes kept
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  int connection = 0;  // the accepted connection that carried it, counted from 1

  std::string header(std::string name) const {
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
  }
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// What the server does with a request: answer it and keep the connection, close the connection
// without a byte, or hold it open unanswered until the client gives up.
struct RawAnswer {
  enum class Kind { reply, close, hold };
  Kind kind = Kind::reply;
  int status = 200;
  std::string body;

  static RawAnswer json(int status, const nlohmann::json& body) { return {Kind::reply, status, body.dump()}; }
  static RawAnswer text(int status, std::string body) { return {Kind::reply, status, std::move(body)}; }
  static RawAnswer closeUnanswered() { return {Kind::close, 0, {}}; }
  static RawAnswer holdUnanswered() { return {Kind::hold, 0, {}}; }
};

class RawProviderServer {
 public:
  using Answer = std::function<RawAnswer(const RawRequest&)>;

  // `answer` is called for each whole request, on the connection's own thread.
  explicit RawProviderServer(Answer answer) : answer_(std::move(answer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("no socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0)
      throw std::runtime_error("could not listen on loopback");
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept(); });
  }

  ~RawProviderServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    ::close(listener_);
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      // Held and idle connections end now.
      for (int connection : open_) ::shutdown(connection, SHUT_RDWR);
      threads.swap(threads_);
    }
    for (auto& thread : threads)
      if (thread.joinable()) thread.join();
  }
  RawProviderServer(const RawProviderServer&) = delete;
  RawProviderServer& operator=(const RawProviderServer&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<RawRequest> requests() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  std::vector<RawRequest> requests(const std::string& method, const std::string& target) const {
    std::vector<RawRequest> found;
    for (auto& request : requests())
      if (request.method == method && request.target == target) found.push_back(request);
    return found;
  }
  // Connections accepted so far.
  int connections() const { return accepted_; }

 private:
  void accept() {
    while (!stopping_) {
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) return;
      const int number = ++accepted_;
      std::lock_guard lock(mutex_);
      if (stopping_) {
        ::close(connection);
        return;
      }
      open_.insert(connection);
      threads_.emplace_back([this, connection, number] { serve(connection, number); });
    }
  }

  // Reads one whole request from `data` and the connection; false when the peer went away first.
  static bool readRequest(int connection, std::string& data, RawRequest& request) {
    char buffer[65536];
    std::size_t end = std::string::npos;
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
      const auto got = ::recv(connection, buffer, sizeof buffer, 0);
      if (got <= 0) return false;
      data.append(buffer, static_cast<std::size_t>(got));
    }
    const std::string head = data.substr(0, end);
    std::size_t lineEnd = head.find("\r\n");
    const std::string first = head.substr(0, lineEnd);
    const auto space = first.find(' ');
    request.method = first.substr(0, space);
    request.target = first.substr(space + 1, first.rfind(' ') - space - 1);
    std::size_t at = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (at < head.size()) {
      std::size_t next = head.find("\r\n", at);
      if (next == std::string::npos) next = head.size();
      const std::string line = head.substr(at, next - at);
      const auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(value.begin());
        request.headers[name] = value;
      }
      at = next + 2;
    }
    const std::size_t length = std::strtoul(request.header("content-length").c_str(), nullptr, 10);
    while (data.size() < end + 4 + length) {
      const auto got = ::recv(connection, buffer, sizeof buffer, 0);
      if (got <= 0) return false;
      data.append(buffer, static_cast<std::size_t>(got));
    }
    request.body = data.substr(end + 4, length);
    data.erase(0, end + 4 + length);
    return true;
  }

  void serve(int connection, int number) {
    std::string data;
    for (;;) {
      RawRequest request;
      request.connection = number;
      if (!readRequest(connection, data, request)) break;
      {
        std::lock_guard lock(mutex_);
        log_.push_back(request);
      }
      const RawAnswer answer = answer_(request);
      if (answer.kind == RawAnswer::Kind::close) break;
      if (answer.kind == RawAnswer::Kind::hold) {
        // Until the client gives up (or the server stops): nothing is answered.
        char buffer[4096];
        while (::recv(connection, buffer, sizeof buffer, 0) > 0) {
        }
        break;
      }
      const std::string reply = "HTTP/1.1 " + std::to_string(answer.status) +
                                " Answer\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(answer.body.size()) + "\r\nConnection: keep-alive\r\n\r\n" + answer.body;
      if (::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) break;
    }
    std::lock_guard lock(mutex_);
    open_.erase(connection);
    ::close(connection);
  }

  Answer answer_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  mutable std::mutex mutex_;
  std::set<int> open_;
  std::vector<std::thread> threads_;
  std::vector<RawRequest> log_;
  std::thread acceptor_;
};

}  // namespace vb::test
