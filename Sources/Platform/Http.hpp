#pragma once
// HTTP exchanges over libcurl. Features never call libcurl directly: they take an `HttpSend`
// so tests can answer from a loopback server or a table, and production passes `Http::send`.
//
// Two rules hold for every exchange, with no switch to turn them off:
// - Only GET and HEAD follow redirects, at most `Http::maxRedirects`, and only to https (or from
//   loopback to loopback); `sendWithoutRedirects` follows none. Any other method gets the 3xx
//   reply back: its body and key are never posted to a second address.
// - Every request whose method is not GET or HEAD goes out on a fresh connection that is never
//   reused, so the transport can never resend it after a lost answer. GET and HEAD share DNS,
//   TLS sessions and connections across calls.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vb::platform {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  // Whole-exchange limit in seconds; 0 means none.
  double timeout = 60;
  // Idle limit in seconds: the exchange fails when no byte moves for this long; 0 means none.
  double idleTimeout = 0;
  // A short status exchange of a long-running provider job (submit, poll, cancel): senders give
  // it short limits instead of the long ones a model reply needs.
  bool background = false;
  // Never through a proxy, whatever the environment names: for exchanges with this computer.
  bool direct = false;
  // A paid or otherwise non-idempotent request that must go out exactly once: it travels on a
  // fresh connection that is never reused whatever its method, and senders that repeat
  // temporary failures send it once and report the failure instead.
  bool singleAttempt = false;
  // When set, a 2xx body is written to this file (temporary name, then moved) instead of `body`.
  std::optional<std::filesystem::path> downloadTo;
  // Send no header beyond those given, the body's length and the host: no "Accept" and no
  // "Accept-Encoding" of the transport's own. For uploads to addresses a provider hands out.
  bool onlyGivenHeaders = false;
  // libcurl connect-to entries ("HOST:PORT:CONNECT-HOST:CONNECT-PORT"); tests map provider hosts
  // to 127.0.0.1 here, never through DNS.
  std::vector<std::string> connectTo;
  // When set, the body of a 2xx reply is handed over here piece by piece as it arrives instead
  // of gathered in `body` (memory stays flat however large it is). An exception it throws ends
  // the exchange and is passed on unchanged.
  std::function<void(std::string_view piece)> receive;
  // With `idleTimeout`: the fewest bytes a second that count as moving (1: any byte at all).
  long idleBytesPerSecond = 1;
  // Limit in seconds for reaching the server (name look-up, connection and TLS handshake).
  double connectTimeout = 30;
  // A PEM file of the only authorities this exchange trusts, in place of the system's and the
  // extra ones; none keeps those. Certificates are always verified.
  std::optional<std::filesystem::path> trustedCAFile;
  // Speak https only, here and on every redirect: for addresses a provider hands out, which
  // must never be fetched in the clear.
  bool httpsOnly = false;
  // Hears the body of a 2xx reply arrive: the bytes so far and the length the server announced
  // (-1 when it announced none). Called on the sending thread after every piece; an exception it
  // throws ends the exchange and is passed on unchanged.
  std::function<void(std::int64_t received, std::int64_t total)> progress;
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;  // as received, in order
  std::string body;
  std::string url;  // the address that answered, after any redirects followed

  // Case-insensitive; the last occurrence wins.
  std::optional<std::string> header(std::string_view name) const;
};

// The exchange produced no HTTP reply (no connection, time-out, cancelled, bad address).
struct HttpTransportError : std::exception {
  std::string message;
  bool timedOut = false;
  bool cancelled = false;
  // The connection closed before the whole announced body had arrived.
  bool partial = false;
  // The peer answered, but not in a form libcurl reads as HTTP.
  bool notHttp = false;
  // libcurl's own description of the failure, when libcurl failed.
  std::string detail;
  explicit HttpTransportError(std::string text) : message(std::move(text)) {}
  const char* what() const noexcept override { return message.c_str(); }
};

using HttpSend = std::function<HttpResponse(const HttpRequest&)>;

struct Http {
  static constexpr int maxRedirects = 5;

  // Performs one exchange. Throws HttpTransportError when no reply arrives; any HTTP status is
  // a reply. Stops early (cancelled) when `stop` is requested.
  static HttpResponse send(const HttpRequest& request, std::stop_token stop = {});
  // The same, but a redirect of any request comes back as the 3xx reply itself: for protocols
  // whose replies are read where they were asked for.
  static HttpResponse sendWithoutRedirects(const HttpRequest& request, std::stop_token stop = {});
  // Entries added to every request's connectTo (process-wide); for tests and local stand-ins.
  static void setDefaultConnectTo(std::vector<std::string> entries);
  // A PEM file of certificate authorities trusted in addition to the system's (process-wide);
  // none trusts the system's alone. Certificates are always verified.
  static void setExtraTrustedCAFile(std::optional<std::filesystem::path> file);
  // GET and HEAD (an empty method reads as GET): the only requests that may follow a redirect or
  // travel on a reused connection.
  static bool idempotent(std::string_view method);
  // A status whose reply asks the client to send the request again elsewhere (301, 302, 303, 307,
  // 308; not 304, which answers a conditional request).
  static bool isRedirect(long status);
  // Whether a GET or HEAD to `from` may follow a redirect to `to`: to https, or to plain http only
  // from plain http on this computer to this computer.
  static bool redirectAllowed(const std::string& from, const std::string& to);
  // 127.0.0.0/8, ::1 and "localhost".
  static bool isLoopbackHost(std::string_view host);
  // A multipart/form-data body; returns the body and sets `contentType` with its boundary, a
  // fresh random one unless `boundary` is given.
  struct Part {
    std::string name;
    std::string value;
    std::optional<std::string> filename;
    std::optional<std::string> contentType;
  };
  static std::string multipart(const std::vector<Part>& parts, std::string& contentType,
                               const std::string& boundary = {});
  // Percent-encodes every byte but A-Z, a-z, 0-9, "-" and "_" (dots and tildes included), so an
  // id put into a path can never become "." or "..".
  static std::string encodePathSegment(std::string_view text);
  static std::string encodeQueryValue(std::string_view text);

 private:
  static HttpResponse exchange(const HttpRequest& request, std::stop_token stop, bool followRedirects);
};

}  // namespace vb::platform
