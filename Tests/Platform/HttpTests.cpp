/*
 * Exercises the HTTP client from end to end against small loopback servers: what is sent, where a
 * reply body goes, and how failures are told apart. A body can end up in memory, in a file or with
 * a receiver callback, and the tests show that the last two apply to 2xx replies only. Failures
 * arrive as HttpTransportError, whose flags separate time-out, cancellation, a body cut short and
 * an answer that is not HTTP. Where timing matters, a gate holds the server's handler, so the
 * order of events does not hang on sleeps.
 */
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "Platform/Http.hpp"
#include "TestSupport/ClosingServer.hpp"
#include "TestSupport/LoopbackHttpServer.hpp"
#include "TestSupport/TempDir.hpp"

using namespace vb::platform;
using vb::test::LoopbackHttpServer;

namespace {

// Lets a handler hold its answer until the test lets it go, without timed sleeps.
struct Gate {
  // One mutex and one condition variable serve both directions, each with its own flag. Since the
  // flags persist, a release or an arrival that happens before the other side waits is not lost.
  std::mutex mutex;
  std::condition_variable changed;
  bool arrived = false, released = false;
  // Called on the server's thread: it reports the request, then blocks until release. A test that
  // uses it must call release, or the handler never returns.
  void arrive() {
    std::unique_lock lock(mutex);
    arrived = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  }
  void waitForArrival() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return arrived; });
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
};

// Counts each entry, whatever its name, so a forgotten temporary file shows up without the test
// knowing how such files are called.
size_t filesIn(const std::filesystem::path& folder) {
  size_t count = 0;
  for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator(folder)) ++count;
  return count;
}

}  // namespace

TEST(Http, SendsMethodHeadersAndBodyAndReadsTheReply) {
  LoopbackHttpServer loopback;
  loopback.server().Post("/echo", [](const httplib::Request& request, httplib::Response& response) {
    response.status = 201;
    response.set_header("X-Seen-Key", request.get_header_value("X-API-Key"));
    response.set_header("X-Seen-Type", request.get_header_value("Content-Type"));
    response.set_content("got:" + request.body, "text/plain");
  });
  loopback.server().Delete("/thing", [](const httplib::Request& request, httplib::Response& response) {
    response.set_content(request.method + ":" + request.body, "text/plain");
  });
  loopback.start();

  HttpRequest request;
  request.method = "POST";
  request.url = loopback.url("/echo");
  request.headers = {{"X-API-Key", "K"}, {"Content-Type", "application/json"}};
  request.body = "{\"a\":1}";
  HttpResponse response = Http::send(request);
  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.body, "got:{\"a\":1}");
  // The server sent this name as X-Seen-Key; asking in other letter cases shows that the lookup
  // ignores case. An absent header gives an empty result, not an error.
  EXPECT_EQ(response.header("x-seen-key"), "K");
  EXPECT_EQ(response.header("X-SEEN-TYPE"), "application/json");
  EXPECT_FALSE(response.header("X-Absent"));
  EXPECT_EQ(response.url, loopback.url("/echo"));

  HttpRequest removal;
  removal.method = "DELETE";
  removal.url = loopback.url("/thing");
  // A body on DELETE is unusual but must still be sent; the handler echoes it to prove that it
  // arrived.
  removal.body = "x";
  EXPECT_EQ(Http::send(removal).body, "DELETE:x");
}

TEST(Http, KeepsOnlyTheFinalAnswersHeadersAfterARedirect) {
  LoopbackHttpServer loopback;
  loopback.server().Get("/from", [](const httplib::Request&, httplib::Response& response) {
    response.set_redirect("/to", 302);
    // Only the intermediate answer carries this header, so finding it in the final reply would
    // mean that headers of both answers were mixed.
    response.set_header("X-Step", "redirect");
  });
  loopback.server().Get("/to", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content("arrived", "text/plain");
  });
  loopback.start();

  HttpRequest request;
  request.url = loopback.url("/from");
  HttpResponse followed = Http::send(request);
  EXPECT_EQ(followed.status, 200);
  EXPECT_EQ(followed.body, "arrived");
  EXPECT_EQ(followed.url, loopback.url("/to"));
  EXPECT_FALSE(followed.header("X-Step")) << "only the final answer's headers are kept";
}

TEST(Http, DownloadsA2xxBodyIntoTheFileAndKeepsOtherBodiesInMemory) {
  LoopbackHttpServer loopback;
  loopback.server().Get("/video", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(std::string(100000, 'v'), "video/mp4");
  });
  loopback.server().Get("/missing", [](const httplib::Request&, httplib::Response& response) {
    response.status = 404;
    response.set_content("{\"error\":\"not yet\"}", "application/json");
  });
  loopback.start();
  vb::test::TempDir dir;

  HttpRequest request;
  request.url = loopback.url("/video");
  request.downloadTo = dir / "take.mp4";
  HttpResponse done = Http::send(request);
  EXPECT_EQ(done.status, 200);
  // The bytes went to the file, so the reply does not hold a second copy in memory.
  EXPECT_TRUE(done.body.empty());
  EXPECT_EQ(vb::test::readFile(dir / "take.mp4"), std::string(100000, 'v'));
  EXPECT_EQ(filesIn(dir.path()), 1u) << "no temporary file is left beside it";

  request.url = loopback.url("/missing");
  // The request is reused with a new target name. The 404 must not create that file, and its body
  // stays in the reply, where the caller can read the reason.
  request.downloadTo = dir / "other.mp4";
  HttpResponse missing = Http::send(request);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "{\"error\":\"not yet\"}");
  EXPECT_FALSE(std::filesystem::exists(dir / "other.mp4"));
  EXPECT_EQ(filesIn(dir.path()), 1u);
}

TEST(Http, HandsA2xxBodyOverPieceByPieceAndStopsWhenTheReceiverThrows) {
  LoopbackHttpServer loopback;
  loopback.server().Get("/stream", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(std::string(300000, 's'), "application/octet-stream");
  });
  loopback.server().Get("/missing", [](const httplib::Request&, httplib::Response& response) {
    response.status = 404;
    response.set_content("gone", "text/plain");
  });
  loopback.server().Get("/cut", [](const httplib::Request&, httplib::Response& response) {
    // Announces 1000 bytes but delivers 4: the first call, at offset 0, writes "half", and the
    // next one, at offset 4, returns false, which makes the server drop the connection.
    response.set_content_provider(1000, "application/octet-stream",
                                  [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                    return offset == 0 && sink.write("half", 4);
                                  });
  });
  loopback.start();

  std::string received;
  int pieces = 0;
  HttpRequest request;
  request.url = loopback.url("/stream");
  request.receive = [&](std::string_view piece) {
    received.append(piece);
    ++pieces;
  };
  HttpResponse streamed = Http::send(request);
  EXPECT_EQ(streamed.status, 200);
  EXPECT_TRUE(streamed.body.empty());
  EXPECT_EQ(received, std::string(300000, 's'));
  // More than one piece shows that the body is passed on while it arrives and is not gathered
  // first.
  EXPECT_GT(pieces, 1);

  // Emptied so that the check below proves that the 404 body never reached the receiver, which is
  // still set.
  received.clear();
  request.url = loopback.url("/missing");
  HttpResponse missing = Http::send(request);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "gone");
  EXPECT_TRUE(received.empty());

  // A type known only to this test: catching it shows that the receiver's own exception comes out
  // of send and is not replaced by a transport error.
  struct Refused : std::exception {};
  request.url = loopback.url("/stream");
  request.receive = [](std::string_view) { throw Refused(); };
  EXPECT_THROW(Http::send(request), Refused);

  // A body that ends before its announced length is told apart from other failures.
  request.url = loopback.url("/cut");
  // Accepts everything, so the missing 996 bytes are the only reason for the failure.
  request.receive = [](std::string_view) {};
  try {
    Http::send(request);
    ADD_FAILURE() << "a cut body was taken whole";
  } catch (const HttpTransportError& error) {
    EXPECT_TRUE(error.partial);
    EXPECT_FALSE(error.detail.empty());
  }
}

TEST(Http, ConnectToMapsAProviderHostToLoopbackWithoutDNS) {
  LoopbackHttpServer loopback;
  loopback.server().Get("/v1/models", [](const httplib::Request& request, httplib::Response& response) {
    response.set_content(request.get_header_value("Host"), "text/plain");
  });
  loopback.start();
  HttpRequest request;
  request.url = "http://api.provider.invalid/v1/models";
  // The entry reads host, port, then the host and port to connect to instead. Port 80 is the one
  // implied by the http URL. Names under .invalid never resolve, so a reply proves that no lookup
  // was needed, and the Host header still carries the original name.
  request.connectTo = {"api.provider.invalid:80:127.0.0.1:" + std::to_string(loopback.port())};
  EXPECT_EQ(Http::send(request).body, "api.provider.invalid");

  Http::setDefaultConnectTo({"api.provider.invalid:80:127.0.0.1:" + std::to_string(loopback.port())});
  // With its own mapping gone, the request can only reach the server through the default set
  // above.
  request.connectTo.clear();
  EXPECT_EQ(Http::send(request).status, 200);
  // The default outlives this request, so it is emptied again to keep it from affecting later
  // tests in the same process.
  Http::setDefaultConnectTo({});
}

TEST(Http, TransportFailuresAreErrorsNotReplies) {
  // A port that was just free: nobody listens there.
  int closedPort;
  {
    // Started only to learn a port number; when the block ends the server is gone and a connection
    // to that port is refused.
    LoopbackHttpServer loopback;
    loopback.start();
    closedPort = loopback.port();
  }
  HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(closedPort) + "/";
  try {
    Http::send(request);
    FAIL() << "expected a transport error";
  } catch (const HttpTransportError& error) {
    EXPECT_FALSE(error.timedOut);
    EXPECT_FALSE(error.cancelled);
    // The message must name the host, so that a reader of the error can tell which server was not
    // reached.
    EXPECT_NE(error.message.find("127.0.0.1"), std::string::npos) << error.message;
  }

  request.url = "ftp://127.0.0.1/file";
  EXPECT_THROW(Http::send(request), HttpTransportError);

  // A header that would smuggle in another header is refused before anything is sent.
  LoopbackHttpServer live;
  std::atomic<int> hits{0};
  live.server().Get("/", [&](const httplib::Request&, httplib::Response&) { ++hits; });
  live.start();
  request.url = live.url("/");
  // Four ways to break a header line: a line break in the value, a line break in the name, a colon
  // in the name, and an empty name. The first would otherwise arrive as two headers, X-API-Key and
  // X-Admin.
  for (const HttpHeaders& headers : {HttpHeaders{{"X-API-Key", "k\r\nX-Admin: 1"}}, HttpHeaders{{"X-A\nB", "v"}},
                                     HttpHeaders{{"X-A:B", "v"}}, HttpHeaders{{"", "v"}}}) {
    request.headers = headers;
    EXPECT_THROW(Http::send(request), HttpTransportError);
  }
  // An exception alone would not show that nothing went out; the untouched counter does.
  EXPECT_EQ(hits.load(), 0);
}

TEST(Http, AnAnswerThatIsNotHttpIsToldApartFromNoAnswer) {
  struct Case {
    const char* name;
    std::string answer;
    bool notHttp;
  };
  // The flag needs bytes that cannot be read as an HTTP status line: no HTTP at all, a status that
  // is not a number, or one with five digits. A connection closed without a single byte is a
  // failure too, but leaves the flag false.
  for (const Case& c : std::vector<Case>{{"plain text", "NOT HTTP AT ALL\r\n\r\n", true},
                                         {"bad version", "HTTP/1.1 abc\r\n\r\n", true},
                                         {"bad status", "HTTP/1.1 99999 Odd\r\n\r\n", true},
                                         {"no answer", "", false}}) {
    SCOPED_TRACE(c.name);
    vb::test::ClosingServer peer(c.answer);
    HttpRequest request;
    request.url = peer.base() + "/";
    try {
      Http::send(request);
      ADD_FAILURE() << "expected a transport error";
    } catch (const HttpTransportError& error) {
      EXPECT_EQ(error.notHttp, c.notHttp) << error.message;
    }
  }
  // An unknown scheme is refused before any peer could answer.
  HttpRequest unknown;
  unknown.url = "nosuchscheme://127.0.0.1/";
  try {
    Http::send(unknown);
    ADD_FAILURE() << "expected a transport error";
  } catch (const HttpTransportError& error) {
    EXPECT_FALSE(error.notHttp) << error.message;
  }
}

TEST(Http, TimesOutAndCancelsAHangingExchange) {
  LoopbackHttpServer loopback;
  Gate first, second;
  loopback.server().Get("/slow", [&](const httplib::Request&, httplib::Response& response) {
    first.arrive();
    response.set_content("late", "text/plain");
  });
  loopback.server().Get("/held", [&](const httplib::Request&, httplib::Response& response) {
    second.arrive();
    response.set_content("late", "text/plain");
  });
  loopback.start();

  HttpRequest request;
  request.url = loopback.url("/slow");
  // The limit is in seconds and covers the whole exchange. The handler sits in its gate, so the
  // time-out is the only way this call can end.
  request.timeout = 0.2;
  try {
    Http::send(request);
    FAIL() << "expected a time-out";
  } catch (const HttpTransportError& error) {
    EXPECT_TRUE(error.timedOut);
  }
  // Lets the first handler go, so that its thread does not stay blocked when the server is
  // stopped.
  first.release();

  std::stop_source stop;
  std::thread canceller([&] {
    // Cancelling only after the request has reached the handler makes sure that a running exchange
    // is interrupted, not one that has yet to start.
    second.waitForArrival();
    stop.request_stop();
  });
  request.url = loopback.url("/held");
  // Long enough that the cancellation, not the time-out, ends the call.
  request.timeout = 30;
  try {
    Http::send(request, stop.get_token());
    FAIL() << "expected a cancellation";
  } catch (const HttpTransportError& error) {
    EXPECT_TRUE(error.cancelled);
  }
  // Frees the handler, whose late answer no longer has a receiver. The canceller has passed its
  // own wait by now, so the join returns.
  second.release();
  canceller.join();
}

TEST(Http, MultipartBodiesAreReadByAServer) {
  LoopbackHttpServer loopback;
  loopback.server().Post("/upload", [](const httplib::Request& request, httplib::Response& response) {
    auto file = request.get_file_value("audio");
    auto field = request.get_file_value("client_ref");
    response.set_content(field.content + "|" + file.filename + "|" + file.content_type + "|" + file.content,
                         "text/plain");
  });
  loopback.start();
  std::string contentType;
  // The audio bytes hold a zero and a line break followed by two hyphens, which looks like the
  // start of a boundary. Only the complete boundary may end a part. The explicit length of 10
  // keeps the string from stopping at the zero byte.
  std::string body = Http::multipart({{"client_ref", "abc-1", std::nullopt, std::nullopt},
                                      {"audio", std::string("RIFF\0\r\n--x", 10), "take 1.wav", "audio/wav"}},
                                     contentType);
  EXPECT_EQ(contentType.rfind("multipart/form-data; boundary=", 0), 0u);
  HttpRequest request;
  request.method = "POST";
  request.url = loopback.url("/upload");
  request.headers = {{"Content-Type", contentType}};
  request.body = body;
  // The length is again given because of the zero byte: 6 for "abc-1|", 11 for "take 1.wav|", 10
  // for "audio/wav|" and 10 for the content make 37.
  EXPECT_EQ(Http::send(request).body, std::string("abc-1|take 1.wav|audio/wav|RIFF\0\r\n--x", 37));
}

TEST(Http, EncodesPathSegmentsSoTheyCannotClimb) {
  // Dots are escaped in a path segment because ".." would otherwise name the parent folder, and
  // the slash in the next case because it would start a new segment.
  EXPECT_EQ(Http::encodePathSegment(".."), "%2E%2E");
  EXPECT_EQ(Http::encodePathSegment("a b/c?d"), "a%20b%2Fc%3Fd");
  EXPECT_EQ(Http::encodePathSegment("Job-1_x~"), "Job-1_x%7E");
  // Text outside ASCII is escaped byte by byte, so the two UTF-8 bytes of one letter give two
  // escapes.
  EXPECT_EQ(Http::encodePathSegment("\xC3\xA9"), "%C3%A9");
  // A dot has no special meaning in a query value and stays, while & and = would split it into
  // further parameters. A space becomes %20, not a plus sign.
  EXPECT_EQ(Http::encodeQueryValue("a.b&c=d e"), "a.b%26c%3Dd%20e");
}
