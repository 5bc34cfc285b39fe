#include "Platform/Http.hpp"
#include "Platform/Url.hpp"

#include <cmath>

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "Platform/Crypto.hpp"

namespace vb::platform {

namespace {

std::once_flag curlInitialised;
std::mutex defaultConnectToMutex;
std::vector<std::string> defaultConnectToEntries;
// The system's bundle followed by the extra authorities, as one PEM text; empty when none is set.
std::shared_ptr<const std::string> trustedCABundle;

std::string fileText(const std::filesystem::path& path) {
  std::string text;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return text;
  char buffer[65536];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, file)) text.append(buffer, n);
  std::fclose(file);
  return text;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string trimmed(std::string_view text) {
  size_t start = 0, end = text.size();
  while (start < end && (text[start] == ' ' || text[start] == '\t')) ++start;
  while (end > start && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r' || text[end - 1] == '\n')) --end;
  return std::string(text.substr(start, end - start));
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void append(Slist& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (!grown) throw HttpTransportError("Out of memory while preparing an HTTP request.");
  list.release();
  list.reset(grown);
}

// Where the body of the final answer goes: memory, or (for a 2xx download) a temporary file
// beside the target that is moved into place only when the exchange completes.
struct Exchange {
  CURL* curl = nullptr;
  HttpResponse* response = nullptr;
  const HttpRequest* request = nullptr;
  std::stop_token stop;
  int file = -1;
  std::filesystem::path temporary;
  bool decided = false;
  bool streaming = false;
  // The reply is a 2xx whose arrival `progress` hears.
  bool counting = false;
  std::int64_t received = 0;
  std::int64_t total = -1;
  bool writeFailed = false;
  int writeErrno = 0;
  std::exception_ptr receiveFailure;

  ~Exchange() {
    if (file >= 0) ::close(file);
    if (!temporary.empty()) {
      std::error_code ignored;
      std::filesystem::remove(temporary, ignored);
    }
  }

  void decide() {
    decided = true;
    if (!request->downloadTo && !request->receive && !request->progress) return;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) return;
    if (request->progress) {
      counting = true;
      curl_off_t length = -1;
      if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
        total = static_cast<std::int64_t>(length);
    }
    if (request->receive) {
      streaming = true;
      return;
    }
    if (!request->downloadTo) return;
    const std::filesystem::path& target = *request->downloadTo;
    std::string pattern =
        (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
    int descriptor = ::mkstemp(pattern.data());
    if (descriptor < 0) {
      writeFailed = true;
      writeErrno = errno;
      return;
    }
    file = descriptor;
    temporary = pattern;
  }
};

size_t writeBody(char* data, size_t size, size_t count, void* context) {
  auto* exchange = static_cast<Exchange*>(context);
  size_t bytes = size * count;
  if (!exchange->decided) exchange->decide();
  if (exchange->writeFailed) return CURL_WRITEFUNC_ERROR;
  if (exchange->streaming) {
    try {
      exchange->request->receive(std::string_view(data, bytes));
    } catch (...) {
      exchange->receiveFailure = std::current_exception();
      return CURL_WRITEFUNC_ERROR;
    }
  } else if (exchange->file >= 0) {
    size_t done = 0;
    while (done < bytes) {
      ssize_t written = ::write(exchange->file, data + done, bytes - done);
      if (written < 0) {
        if (errno == EINTR) continue;
        exchange->writeFailed = true;
        exchange->writeErrno = errno;
        return CURL_WRITEFUNC_ERROR;
      }
      done += static_cast<size_t>(written);
    }
  } else {
    exchange->response->body.append(data, bytes);
  }
  if (exchange->counting) {
    exchange->received += static_cast<std::int64_t>(bytes);
    try {
      exchange->request->progress(exchange->received, exchange->total);
    } catch (...) {
      exchange->receiveFailure = std::current_exception();
      return CURL_WRITEFUNC_ERROR;
    }
  }
  return bytes;
}

size_t receiveHeader(char* data, size_t size, size_t count, void* context) {
  auto* exchange = static_cast<Exchange*>(context);
  size_t bytes = size * count;
  std::string_view line(data, bytes);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new answer begins (an interim 1xx or a redirect that is followed): only the final
    // answer's headers are kept.
    exchange->response->headers.clear();
    return bytes;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return bytes;
  exchange->response->headers.emplace_back(trimmed(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
  return bytes;
}

int progress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* exchange = static_cast<Exchange*>(context);
  return exchange->stop.stop_requested() ? 1 : 0;
}

std::string hostOf(const std::string& url) {
  auto parsed = Url::parse(url);
  std::string host = parsed ? parsed->host().value_or("") : std::string();
  return host.empty() ? url : host;
}

struct ParsedAddress {
  std::string scheme;  // lower case
  std::string host;    // lower case
  std::string port;    // as written, or the scheme's own
};

std::optional<ParsedAddress> parseAddress(const std::string& url) {
  auto parsed = Url::parse(url);
  if (!parsed || !parsed->host() || parsed->host()->empty()) return std::nullopt;
  ParsedAddress address{parsed->scheme(), *parsed->host(), parsed->portOrDefault().value_or("")};
  for (auto* text : {&address.scheme, &address.host})
    for (auto& c : *text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return address;
}

std::string originOf(const std::string& url) {
  auto address = parseAddress(url);
  return address ? address->scheme + "://" + address->host + ":" + address->port : std::string();
}

// Headers that carry nothing secret, sent on after a redirect to another origin; every other
// header (keys, cookies, authorisation) stays with the address it was meant for.
bool keptAcrossOrigins(std::string_view name) {
  for (const char* kept : {"Accept", "Accept-Language", "User-Agent", "Range", "If-None-Match", "If-Modified-Since"})
    if (equalsIgnoringCase(name, kept)) return true;
  return false;
}

// DNS answers, TLS sessions and open connections kept across calls, for GET and HEAD; each kind
// of data has its own lock, as libcurl asks.
struct SharedCurl {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];

  SharedCurl() {
    share = curl_share_init();
    if (!share) return;
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* context) {
    static_cast<SharedCurl*>(context)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* context) {
    static_cast<SharedCurl*>(context)->locks[data].unlock();
  }
};

CURLSH* sharedHandle() {
  // Never cleaned up: easy handles on other threads may still use it while the program exits.
  static SharedCurl* shared = new SharedCurl();
  return shared->share;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  std::optional<std::string> found;
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringCase(key, name)) found = value;
  }
  return found;
}

void Http::setDefaultConnectTo(std::vector<std::string> entries) {
  std::lock_guard lock(defaultConnectToMutex);
  defaultConnectToEntries = std::move(entries);
}

void Http::setExtraTrustedCAFile(std::optional<std::filesystem::path> file) {
  std::shared_ptr<const std::string> bundle;
  if (file) {
    std::call_once(curlInitialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::string text;
    // libcurl's own bundle file, where the system's authorities are, comes first.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> probe(curl_easy_init(), &curl_easy_cleanup);
    char* systemBundle = nullptr;
    if (probe && curl_easy_getinfo(probe.get(), CURLINFO_CAINFO, &systemBundle) == CURLE_OK && systemBundle)
      text = fileText(systemBundle);
    text += "\n" + fileText(*file);
    bundle = std::make_shared<const std::string>(std::move(text));
  }
  std::lock_guard lock(defaultConnectToMutex);
  trustedCABundle = std::move(bundle);
}

HttpResponse Http::send(const HttpRequest& request, std::stop_token stop) { return exchange(request, stop, true); }

HttpResponse Http::sendWithoutRedirects(const HttpRequest& request, std::stop_token stop) {
  return exchange(request, stop, false);
}

HttpResponse Http::exchange(const HttpRequest& request, std::stop_token stop, bool followRedirects) {
  std::call_once(curlInitialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (stop.stop_requested()) {
    HttpTransportError error("The request was cancelled.");
    error.cancelled = true;
    throw error;
  }

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
  if (!handle) throw HttpTransportError("Could not start an HTTP request.");
  CURL* curl = handle.get();

  const std::string& method = request.method;
  const bool repeatable = idempotent(method) && !request.singleAttempt;
  for (const auto& [name, value] : request.headers) {
    // A line break inside a header would let a value add headers of its own.
    if (name.empty() || name.find_first_of(":\r\n") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos) {
      throw HttpTransportError("The request to " + hostOf(request.url) + " has an invalid header \"" +
                               name.substr(0, name.find_first_of("\r\n")) + "\".");
    }
  }

  char errorText[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, request.httpsOnly ? "https" : "http,https");
  if (!request.onlyGivenHeaders) curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, receiveHeader);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, progress);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>((request.connectTimeout > 0 ? request.connectTimeout : 30) * 1000.0));
  // Redirects are followed here, by the rule above, never by libcurl.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_SHARE, sharedHandle());
  if (request.timeout > 0) {
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout * 1000.0));
  }
  if (request.idleTimeout > 0) {
    // Fails the exchange once less than the given bytes a second (one by default) have moved
    // over the whole idle limit.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, std::max(1L, request.idleBytesPerSecond));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::ceil(request.idleTimeout)));
  }
  if (request.direct) curl_easy_setopt(curl, CURLOPT_PROXY, "");
  if (!repeatable) {
    // libcurl sends a request again on a new connection when a reused one takes it and closes
    // without answering; only the code that owns a paid request may decide to send it again.
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  }

  if ((method == "GET" || method.empty()) && request.body.empty()) {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    if (method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  Slist connectTo;
  {
    std::lock_guard lock(defaultConnectToMutex);
    for (const auto& entry : defaultConnectToEntries) append(connectTo, entry);
  }
  for (const auto& entry : request.connectTo) append(connectTo, entry);
  if (connectTo) curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connectTo.get());
  std::shared_ptr<const std::string> caBundle;
  {
    std::lock_guard lock(defaultConnectToMutex);
    caBundle = trustedCABundle;
  }
  if (request.trustedCAFile) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, request.trustedCAFile->c_str());
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  } else if (caBundle) {
    curl_blob blob{const_cast<char*>(caBundle->data()), caBundle->size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
  }

  std::string url = request.url;
  bool sameOrigin = true;
  for (int redirects = 0;; ++redirects) {
    HttpResponse response;
    Exchange exchange;
    exchange.curl = curl;
    exchange.response = &response;
    exchange.request = &request;
    exchange.stop = stop;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &exchange);

    Slist headers;
    bool hasContentType = false, hasExpect = false, hasAccept = false;
    for (const auto& [name, value] : request.headers) {
      // Keys and cookies stay with the address they were meant for.
      if (!sameOrigin && !keptAcrossOrigins(name)) continue;
      if (equalsIgnoringCase(name, "Content-Type")) hasContentType = true;
      if (equalsIgnoringCase(name, "Expect")) hasExpect = true;
      if (equalsIgnoringCase(name, "Accept")) hasAccept = true;
      // "Name;" is libcurl's way to send a header with an empty value.
      append(headers, value.empty() ? name + ";" : name + ": " + value);
    }
    // libcurl would otherwise add a form content type to every body it posts, and wait for a
    // 100 Continue before large bodies.
    if (!hasContentType && !repeatable) append(headers, "Content-Type:");
    if (!hasExpect) append(headers, "Expect:");
    if (request.onlyGivenHeaders && !hasAccept) append(headers, "Accept:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());

    CURLcode result = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    char* effective = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) response.url = effective;

    if (exchange.receiveFailure) std::rethrow_exception(exchange.receiveFailure);
    if (result != CURLE_OK) {
      if (result == CURLE_ABORTED_BY_CALLBACK || stop.stop_requested()) {
        HttpTransportError error("The request was cancelled.");
        error.cancelled = true;
        throw error;
      }
      if (exchange.writeFailed) {
        throw HttpTransportError("Could not write the download to " + request.downloadTo->string() + ": " +
                                 std::strerror(exchange.writeErrno) + ".");
      }
      const std::string host = hostOf(url);
      std::string reason = errorText[0] ? std::string(errorText) : std::string(curl_easy_strerror(result));
      if (result == CURLE_OPERATION_TIMEDOUT) {
        HttpTransportError error("The request to " + host + " timed out.");
        error.timedOut = true;
        error.detail = std::move(reason);
        throw error;
      }
      HttpTransportError error("The request to " + host + " failed: " + reason + ".");
      error.partial = result == CURLE_PARTIAL_FILE;
      // An unknown scheme fails the same way before any connection; only an answer counts here.
      char* peer = nullptr;
      const bool answered = curl_easy_getinfo(curl, CURLINFO_PRIMARY_IP, &peer) == CURLE_OK && peer && *peer;
      error.notHttp = answered && (result == CURLE_WEIRD_SERVER_REPLY || result == CURLE_UNSUPPORTED_PROTOCOL);
      error.detail = std::move(reason);
      throw error;
    }
    response.status = status;

    if (repeatable && followRedirects && isRedirect(status) && redirects < maxRedirects) {
      char* location = nullptr;
      if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location && *location) {
        std::string next = location;
        if (redirectAllowed(url, next)) {
          sameOrigin = sameOrigin && originOf(next) == originOf(request.url);
          url = std::move(next);
          continue;
        }
      }
    }

    if (request.downloadTo && status >= 200 && status <= 299) {
      if (!exchange.decided) exchange.decide();  // an empty body still makes an (empty) file
      if (exchange.writeFailed) {
        throw HttpTransportError("Could not write the download to " + request.downloadTo->string() + ": " +
                                 std::strerror(exchange.writeErrno) + ".");
      }
      if (::fsync(exchange.file) != 0 || ::close(exchange.file) != 0) {
        exchange.file = -1;
        throw HttpTransportError("Could not write the download to " + request.downloadTo->string() + ".");
      }
      exchange.file = -1;
      std::error_code error;
      std::filesystem::rename(exchange.temporary, *request.downloadTo, error);
      if (error) {
        throw HttpTransportError("Could not write the download to " + request.downloadTo->string() + ": " +
                                 error.message() + ".");
      }
      exchange.temporary.clear();
    }
    return response;
  }
}

bool Http::idempotent(std::string_view method) { return method.empty() || method == "GET" || method == "HEAD"; }

bool Http::isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool Http::isLoopbackHost(std::string_view host) {
  std::string lower;
  for (char c : host) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "localhost" || lower == "::1" || lower == "[::1]") return true;
  // 127.0.0.0/8 written as four decimal parts.
  if (lower.rfind("127.", 0) != 0) return false;
  int parts = 0;
  std::size_t at = 0;
  while (at <= lower.size()) {
    std::size_t dot = lower.find('.', at);
    std::string part = lower.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(part) > 255)
      return false;
    ++parts;
    if (dot == std::string::npos) break;
    at = dot + 1;
  }
  return parts == 4;
}

bool Http::redirectAllowed(const std::string& from, const std::string& to) {
  auto target = parseAddress(to);
  if (!target) return false;
  if (target->scheme == "https") return true;
  if (target->scheme != "http") return false;
  auto source = parseAddress(from);
  return source && source->scheme == "http" && isLoopbackHost(source->host) && isLoopbackHost(target->host);
}

std::string Http::multipart(const std::vector<Part>& parts, std::string& contentType, const std::string& given) {
  std::string boundary = given;
  if (boundary.empty()) {
    unsigned char random[16];
    try {
      const std::string drawn = Crypto::randomBytes(sizeof random);
      for (std::size_t i = 0; i < sizeof random; ++i) random[i] = static_cast<unsigned char>(drawn[i]);
    } catch (const CryptoError&) {
      for (auto& byte : random) byte = static_cast<unsigned char>(std::rand());
    }
    boundary = "vellumbright-";
    static const char* hex = "0123456789abcdef";
    for (unsigned char byte : random) {
      boundary += hex[byte >> 4];
      boundary += hex[byte & 15];
    }
  }
  auto quoted = [](const std::string& text) {
    // Quotes and line breaks cannot appear inside a quoted header parameter.
    std::string out;
    for (char c : text) {
      if (c == '"') out += "%22";
      else if (c == '\r') out += "%0D";
      else if (c == '\n') out += "%0A";
      else out += c;
    }
    return out;
  };
  std::string body;
  for (const Part& part : parts) {
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + quoted(part.name) + "\"";
    if (part.filename) body += "; filename=\"" + quoted(*part.filename) + "\"";
    body += "\r\n";
    if (part.contentType) body += "Content-Type: " + *part.contentType + "\r\n";
    body += "\r\n";
    body += part.value;
    body += "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  contentType = "multipart/form-data; boundary=" + boundary;
  return body;
}

namespace {
std::string percentEncode(std::string_view text, bool keepDotAndTilde) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    bool unreserved = std::isalnum(byte) || c == '-' || c == '_' || (keepDotAndTilde && (c == '.' || c == '~'));
    if (unreserved && byte < 0x80) {
      out += c;
    } else {
      out += '%';
      out += hex[byte >> 4];
      out += hex[byte & 15];
    }
  }
  return out;
}
}  // namespace

std::string Http::encodePathSegment(std::string_view text) { return percentEncode(text, false); }

std::string Http::encodeQueryValue(std::string_view text) { return percentEncode(text, true); }

}  // namespace vb::platform
