#include "VellumbrightCore/Vast/NativeVast.hpp"

#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/AppFolders.hpp"
#include "Platform/Crypto.hpp"
#include "Platform/Text.hpp"
#include "Platform/Url.hpp"
#include "VellumbrightCore/Services/NativeHTTP.hpp"
#include "VellumbrightCore/Services/NativeProviderKey.hpp"
#include "VellumbrightCore/Services/NativeSecrets.hpp"

namespace vb {

namespace {

constexpr const char* kAccount = "vast";
constexpr const char* kFeature = "Renting and managing GPU servers";
constexpr std::size_t kLongestFailure = 1200;

std::string replaceAll(std::string text, const std::string& what, const std::string& with) {
  if (what.empty()) return text;
  std::string::size_type at = 0;
  while ((at = text.find(what, at)) != std::string::npos) {
    text.replace(at, what.size(), with);
    at += with.size();
  }
  return text;
}

// The path of an address: after the host, without query or fragment.
std::string pathOf(const std::string& url) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return {};
  auto slash = url.find('/', scheme + 3);
  if (slash == std::string::npos) return {};
  auto end = url.find_first_of("?#", slash);
  return url.substr(slash, end == std::string::npos ? std::string::npos : end - slash);
}

}  // namespace

NativeVast::NativeVast(std::filesystem::path root, Credential credential, Request request, Environment environment)
    : root_(std::move(root)),
      credential_(std::move(credential)),
      request_(std::move(request)),
      environment_(std::move(environment)) {
  if (!credential_) credential_ = [](const std::string& account) { return NativeSecrets::read(account); };
  if (!request_) request_ = [](const platform::HttpRequest& request) { return standardSend(request); };
  if (!environment_.now) environment_.now = &platform::Clock::now;
  if (!environment_.wait) environment_.wait = [](double seconds, std::stop_token stop) { platform::waitFor(seconds, stop); };
  if (!environment_.uuid) environment_.uuid = &platform::Uuid::makeLower;
  if (!environment_.randomBytes) environment_.randomBytes = &platform::Crypto::randomBytes;
  if (!environment_.run) environment_.run = [](const NativeProcess::Call& call, std::stop_token stop) {
    return NativeProcess::run(call, stop);
  };
  if (!environment_.fileSize) environment_.fileSize = [](const std::filesystem::path& file) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(file, error);
    return error ? std::nullopt : std::optional<std::uintmax_t>(size);
  };
}

std::filesystem::path NativeVast::defaultRoot() { return platform::AppFolders::applicationSupport() / "Vast"; }

std::unique_lock<FairMutex> NativeVast::enter() {
  if (mutex_.heldByCurrentThread()) return {};
  return std::unique_lock<FairMutex>(mutex_);
}

NativeVast::Prepared NativeVast::prepareRequest(const std::string& route, const std::string& method,
                                                const std::optional<Document>& body, const std::string& version) const {
  // The request carries the account key: it never travels in the clear, whatever the setting says.
  std::string address = base.get();
  const auto parsed = platform::Url::parse(address);
  if (!parsed || parsed->scheme() != "https" || !parsed->host() || parsed->host()->empty())
    throw NativeFailure("The Vast address must be an https address.");

  const std::optional<std::string> key = credential_(kAccount);
  if (!key || key->empty()) throw NativeFailure(NativeProviderKey::missingMessage(kAccount, kFeature));

  if (address.back() != '/') address += '/';
  Prepared prepared;
  prepared.route = route;
  prepared.key = *key;
  platform::HttpRequest& request = prepared.request;
  request.method = method;
  request.url = address + version + "/" + route;
  request.timeout = timeout;
  request.headers = {{"Authorization", "Bearer " + *key}, {"Content-Type", "application/json"}};
  if (body) request.body = body->dump();
  return prepared;
}

Document NativeVast::exchange(const Prepared& prepared) {
  const std::string reply = released([&] { return request_(prepared.request); });
  const std::string& method = prepared.request.method;
  Document object;
  try {
    object = Document::parse(reply);
  } catch (const Document::parse_error&) {
    object = nullptr;
  }
  if (!object.is_object())
    throw NativeFailure("Vast " + method + " " + prepared.route + " returned an invalid response.");
  auto success = object.find("success");
  if (success != object.end() && success->is_boolean() && !success->get<bool>()) {
    throw NativeFailure(requestFailure(reply, method, prepared.route, std::nullopt, prepared.key));
  }
  return object;
}

Document NativeVast::api(const std::string& route, const std::string& method, const std::optional<Document>& body,
                         const std::string& version) {
  return exchange(prepareRequest(route, method, body, version));
}

std::string NativeVast::requestFailure(const std::string& body, const std::string& method, const std::string& route,
                                       std::optional<long> status, const std::string& key) {
  std::vector<std::string> details;
  try {
    const Document reply = Document::parse(body);
    if (reply.is_object()) {
      for (const char* name : {"error", "msg", "message", "detail"}) {
        auto found = reply.find(name);
        if (found != reply.end() && found->is_string() && !found->get_ref<const std::string&>().empty()) {
          details.push_back(found->get<std::string>());
        }
      }
    }
  } catch (const Document::parse_error&) {
    details.clear();
  }
  std::string sentence = "Vast " + method + " " + route + " failed";
  if (status) sentence += " (HTTP " + std::to_string(*status) + ")";
  if (details.empty()) {
    sentence += ". No error details were returned.";
  } else {
    sentence += ": ";
    for (std::size_t i = 0; i < details.size(); ++i) sentence += (i ? "; " : "") + details[i];
  }
  sentence = redact(replaceAll(std::move(sentence), key, "[redacted]"));
  return platform::Text::graphemePrefix(sentence, kLongestFailure);
}

std::string NativeVast::redact(const std::string& text) {
  static const platform::Regex label("(API key:\\s*)\\S+", platform::Regex::caseInsensitive);
  static const platform::Regex bearer(
      "(authorization:\\s*bearer\\s+|(?:[A-Z_]*API_KEY|TOKEN|SECRET)\\s*=\\s*)[^\\s]+",
      platform::Regex::caseInsensitive);
  static const platform::Regex hex("[a-fA-F0-9]{48}");
  std::string result = label.replaceAll(text, "$1[redacted]");
  result = bearer.replaceAll(result, "$1[redacted]");
  return hex.replaceAll(result, "[redacted]");
}

std::string NativeVast::standardSend(const platform::HttpRequest& request) {
  return standardSend(request, [](const platform::HttpRequest& sent) {
    // A rental goes out once on a connection of its own and is never repeated, whatever happens
    // to its answer.
    return sent.singleAttempt ? NativeHTTP::sendOnce(sent) : platform::Http::send(sent);
  });
}

std::string NativeVast::standardSend(const platform::HttpRequest& request, const platform::HttpSend& send) {
  platform::HttpResponse response;
  try {
    response = send(request);
  } catch (const platform::HttpTransportError& error) {
    if (error.notHttp) throw NativeFailure("Vast returned an invalid HTTP response.");
    throw;
  }
  if (response.status < 100) throw NativeFailure("Vast returned an invalid HTTP response.");
  if (response.status < 200 || response.status > 299) {
    // The key that was sent, so the sentence can never echo it.
    std::string authorization;
    for (const auto& [name, value] : request.headers) {
      if (platform::Text::lowercased(name) == "authorization") authorization = value;
    }
    const std::string key = replaceAll(authorization, "Bearer ", "");
    throw NativeFailure(requestFailure(response.body, request.method.empty() ? "GET" : request.method,
                                       pathOf(request.url), response.status, key));
  }
  return response.body;
}

}  // namespace vb
