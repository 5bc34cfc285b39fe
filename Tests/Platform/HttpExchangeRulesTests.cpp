// The transport's two fixed rules: which redirects are followed, and which requests may travel
// on a reused connection (so a lost answer is never sent again by libcurl).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "Platform/Http.hpp"
#include "TestSupport/LoopbackHttpServer.hpp"

using namespace vb::platform;
using vb::test::LoopbackHttpServer;

namespace {

// A plain socket server: answers GETs on a kept-alive connection, and closes the connection
// after reading a whole POST without answering it. It counts what arrives.
class UnansweringServer {
 public:
  // The port stays zero in the zeroed address, so the system picks a free one, and getsockname
  // then tells which. Listening has begun before the constructor returns, so a client may connect
  // at once.
  UnansweringServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0)
      throw std::runtime_error("could not listen on loopback");
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, when the port is known and the members the thread uses, though some are
    // declared after it, have been constructed.
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  // Shutting the listener down wakes the blocked accept, which ends the accept loop. Once that
  // thread is joined no further socket or worker can be added, so the steps after it see the full
  // set.
  ~UnansweringServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    acceptor_.join();
    {
      // Workers may be blocked in recv; the shutdown makes recv return so they can finish. The
      // lock keeps a worker from closing a socket, and its number from being reused, between the
      // lookup and the shutdown.
      std::lock_guard lock(mutex_);
      for (int socket : open_) ::shutdown(socket, SHUT_RDWR);
    }
    // Joined without the lock, because each worker needs the mutex in finish; holding it here
    // would deadlock.
    for (auto& worker : workers_) worker.join();  // each closes its own socket
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Atomic because worker and accept threads raise them while the test thread reads them.
  std::atomic<int> gets{0}, posts{0}, connections{0};

 private:
  void acceptLoop() {
    for (;;) {
      int socket = ::accept(listener_, nullptr, nullptr);
      if (socket < 0) return;
      ++connections;
      std::lock_guard lock(mutex_);
      // Entered before its worker starts: finish closes only a socket it finds in this set, so a
      // missing entry would leave the connection open.
      open_.insert(socket);
      workers_.emplace_back([this, socket] { serve(socket); });
    }
  }
  void serve(int socket) {
    // Bytes received beyond the current request stay in this buffer and are the start of the next
    // one, so it must outlive a single turn of the loop.
    std::string buffer;
    char chunk[4096];
    for (;;) {
      std::size_t end;
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        ssize_t got = ::recv(socket, chunk, sizeof chunk, 0);
        if (got <= 0) return finish(socket);
        buffer.append(chunk, static_cast<std::size_t>(got));
      }
      std::string head = buffer.substr(0, end);
      buffer.erase(0, end + 4);
      std::size_t body = 0;
      // The name with its colon and space is 16 characters long, so the number starts at offset
      // 16, and stoul stops at the line end. Without the header the body length stays 0, as for a
      // GET.
      if (auto at = head.find("Content-Length: "); at != std::string::npos) body = std::stoul(head.substr(at + 16));
      // Part of the body may have come along with the head, so only the rest is read. For a
      // 21-byte body of which 5 bytes are already buffered, the loop waits for 16 more. Closing
      // with unread bytes could reset the connection before the request was fully taken.
      while (buffer.size() < body) {
        ssize_t got = ::recv(socket, chunk, sizeof chunk, 0);
        if (got <= 0) return finish(socket);
        buffer.append(chunk, static_cast<std::size_t>(got));
      }
      buffer.erase(0, body);
      if (head.rfind("GET ", 0) == 0) {
        ++gets;
        // The announced length of 2 lets the client see the end of "ok" without a close, which
        // keeps the connection reusable. MSG_NOSIGNAL turns a send to a departed client into an
        // error return instead of a SIGPIPE that would end the test process.
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        ::send(socket, answer.data(), answer.size(), MSG_NOSIGNAL);
        continue;
      }
      // Counted before the close, so a client that has noticed the lost connection already finds
      // its POST in the total.
      ++posts;
      return finish(socket);  // the whole request was taken; no answer comes
    }
  }
  // The erase succeeds once per socket, so a socket is closed once, and under the same lock that
  // the destructor holds while shutting sockets down.
  void finish(int socket) {
    std::lock_guard lock(mutex_);
    if (open_.erase(socket)) ::close(socket);
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::set<int> open_;
  std::vector<std::thread> workers_;
};

// Counts requests per path and the distinct client connections they came on.
struct CountingServer {
  LoopbackHttpServer loopback;
  std::mutex mutex;
  std::map<std::string, int> hits;
  std::set<int> clientPorts;

  CountingServer() {
    // A server may end a kept-alive connection after a set number of requests. With 1000 allowed,
    // the 20 or fewer requests of a test never reach that limit, so it cannot be the cause of a
    // new connection.
    loopback.server().set_keep_alive_max_count(1000);
    // Stopping waits for an idle kept-alive connection to time out; keep that short.
    loopback.server().set_keep_alive_timeout(1);
  }
  void count(const httplib::Request& request) {
    std::lock_guard lock(mutex);
    ++hits[request.path];
    // Connections open at the same time from one address have different client ports, so the size
    // of this set stands for the number of connections used.
    clientPorts.insert(request.remote_port);
  }
  int hitsOn(const std::string& path) {
    std::lock_guard lock(mutex);
    // Indexing adds a zero entry for a path that was never requested, so an unknown path reads as
    // 0 instead of failing.
    return hits[path];
  }
};

}  // namespace

TEST(HttpRedirects, AnythingButGetOrHeadEndsAtTheRedirect) {
  CountingServer server;
  auto redirecting = [&](int status) {
    // The status is copied into the handler because the loop variable it came from is gone by the
    // time a request arrives; the server is held by reference and lives to the end of the test.
    return [&server, status](const httplib::Request& request, httplib::Response& response) {
      server.count(request);
      response.status = status;
      response.set_header("Location", "/second");
    };
  };
  auto second = [&](const httplib::Request& request, httplib::Response& response) {
    server.count(request);
    response.set_content("second", "text/plain");
  };
  // 307 and 308 tell a client to repeat the same method and body at the new address, so following
  // one would carry out the request a second time.
  for (int status : {307, 308}) {
    const std::string first = "/first" + std::to_string(status);
    server.loopback.server().Post(first, redirecting(status));
    server.loopback.server().Put(first, redirecting(status));
    server.loopback.server().Patch(first, redirecting(status));
    server.loopback.server().Delete(first, redirecting(status));
  }
  // The target answers all four methods, so a followed redirect would succeed and be counted
  // instead of ending unseen in a 404.
  server.loopback.server().Post("/second", second);
  server.loopback.server().Put("/second", second);
  server.loopback.server().Patch("/second", second);
  server.loopback.server().Delete("/second", second);
  server.loopback.start();

  int sent = 0;
  for (const char* method : {"POST", "PUT", "PATCH", "DELETE"}) {
    for (int status : {307, 308}) {
      SCOPED_TRACE(std::string(method) + " answered " + std::to_string(status));
      HttpRequest request;
      request.method = method;
      request.url = server.loopback.url("/first" + std::to_string(status));
      request.headers = {{"Authorization", "Bearer secret"}};
      request.body = "{\"paid\":true}";
      HttpResponse reply = Http::send(request);
      ++sent;
      EXPECT_EQ(reply.status, status);
      EXPECT_EQ(reply.header("Location"), "/second");
      EXPECT_EQ(reply.url, request.url);
      EXPECT_EQ(server.hitsOn("/second"), 0) << "nothing reaches the redirect's target";
    }
  }
  // Four methods times two statuses make eight requests, four on each path; a silent resend would
  // raise the sum above the number sent.
  EXPECT_EQ(server.hitsOn("/first307") + server.hitsOn("/first308"), sent) << "each request arrived exactly once";
}

TEST(HttpRedirects, GetFollowsToLoopbackAndStopsAfterFive) {
  CountingServer server;
  server.loopback.server().Get("/moved", [&](const httplib::Request& request, httplib::Response& response) {
    server.count(request);
    response.set_redirect("/here", 302);
  });
  server.loopback.server().Get("/here", [&](const httplib::Request& request, httplib::Response& response) {
    server.count(request);
    response.set_content("here", "text/plain");
  });
  // An endless chain: /hop/0 leads to /hop/1, that to /hop/2 and so on, so only the client's own
  // limit can end it.
  server.loopback.server().Get(R"(/hop/(\d+))", [&](const httplib::Request& request, httplib::Response& response) {
    server.count(request);
    response.set_redirect("/hop/" + std::to_string(std::stoi(request.matches[1]) + 1), 301);
  });
  server.loopback.server().Get("/away", [&](const httplib::Request& request, httplib::Response& response) {
    server.count(request);
    // A plain-http address off this computer (TEST-NET-1): never connected to.
    response.set_redirect("http://192.0.2.1/x", 302);
  });
  server.loopback.start();

  HttpRequest request;
  request.url = server.loopback.url("/moved");
  HttpResponse followed = Http::send(request);
  EXPECT_EQ(followed.status, 200);
  EXPECT_EQ(followed.body, "here");
  EXPECT_EQ(followed.url, server.loopback.url("/here"));

  // The URL is still /moved, so HEAD has to follow the redirect as well. The server runs its GET
  // handler for a HEAD, which makes this the second hit on /here.
  request.method = "HEAD";
  EXPECT_EQ(Http::send(request).status, 200);
  EXPECT_EQ(server.hitsOn("/here"), 2);

  request.method = "GET";
  request.url = server.loopback.url("/hop/0");
  HttpResponse chain = Http::send(request);
  // Five redirects lead from /hop/0 to /hop/5. The answer of /hop/5 is the sixth, and it comes
  // back as an ordinary reply with its own URL, not as an exception.
  EXPECT_EQ(chain.status, 301) << "the sixth redirect is handed back, not followed";
  EXPECT_EQ(chain.url, server.loopback.url("/hop/5"));
  EXPECT_EQ(server.hitsOn("/hop/0") + server.hitsOn("/hop/1") + server.hitsOn("/hop/5"), 3);
  EXPECT_EQ(server.hitsOn("/hop/6"), 0);

  request.url = server.loopback.url("/away");
  // A forbidden target is handled like an exceeded limit: the caller gets the redirect itself,
  // with the URL that sent it.
  HttpResponse refused = Http::send(request);
  EXPECT_EQ(refused.status, 302);
  EXPECT_EQ(refused.url, server.loopback.url("/away"));
}

TEST(HttpRedirects, OnlyHttpsOrLoopbackToLoopbackIsAllowed) {
  struct Case {
    const char* from;
    const char* to;
    bool allowed;
  };
  // An https target is accepted from either scheme. A plain http target passes only when both ends
  // are loopback and the start was plain http too, so https never steps down, not even on the same
  // machine. The whole host must match: 127.0.0.1.example.com merely begins like a loopback
  // address.
  const Case cases[] = {
      {"https://api.example.com/v1/a", "https://cdn.example.com/b", true},
      {"http://127.0.0.1:81/a", "https://cdn.example.com/b", true},
      {"http://127.0.0.1:81/a", "http://127.0.0.1:82/b", true},
      {"http://localhost:81/a", "http://[::1]:82/b", true},
      {"http://127.0.0.1:81/a", "http://127.0.0.1.example.com/b", false},
      {"https://api.example.com/a", "http://api.example.com/b", false},
      {"https://127.0.0.1/a", "http://127.0.0.1/b", false},
      {"https://api.example.com/a", "http://127.0.0.1/b", false},
      {"http://10.0.0.5:8189/a", "http://10.0.0.5:8189/b", false},
      {"http://127.0.0.1/a", "http://10.0.0.5/b", false},
      {"http://127.0.0.1/a", "ftp://127.0.0.1/b", false},
      {"http://127.0.0.1/a", "file:///etc/passwd", false},
      {"http://127.0.0.1/a", "not an address", false},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(std::string(item.from) + " -> " + item.to);
    EXPECT_EQ(Http::redirectAllowed(item.from, item.to), item.allowed);
  }
}

TEST(HttpRedirects, KeysStayWithTheOriginTheyWereSentTo) {
  LoopbackHttpServer target;
  // The starting value "unset" tells two outcomes apart: an empty string at the end proves that
  // the handler ran and found no such header.
  std::string seenAuthorization = "unset", seenKey = "unset", seenAccept;
  target.server().Get("/landing", [&](const httplib::Request& request, httplib::Response& response) {
    seenAuthorization = request.get_header_value("Authorization");
    seenKey = request.get_header_value("X-API-Key");
    seenAccept = request.get_header_value("Accept");
    response.set_content("landed", "text/plain");
  });
  target.start();
  LoopbackHttpServer origin;
  origin.server().Get("/file", [&](const httplib::Request&, httplib::Response& response) {
    // Both servers are on loopback and differ only in their port, which is enough to make the
    // target another origin. Accept holds no secret and must still arrive.
    response.set_redirect(target.url("/landing"), 302);
  });
  origin.start();

  HttpRequest request;
  request.url = origin.url("/file");
  request.headers = {{"Authorization", "Bearer secret"}, {"X-API-Key", "K"}, {"Accept", "video/mp4"}};
  EXPECT_EQ(Http::send(request).body, "landed");
  EXPECT_EQ(seenAuthorization, "");
  EXPECT_EQ(seenKey, "");
  EXPECT_EQ(seenAccept, "video/mp4");
}

TEST(HttpConnections, APostWhoseAnswerIsLostIsNeverSentAgain) {
  UnansweringServer server;
  HttpRequest warm;
  warm.url = server.url("/status");
  // A kept-alive connection to the same server is open when the POST goes out.
  ASSERT_EQ(Http::send(warm).body, "ok");
  // The second GET gives the pool a connection that has already been reused. A request lost on
  // such a connection is the case in which libcurl may send again on a new one by itself.
  ASSERT_EQ(Http::send(warm).body, "ok");

  HttpRequest paid;
  paid.method = "POST";
  paid.url = server.url("/generate");
  paid.headers = {{"Content-Type", "application/json"}};
  paid.body = "{\"prompt\":\"a castle\"}";
  // The server closes after taking the whole body, so the caller must get an error. Whether the
  // work was done is unknown at that point, which is why repeating it cannot be the transport's
  // decision.
  EXPECT_THROW(Http::send(paid), HttpTransportError);
  EXPECT_EQ(server.posts.load(), 1) << "the transport must not resend a paid request";
}

TEST(HttpConnections, GetsShareConnectionsAndEveryPostOpensItsOwn) {
  CountingServer reads;
  reads.loopback.server().Get("/poll", [&](const httplib::Request& request, httplib::Response& response) {
    reads.count(request);
    response.set_content("{}", "application/json");
  });
  reads.loopback.start();
  for (int i = 0; i < 20; ++i) {
    HttpRequest poll;
    poll.url = reads.loopback.url("/poll");
    ASSERT_EQ(Http::send(poll).status, 200);
  }
  EXPECT_EQ(reads.hitsOn("/poll"), 20);
  // Only fewer than 20 is required, not exactly one, because an idle connection may be closed
  // between two polls and replaced.
  EXPECT_LT(reads.clientPorts.size(), 20u) << "polls reuse connections";

  CountingServer writes;
  writes.loopback.server().Post("/submit", [&](const httplib::Request& request, httplib::Response& response) {
    writes.count(request);
    response.set_content("{}", "application/json");
  });
  writes.loopback.start();
  for (int i = 0; i < 20; ++i) {
    HttpRequest submit;
    submit.method = "POST";
    submit.url = writes.loopback.url("/submit");
    submit.body = "{}";
    ASSERT_EQ(Http::send(submit).status, 200);
  }
  EXPECT_EQ(writes.hitsOn("/submit"), 20);
  EXPECT_EQ(writes.clientPorts.size(), 20u) << "every POST has a connection of its own";
}

TEST(HttpConnections, ASingleAttemptGetOpensItsOwnConnection) {
  CountingServer reads;
  reads.loopback.server().Get("/paid", [&](const httplib::Request& request, httplib::Response& response) {
    reads.count(request);
    response.set_content("{}", "application/json");
  });
  reads.loopback.start();
  for (int i = 0; i < 5; ++i) {
    HttpRequest once;
    once.url = reads.loopback.url("/paid");
    // This flag gives a GET the same treatment as a POST. Five requests must therefore show five
    // client ports, where plain polls would share.
    once.singleAttempt = true;
    ASSERT_EQ(Http::send(once).status, 200);
  }
  EXPECT_EQ(reads.hitsOn("/paid"), 5);
  EXPECT_EQ(reads.clientPorts.size(), 5u) << "a request that must go out once never shares a connection";
}
