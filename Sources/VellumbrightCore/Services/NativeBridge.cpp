#include "VellumbrightCore/Services/NativeBridge.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>


#include "Platform/Text.hpp"
#include "Platform/Url.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"
#include "VellumbrightCore/Services/NativeProviderRetry.hpp"

namespace vb {

namespace {

const char* const addressMessage =
    "Enter an IP or hostname with a port, or an HTTP/HTTPS base URL without a path, query or credentials.";

enum class Redirects { follow, returned };

platform::HttpResponse perform(const platform::HttpRequest& request, std::stop_token stop,
                               Redirects redirects = Redirects::follow) {
  platform::HttpResponse response = redirects == Redirects::follow
                                        ? platform::Http::send(request, stop)
                                        : platform::Http::sendWithoutRedirects(request, stop);
  if (response.status < 100) throw NativeFailure("Bridge returned no HTTP response.");
  // A submission or cancellation carries the bridge key and a body: it is never sent again.
  if (platform::Http::isRedirect(response.status) && !platform::Http::idempotent(request.method))
    throw NativeFailure("Bridge answered with a redirect; the request was not sent again.");
  return response;
}

// White space or a line break anywhere, Unicode's included (a no-break space, a line separator).
bool holdsWhitespace(const std::string& text) {
  return platform::Text::containsCharacter(text, [](char32_t c) {
    return platform::Text::isWhitespaceOrNewline(c) || platform::Text::isUnicodeWhitespace(c);
  });
}

}  // namespace

std::string NativeBridge::endpoint(const std::string& address) {
  std::string text = platform::Text::trimmed(address);
  if (holdsWhitespace(text)) throw NativeFailure(addressMessage);
  const bool schemeGiven = text.find("://") != std::string::npos;
  if (!schemeGiven) text = "http://" + text;
  // libcurl drops an empty query or fragment while parsing, but both count as given.
  if (text.find('#') != std::string::npos || text.find('?') != std::string::npos) throw NativeFailure(addressMessage);
  for (char c : text) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) throw NativeFailure(addressMessage);
  }

  const auto url = platform::Url::parse(text, platform::Url::Schemes::any);
  if (!url) throw NativeFailure(addressMessage);
  const std::optional<std::string>& host = url->host();
  if (!host || host->empty()) throw NativeFailure(addressMessage);
  if (url->hasUserInfo()) throw NativeFailure(addressMessage);
  std::string scheme = url->scheme();
  // The scheme must be written exactly so; libcurl lower-cases what it reads.
  const std::string writtenScheme = text.substr(0, text.find("://"));
  if (writtenScheme != "http" && writtenScheme != "https") throw NativeFailure(addressMessage);
  scheme = writtenScheme;

  long port = 0;  // 0: none written
  if (const std::optional<std::string>& portText = url->port()) {
    port = std::strtol(portText->c_str(), nullptr, 10);
    if (port < 1 || port > 65535) throw NativeFailure(addressMessage);
  }
  // libcurl always reports "/" for an empty path, so look at what was written after the authority.
  std::string afterScheme = text.substr(text.find("://") + 3);
  size_t slash = afterScheme.find('/');
  if (slash != std::string::npos && afterScheme.substr(slash) != "/") throw NativeFailure(addressMessage);

  if (!schemeGiven && port == 0) port = defaultPort;
  std::string lowerHost = *host;
  std::transform(lowerHost.begin(), lowerHost.end(), lowerHost.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if ((scheme == "https" && port == 443) || (scheme == "http" && port == 80)) port = 0;

  std::string composed = scheme + "://" + lowerHost;
  if (port != 0) composed += ":" + std::to_string(port);
  if (!platform::Url::parse(composed)) {
    throw NativeFailure("Invalid bridge address.");
  }
  return composed;
}

platform::HttpRequest NativeBridge::request(const std::string& url, const std::string& key, const std::string& method,
                                            std::optional<std::string> data, const std::string& contentType) {
  platform::HttpRequest request;
  request.url = url;
  request.method = method;
  request.timeout = 30;
  if (data) request.body = std::move(*data);
  if (!key.empty()) request.headers.emplace_back("X-API-Key", key);
  request.headers.emplace_back("Content-Type", contentType);
  return request;
}

std::string NativeBridge::send(const platform::HttpRequest& request, std::stop_token stop) {
  platform::HttpResponse response = perform(request, stop);
  if (response.status >= 200 && response.status <= 299) return std::move(response.body);
  throw NativeProviderError(response.status, std::nullopt, std::nullopt, 1);
}

std::pair<std::string, long> NativeBridge::fetch(const platform::HttpRequest& request, std::stop_token stop) {
  // The job protocol's replies are read where they were asked for: a bridge that moved answers
  // with its redirect, which the caller sees as a failure reply.
  platform::HttpResponse response = perform(request, stop, Redirects::returned);
  return {std::move(response.body), response.status};
}

std::filesystem::path NativeBridge::download(platform::HttpRequest request, std::stop_token stop) {
  std::string pattern = (std::filesystem::temp_directory_path() / "vellumbright-download-XXXXXX").string();
  int descriptor = ::mkstemp(pattern.data());
  if (descriptor < 0) throw NativeFailure("The rendered video is not available to download yet.");
  ::close(descriptor);
  const std::filesystem::path file = pattern;
  auto discard = [&] {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
  };
  request.downloadTo = file;
  platform::HttpResponse response;
  try {
    response = perform(request, stop);
  } catch (const platform::HttpTransportError&) {
    discard();
    throw;
  } catch (const NativeFailure&) {
    discard();
    throw NativeFailure("The rendered video is not available to download yet.");
  }
  if (response.status < 200 || response.status > 299) {
    discard();
    throw NativeFailure("The rendered video is not available to download yet.");
  }
  return file;
}

}  // namespace vb
