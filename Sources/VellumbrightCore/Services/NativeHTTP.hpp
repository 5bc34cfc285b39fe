#pragma once
// The one sender of the core's model and provider requests: the meter's gate before (under the
// bound meter context), the retries of temporary failures (each a request of its own, gated and
// priced on its own by whoever repeats it), the meter's recording once after a successful reply.
#include <stop_token>
#include <string>

#include "Platform/Http.hpp"
#include "Platform/Wait.hpp"

namespace vb {

struct NativeHTTP {
  // The whole-transfer limit of a provider exchange, and the least idle limit a request gets.
  static constexpr double resourceTimeout = 300;

  // Which time limits an exchange runs under: the shared resource limits above, or the ones the
  // request carries (a client whose own rules give its calls longer or shorter limits).
  enum class Limits { resource, request };

  // Returns the body of a 2xx reply. A gate refusal comes out unchanged with nothing sent; other
  // failures are those of NativeProviderRetry::perform, with nothing recorded. A request marked
  // `singleAttempt` is sent once: any status outside 2xx is NativeProviderError with
  // `attempts` 1. A redirect
  // answering anything but GET or HEAD is NativeFailure "<Service> answered with a redirect; the
  // request was not sent again.".
  static std::string send(const platform::HttpRequest& request);
  // The same over an injected exchange and wait (tests; `http` defaults to Http::send).
  static std::string send(const platform::HttpRequest& request, const platform::HttpSend& http,
                          const platform::WaitFunction& wait = platform::waitFor, std::stop_token stop = {},
                          Limits limits = Limits::resource);

  // One exchange of a request its caller has already put to the meter's gate (and recorded as
  // sent before sending it): a fresh connection that is never reused, the request's own time
  // limits, nothing repeated whatever the failure, then the meter's recording of a 2xx reply.
  // Returns the reply whatever its status; a redirect is the NativeFailure of `send`, and a
  // transport failure comes out unchanged. `http` defaults to Http::send.
  static platform::HttpResponse sendOnce(const platform::HttpRequest& request, const platform::HttpSend& http = {});

  // A POST of a JSON body with a bearer key, through `send`.
  static std::string post(const std::string& url, const std::string& body, const std::string& key);

  // The name the user knows the service of `request` by: the meter's provider, else the address
  // table's, else the host.
  static std::string serviceName(const platform::HttpRequest& request);
};

}  // namespace vb
