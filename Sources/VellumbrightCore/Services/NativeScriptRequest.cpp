/*
 * Shared groundwork for the provider clients: choosing the provider, reading chapter settings,
 * building and sending requests, and taking replies apart. A client typically gets its key, joins
 * the address, builds the request with `post`, passes it to a Send and reads the result through
 * `parseObject`. The time limits set by `post` are provisional, since the sender from
 * `makeDefaultSend` puts its own in their place.
 */
#include "VellumbrightCore/Services/NativeScriptRequest.hpp"

#include <algorithm>

#include "Platform/Crypto.hpp"
#include "Platform/TaskContext.hpp"
#include "Platform/Url.hpp"
#include "Platform/UserDefaults.hpp"
#include "VellumbrightCore/Books/NativeScriptModel.hpp"
#include "VellumbrightCore/Services/NativeHTTP.hpp"
#include "VellumbrightCore/Services/NativeOllama.hpp"
#include "VellumbrightCore/Services/NativeProviderRetry.hpp"
#include "VellumbrightCore/Services/NativeProviderKey.hpp"

namespace vb {

// Strips every slash at the seam and puts back exactly one, so "base//" and "/v1/messages" give
// "base/v1/messages".
std::string NativeScriptEndpoints::join(const std::string& base, const std::string& path) {
  std::string left = base;
  while (!left.empty() && left.back() == '/') left.pop_back();
  std::string right = path;
  while (!right.empty() && right.front() == '/') right.erase(0, 1);
  return left + "/" + right;
}

// "ollama" must match whole, the next two by prefix. Every unrecognised id goes to OpenAI, so a
// new provider's test has to come before the last line.
NativeScriptProvider nativeScriptProvider(const std::string& model) {
  if (model == "ollama") return NativeScriptProvider::ollama;
  if (model.rfind("gemini-", 0) == 0) return NativeScriptProvider::gemini;
  if (model.rfind("claude-", 0) == 0) return NativeScriptProvider::anthropic;
  return NativeScriptProvider::openai;
}

// `NativeScriptDirection::complete` also uses these names as the account for the key lookup, so
// changing one changes which key is found.
std::string nativeScriptProviderName(NativeScriptProvider provider) {
  switch (provider) {
    case NativeScriptProvider::ollama: return "ollama";
    case NativeScriptProvider::gemini: return "gemini";
    case NativeScriptProvider::anthropic: return "anthropic";
    case NativeScriptProvider::openai: break;
  }
  return "openai";
}

// The `model` argument wins over the document's "scriptModel", which wins over the struct's
// default; whichever is taken then goes through `current`.
NativeScriptSettings NativeScriptSettings::from(const Document& document, const std::optional<std::string>& model,
                                                const platform::UserDefaults* defaults) {
  NativeScriptSettings settings;
  // A value of the wrong type counts as absent, so a malformed document falls back to defaults
  // instead of throwing.
  auto text = [&](const char* name) -> std::optional<std::string> {
    if (!document.is_object()) return std::nullopt;
    auto found = document.find(name);
    if (found == document.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  };
  auto integer = [&](const char* name) -> std::optional<long long> {
    if (!document.is_object()) return std::nullopt;
    auto found = document.find(name);
    if (found == document.end() || !found->is_number_integer()) return std::nullopt;
    return found->get<long long>();
  };
  if (model) settings.model = *model;
  else if (auto stored = text("scriptModel")) settings.model = *stored;
  settings.model = NativeScriptModel::current(settings.model);
  if (auto url = text("ollamaUrl")) settings.ollamaURL = *url;
  else settings.ollamaURL = NativeOllama::defaultURL(defaults ? *defaults : platform::UserDefaults::standard());
  if (!settings.ollamaURL.empty() && settings.ollamaURL.back() == '/') settings.ollamaURL.pop_back();
  if (auto name = text("ollamaModel")) settings.ollamaModel = *name;
  if (auto context = integer("ollamaContext")) settings.ollamaContext = *context;
  if (auto takes = integer("ollamaTakesPerCall")) settings.ollamaTakesPerCall = *takes;
  return settings;
}

bool NativeScriptSettings::synchronous() const { return nativeScriptProvider(model) != NativeScriptProvider::openai; }

// Members are initialised in declaration order, so `message` must stay declared before
// `description`, which is built from it. The same holds for `reason` in the next constructor.
NativeScriptServerFailure::NativeScriptServerFailure(std::string text)
    : message(std::move(text)), description("Generation did not complete (failed): " + message) {}

NativeScriptResponsePending::NativeScriptResponsePending(std::string id, std::string why)
    : responseID(std::move(id)),
      reason(std::move(why)),
      description(reason + " Completed work and the pending model request are saved. Resume to check that request again.") {}

namespace NativeScriptModels {

// The token is captured by value, so the returned function may outlive the caller's copy.
Wait defaultWait(std::stop_token stop) {
  return [stop](double seconds) { platform::waitFor(seconds, stop); };
}

// Empty arguments are replaced by defaults tied to `stop`. The returned function works on a copy
// of each request, leaving the caller's untouched.
Send makeDefaultSend(platform::HttpSend http, Wait wait, std::stop_token stop) {
  if (!http) http = [stop](const platform::HttpRequest& request) { return platform::Http::send(request, stop); };
  if (!wait) wait = defaultWait(stop);
  return [http = std::move(http), wait = std::move(wait), stop](const platform::HttpRequest& request) {
    platform::HttpRequest copy = request;
    // A background request returns without waiting for the model to finish, so short limits
    // suffice.
    if (isBackgroundRequest(copy)) {
      copy.idleTimeout = 60;
      copy.timeout = 90;
    } else {
      // Here the reply may arrive only once the model is done. The 60 s idle limit from `post`
      // rises to 1800, a larger one is kept, and the total is always set to 3600.
      copy.idleTimeout = std::max(copy.idleTimeout, 1800.0);
      copy.timeout = 3600;
    }
    // Through the one sender, under these calls' own limits.
    return NativeHTTP::send(
        copy, http, [&](double seconds, std::stop_token) { wait(seconds); }, stop, NativeHTTP::Limits::request);
  };
}

// The sender is built on the first call and shared by later ones, so it cannot follow an
// individual caller's stop token.
std::string defaultSend(const platform::HttpRequest& request) {
  static const Send send = makeDefaultSend();
  return send(request);
}

namespace {

bool validURL(const std::string& address) {
  return platform::Url::isValid(address);
}

// HTTP header names ignore case. The casts matter because tolower is undefined for negative char
// values.
bool sameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower((unsigned char)x) == std::tolower((unsigned char)y); });
}

// Removes entries of the same name first, so a header is replaced and not sent twice.
void setHeader(platform::HttpHeaders& headers, const std::string& name, const std::string& value) {
  headers.erase(std::remove_if(headers.begin(), headers.end(), [&](const auto& h) { return sameName(h.first, name); }),
                headers.end());
  headers.emplace_back(name, value);
}

}  // namespace

platform::HttpRequest post(const std::string& address, const Document& body,
                           const std::map<std::string, std::string>& headers) {
  if (!validURL(address)) throw NativeFailure("Invalid script model address.");
  platform::HttpRequest request;
  request.method = "POST";
  request.url = address;
  request.idleTimeout = 60;
  request.timeout = 0;
  setHeader(request.headers, "Content-Type", "application/json");
  // Applied after the default, so a caller's "content-type" replaces the JSON one.
  for (const auto& [name, value] : headers) setHeader(request.headers, name, value);
  request.body = body.dump();
  return request;
}

// Any provider name other than the first two looks up the OpenAI key. An empty stored key is
// treated as missing.
std::string key(const std::string& provider, const Credentials& credentials) {
  std::string account = provider == "gemini" ? "gemini" : provider == "anthropic" ? "anthropic" : "openai";
  auto stored = credentials ? credentials(account) : std::nullopt;
  if (stored && !stored->empty()) return *stored;
  throw NativeFailure(NativeProviderKey::missingMessage(account, "This step"));
}

// Joins the "output_text" parts of all output items in order. Items or parts of another shape are
// skipped, so a malformed reply yields empty text and the caller must check for that.
std::string outputText(const Document& response) {
  std::string text;
  if (!response.is_object()) return text;
  auto output = response.find("output");
  if (output == response.end() || !output->is_array()) return text;
  for (const auto& item : *output) {
    if (!item.is_object()) continue;
    auto content = item.find("content");
    if (content == item.end() || !content->is_array()) continue;
    for (const auto& part : *content) {
      if (!part.is_object()) continue;
      auto type = part.find("type");
      auto value = part.find("text");
      if (type != part.end() && *type == "output_text" && value != part.end() && value->is_string())
        text += value->get<std::string>();
    }
  }
  return text;
}

bool isBackgroundRequest(const platform::HttpRequest& request) { return request.background; }

// Percent-encodes a model id so that it stays one path segment: "a/b" becomes "a%2Fb". Bytes are
// read as unsigned, which keeps both hex indexes within 0 to 15.
std::string pathSegment(const std::string& id) {
  // "." and ".." would be taken as steps in the path, so an id of dots alone is encoded too (".."
  // gives "%2E%2E"), while the dot in "x-1.5" stays.
  bool onlyDots = !id.empty() && id.find_first_not_of('.') == std::string::npos;
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : id) {
    bool keep = !onlyDots && ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '_' || c == '.');
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string base64(const std::string& bytes) { return platform::Crypto::base64Encode(bytes); }

std::map<std::string, std::string> anthropicHeaders(const std::string& apiKey, const std::vector<std::string>& betas) {
  std::map<std::string, std::string> headers = {{"x-api-key", apiKey}, {"anthropic-version", "2023-06-01"}};
  if (!betas.empty()) {
    std::string joined;
    // Several betas share one header, separated by commas; with none, the header is left out.
    for (const auto& beta : betas) joined += (joined.empty() ? "" : ",") + beta;
    headers["anthropic-beta"] = joined;
  }
  return headers;
}

// Never throws on bad JSON: invalid text and non-objects such as "[1]" both become an empty
// object, so callers meet missing fields instead of an exception.
Document parseObject(const std::string& bytes) {
  auto parsed = Document::parse(bytes, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return Document::object();
  return parsed;
}

}  // namespace NativeScriptModels

namespace NativeScriptDirection {

// Read on each call, so the retry loop uses the value TaskContext holds at that moment.
double retryDelay() { return TaskContext::get<RetryDelay>().seconds; }

}  // namespace NativeScriptDirection

}  // namespace vb
