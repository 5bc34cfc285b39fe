#pragma once
// What every structured-JSON model request shares: the request and settings values, the
// operations callers inject, the default sender with its time limits, metering and repeats,
// and the failures the clients raise.
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Clock.hpp"
#include "Platform/Http.hpp"
#include "Platform/Wait.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"
#include "VellumbrightCore/Services/NativeServiceAddresses.hpp"

namespace vb {

namespace platform {
class UserDefaults;
}

// One part of a request's user content.
struct NativeScriptInput {
  enum class Kind { text, image };
  Kind kind = Kind::text;
  std::string text;  // text parts
  std::string mime;  // image parts: media type
  std::string data;  // image parts: the bytes

  static NativeScriptInput makeText(std::string text) { return {Kind::text, std::move(text), {}, {}}; }
  static NativeScriptInput makeImage(std::string mime, std::string data) {
    return {Kind::image, {}, std::move(mime), std::move(data)};
  }
};

struct NativeScriptRequest {
  std::string name;  // the schema's name
  Document schema = Document::object();
  std::string instructions;
  std::vector<NativeScriptInput> input;
  int maxOutputTokens = 0;
};

// Base addresses of the cloud model services, taken from the one address table when the
// settings of a run are made; a test may point one run elsewhere.
struct NativeScriptEndpoints {
  std::string openAI = NativeServiceAddresses::base(NativeService::openAI);
  std::string gemini = NativeServiceAddresses::base(NativeService::gemini);
  std::string anthropic = NativeServiceAddresses::base(NativeService::anthropic);

  // `base` followed by `path`, with exactly one "/" between them.
  static std::string join(const std::string& base, const std::string& path);
};

enum class NativeScriptProvider { openai, gemini, anthropic, ollama };

// The provider a model id selects: exactly "ollama", then the "gemini-" and "claude-" prefixes;
// any other id (an empty one included) goes to OpenAI.
NativeScriptProvider nativeScriptProvider(const std::string& model);
// "openai", "gemini", "anthropic" or "ollama".
std::string nativeScriptProviderName(NativeScriptProvider provider);

// The text-model choice of one run.
struct NativeScriptSettings {
  std::string model = "gpt-6.1-sol";
  std::string ollamaURL;
  std::string ollamaModel = "qwen3.8:latest";
  long long ollamaContext = 16384;
  long long ollamaTakesPerCall = 1;
  NativeScriptEndpoints endpoints;

  // Reads "scriptModel", "ollamaUrl", "ollamaModel", "ollamaContext" and "ollamaTakesPerCall"
  // from a chapter document (or any map with those keys); `model`, when given, wins over the
  // document's. Retired model ids become their successors. Without an "ollamaUrl" the address
  // comes from the Ollama preference in `defaults` (the standard defaults when none is given).
  static NativeScriptSettings from(const Document& document, const std::optional<std::string>& model = std::nullopt,
                                   const platform::UserDefaults* defaults = nullptr);

  // True when the provider answers within one exchange (everything but OpenAI).
  bool synchronous() const;
};

// A response the provider reported as failed; callers may try again.
struct NativeScriptServerFailure : std::exception {
  std::string message;
  std::string description;
  explicit NativeScriptServerFailure(std::string text);
  const char* what() const noexcept override { return description.c_str(); }
};

// A background response still unfinished when this call stopped watching it; it can be resumed
// by `responseID`.
struct NativeScriptResponsePending : std::exception {
  std::string responseID;
  std::string reason;
  std::string description;
  NativeScriptResponsePending(std::string id, std::string why);
  const char* what() const noexcept override { return description.c_str(); }
};

namespace NativeScriptModels {

// The stored key of a provider account ("openai", "gemini", "anthropic"), or nothing.
using Credentials = std::function<std::optional<std::string>(const std::string& account)>;
// Performs one exchange and returns the body of a successful reply; throws for transport errors
// and for replies outside 200-299.
using Send = std::function<std::string(const platform::HttpRequest& request)>;
// Told the id of a newly accepted background response, so it can be saved for resuming.
using Submitted = std::function<void(const std::string& responseID)>;
using Progress = std::function<void(const std::string& status)>;
// Sleeps between polls; throws when the task is cancelled.
using Wait = std::function<void(double seconds)>;

// The two clocks of a background job: the monotonic one that keeps counting while the computer
// sleeps, and the wall clock a provider's `created_at` is compared with.
struct Clocks {
  platform::NowFunction uptime = platform::Clock::uptime;
  platform::NowFunction now = platform::Clock::now;
};

// Sleeps on the monotonic clock; throws platform::TaskCancelled as soon as `stop` is requested.
Wait defaultWait(std::stop_token stop = {});

// The standard `send`: short limits for background exchanges, long ones otherwise, then
// NativeHTTP::send under those limits (the meter's check, repeats of 429 and 5xx replies, the
// meter's observation after success).
// `http` performs one exchange (libcurl by default), `wait` the pauses between repeats.
Send makeDefaultSend(platform::HttpSend http = {}, Wait wait = {}, std::stop_token stop = {});
std::string defaultSend(const platform::HttpRequest& request);

// A JSON POST: 60 s idle limit, "Content-Type: application/json", `headers` on top.
// Fails with "Invalid script model address." when `address` is not a URL.
platform::HttpRequest post(const std::string& address, const Document& body,
                           const std::map<std::string, std::string>& headers = {});

// The API key of a provider, or the missing-key failure for "This step".
std::string key(const std::string& provider, const Credentials& credentials);

// The output text of an OpenAI Responses reply ("" when there is none).
std::string outputText(const Document& response);

// Whether the request is one of a background job's own exchanges (it carries the mark).
bool isBackgroundRequest(const platform::HttpRequest& request);

// An id as one URL path segment: every byte but ASCII letters, digits, "-", "_" and "." as %XX,
// and an id made only of dots encoded whole, so it can never reshape the path.
std::string pathSegment(const std::string& id);

// Standard Base64 without line breaks.
std::string base64(const std::string& bytes);

// The headers of every Anthropic Messages request: the key, the API version, and the beta
// features joined with commas when any are asked for.
std::map<std::string, std::string> anthropicHeaders(const std::string& apiKey, const std::vector<std::string>& betas);

// A reply body as a JSON object; anything else (not JSON, another top level) reads as {}.
Document parseObject(const std::string& bytes);

}  // namespace NativeScriptModels

namespace NativeScriptDirection {

// Task-context slot holding the base wait, in seconds, before a free-text request is repeated
// after a server error:  vb::TaskContext::Scope scope(NativeScriptDirection::RetryDelay{2});
struct RetryDelay {
  double seconds = 5.0;
};
// The calling task's base wait.
double retryDelay();

}  // namespace NativeScriptDirection

}  // namespace vb
