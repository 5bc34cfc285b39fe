#pragma once
// The plain sender of the core's provider requests: the meter's gate before, the retries of
// temporary failures, the meter's recording after a successful reply.
#include <stop_token>
#include <string>

#include "Platform/Http.hpp"
#include "Platform/Wait.hpp"

namespace vb {

struct NativeHTTP {
  // The whole-transfer limit of every provider exchange, and the least idle limit a request gets.
  static constexpr double resourceTimeout = 300;

  // Returns the body of a 2xx reply. A gate refusal comes out unchanged with nothing sent; other
  // failures are those of NativeProviderRetry::perform, with nothing recorded.
  static std::string send(const platform::HttpRequest& request);
  // The same over an injected exchange and wait (tests; `http` defaults to Http::send).
  static std::string send(const platform::HttpRequest& request, const platform::HttpSend& http,
                          const platform::WaitFunction& wait = platform::waitFor, std::stop_token stop = {});

  // A POST of a JSON body with a bearer key, through `send`.
  static std::string post(const std::string& url, const std::string& body, const std::string& key);
};

}  // namespace vb
