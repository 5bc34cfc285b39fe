#include "VellumbrightCore/Services/NativeHTTP.hpp"

#include <algorithm>

#include "VellumbrightCore/Billing/NativeMeter.hpp"
#include "VellumbrightCore/Services/NativeProviderRetry.hpp"
#include "VellumbrightCore/Services/NativeServiceAddresses.hpp"

namespace vb {

std::string NativeHTTP::send(const platform::HttpRequest& request) { return send(request, {}); }

std::string NativeHTTP::send(const platform::HttpRequest& request, const platform::HttpSend& http,
                             const platform::WaitFunction& wait, std::stop_token stop, Limits limits) {
  platform::HttpRequest copy = request;
  if (limits == Limits::resource) {
    // The request's own limit is how long the exchange may stay idle; the whole transfer is held
    // to the shared client's resource limit.
    double own = copy.idleTimeout > 0 ? copy.idleTimeout : copy.timeout;
    copy.idleTimeout = std::max(own, resourceTimeout);
    copy.timeout = resourceTimeout;
  }

  NativeMeter::check(copy);
  auto exchange = [&] {
    platform::HttpResponse reply = http ? http(copy) : platform::Http::send(copy, stop);
    // The transport hands a redirect of a paid request back instead of posting it again.
    if (platform::Http::isRedirect(reply.status) &&
        (!platform::Http::idempotent(copy.method) || copy.singleAttempt))
      throw NativeFailure(serviceName(copy) + " answered with a redirect; the request was not sent again.");
    return reply;
  };
  std::string body;
  if (copy.singleAttempt) {
    // A temporary failure of a request that may already have been carried out (and billed) is
    // reported, never repeated.
    platform::HttpResponse reply = exchange();
    if (reply.status < 100) throw NativeFailure("Provider returned no HTTP response.");
    if (reply.status < 200 || reply.status > 299) throw NativeProviderError::fromBody(reply.status, reply.body, 1);
    body = std::move(reply.body);
  } else {
    body = NativeProviderRetry::perform(exchange, wait ? wait : platform::waitFor, stop);
  }
  NativeMeter::observe(copy, body);
  return body;
}

platform::HttpResponse NativeHTTP::sendOnce(const platform::HttpRequest& request, const platform::HttpSend& http) {
  platform::HttpRequest copy = request;
  copy.singleAttempt = true;
  platform::HttpResponse reply = http ? http(copy) : platform::Http::send(copy);
  if (platform::Http::isRedirect(reply.status))
    throw NativeFailure(serviceName(copy) + " answered with a redirect; the request was not sent again.");
  if (reply.status >= 200 && reply.status <= 299) NativeMeter::observe(copy, reply.body);
  return reply;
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

std::string NativeHTTP::serviceName(const platform::HttpRequest& request) {
  if (auto described = NativeMeter::describe(request); described && !described->provider.empty())
    return described->provider;
  if (auto service = NativeServiceAddresses::serviceOf(request.url)) return NativeServiceAddresses::entry(*service).name;
  std::string host = NativeServiceAddresses::hostOf(request.url);
  return host.empty() ? "The service" : host;
}

}  // namespace vb
