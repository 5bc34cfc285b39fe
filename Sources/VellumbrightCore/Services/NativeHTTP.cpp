#include "VellumbrightCore/Services/NativeHTTP.hpp"

#include <algorithm>

#include "VellumbrightCore/Billing/NativeMeter.hpp"
#include "VellumbrightCore/Services/NativeProviderRetry.hpp"

namespace vb {

std::string NativeHTTP::send(const platform::HttpRequest& request) { return send(request, {}); }

std::string NativeHTTP::send(const platform::HttpRequest& request, const platform::HttpSend& http,
                             const platform::WaitFunction& wait, std::stop_token stop) {
  platform::HttpRequest copy = request;
  // The request's own limit is how long the exchange may stay idle; the whole transfer is held
  // to the shared client's resource limit.
  double own = copy.idleTimeout > 0 ? copy.idleTimeout : copy.timeout;
  copy.idleTimeout = std::max(own, resourceTimeout);
  copy.timeout = resourceTimeout;
  // A paid request lost on a reused connection must never be resent by the transport.
  if (copy.method != "GET" && copy.method != "HEAD" && !copy.method.empty()) copy.freshConnection = true;

  NativeMeter::check(copy);
  std::string body = NativeProviderRetry::perform(
      [&] { return http ? http(copy) : platform::Http::send(copy, stop); }, wait ? wait : platform::waitFor, stop);
  NativeMeter::observe(copy, body);
  return body;
}

std::string NativeHTTP::post(const std::string& url, const std::string& body, const std::string& key) {
  platform::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.timeout = 60;
  request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + key}};
  request.body = body;
  return send(request);
}

}  // namespace vb
