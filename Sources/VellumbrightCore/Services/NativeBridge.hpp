#pragma once
// HTTP access to render bridges: the normal form of a bridge address, requests that carry the
// bridge key, and one client for them.
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "Platform/Http.hpp"

namespace vb {

struct NativeBridge {
  static constexpr int defaultPort = 8189;

  // The base address ("http://host:8189", "https://host") of what the user typed, or
  // NativeFailure "Enter an IP or hostname with a port, or an HTTP/HTTPS base URL without a
  // path, query or credentials."
  static std::string endpoint(const std::string& address);

  // A 30-second request with `X-API-Key` (only when `key` is not empty) and `Content-Type`.
  static platform::HttpRequest request(const std::string& url, const std::string& key, const std::string& method,
                                       std::optional<std::string> data, const std::string& contentType);

  // The body of a 2xx answer; NativeProviderError with the status otherwise (a redirect the
  // transport did not follow included). A redirect answering anything but GET or HEAD is
  // NativeFailure "Bridge answered with a redirect; the request was not sent again.", here and in
  // `fetch` and `download`.
  static std::string send(const platform::HttpRequest& request, std::stop_token stop = {});
  // The body and status of any HTTP answer; a redirect is never followed but comes back as it
  // is. An exchange that ends early (a reply cut off mid-body included) throws.
  // The request is sent as it is, its body never copied: a body may carry whole media files.
  static std::pair<std::string, long> fetch(const platform::HttpRequest& request, std::stop_token stop = {});
  // A temporary file holding the body of a 2xx answer; the caller moves or deletes it. Otherwise
  // NativeFailure "The rendered video is not available to download yet." and no file is left.
  static std::filesystem::path download(platform::HttpRequest request, std::stop_token stop = {});
};

}  // namespace vb
