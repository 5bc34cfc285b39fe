#include "VellumbrightCore/Library/EngineClient.hpp"

#include <string_view>

#include <nlohmann/json.hpp>

#include "Platform/Uuid.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"

namespace vb {
namespace {

bool isLibraryName(std::string_view name) {
  constexpr std::string_view base = "vellumbright_desktop";
  if (!name.starts_with(base)) return false;
  std::string_view rest = name.substr(base.size());
  if (rest.empty()) return true;
  if (rest.front() != '_' || rest.size() < 2 || rest.size() > 36) return false;
  for (char c : rest.substr(1)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool isHexToken(std::string_view token) {
  if (token.size() != 64) return false;
  for (char c : token) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!ok) return false;
  }
  return true;
}

// "http://127.0.0.1:<port>" with an optional "/" and nothing else: no user, other host form,
// path, query or fragment.
bool isLoopbackBase(std::string_view url) {
  constexpr std::string_view prefix = "http://127.0.0.1:";
  if (!url.starts_with(prefix)) return false;
  std::string_view rest = url.substr(prefix.size());
  if (rest.ends_with("/")) rest.remove_suffix(1);
  if (rest.empty() || rest.size() > 5) return false;
  long port = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + (c - '0');
  }
  return port >= 1 && port <= 65535;
}

std::string withoutTrailingSlash(std::string url) {
  if (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

template <class Result>
Result decode(const std::string& body) {
  return nlohmann::json::parse(body).get<Result>();
}

}  // namespace

LaunchConfiguration::LaunchConfiguration(std::string dataDirectory, std::string database)
    : dataDirectory(std::move(dataDirectory)), database(std::move(database)) {}

void LaunchConfiguration::validate() const {
  if (!isLibraryName(database)) throw LaunchConfigurationError(LaunchConfigurationError::Kind::database);
}

void to_json(nlohmann::json& json, const LaunchConfiguration& configuration) {
  json = {{"protocolVersion", configuration.protocolVersion},
          {"dataDirectory", configuration.dataDirectory},
          {"database", configuration.database},
          {"storage", configuration.storage}};
}

EngineError::EngineError(Kind kind) : kind(kind) {
  switch (kind) {
    case Kind::invalidHandshake:
      text = "The local engine returned an incompatible or unsafe launch response.";
      break;
    case Kind::invalidResponse:
      text = "The local engine returned an invalid response.";
      break;
    case Kind::requestFailed:
      text = "(0)";
      break;
  }
}

EngineError EngineError::requestFailed(long status, std::string message) {
  EngineError error(Kind::requestFailed);
  error.status = status;
  error.message = std::move(message);
  error.text = error.message + " (" + std::to_string(status) + ")";
  return error;
}

void EngineReady::validate() const {
  if (type != "ready" || protocolVersion != 1 || !readOnly || !isLoopbackBase(baseURL) || !isHexToken(token)) {
    throw EngineError(EngineError::Kind::invalidHandshake);
  }
}

void from_json(const nlohmann::json& json, EngineReady& ready) {
  auto field = [&](const char* key) -> const nlohmann::json& {
    if (!json.is_object() || !json.contains(key)) throw EngineError(EngineError::Kind::invalidHandshake);
    return json[key];
  };
  const auto& type = field("type");
  const auto& version = field("protocolVersion");
  const auto& engineId = field("engineId");
  const auto& baseURL = field("baseURL");
  const auto& token = field("token");
  const auto& readOnly = field("readOnly");
  if (!type.is_string() || !version.is_number_integer() || !engineId.is_string() || !baseURL.is_string() ||
      !token.is_string() || !readOnly.is_boolean()) {
    throw EngineError(EngineError::Kind::invalidHandshake);
  }
  ready.type = type.get<std::string>();
  ready.protocolVersion = version.get<std::int64_t>();
  ready.engineId = engineId.get<std::string>();
  ready.baseURL = baseURL.get<std::string>();
  ready.token = token.get<std::string>();
  ready.readOnly = readOnly.get<bool>();
}

void from_json(const nlohmann::json& json, ErrorResponse& response) {
  response.error = json.at("error").get<std::string>();
}

EngineClient::EngineClient(EngineReady ready, platform::HttpSend send) : ready_(std::move(ready)) {
  ready_.validate();
  if (send) {
    send_ = std::move(send);
  } else {
    send_ = [token = stop_.get_token()](const platform::HttpRequest& request) {
      return platform::Http::send(request, token);
    };
  }
}

void EngineClient::close() { stop_.request_stop(); }

std::string EngineClient::get(const std::string& path, const std::vector<std::pair<std::string, std::string>>& query) {
  platform::HttpRequest request;
  request.method = "GET";
  request.url = withoutTrailingSlash(ready_.baseURL) + path;
  for (std::size_t i = 0; i < query.size(); ++i) {
    request.url += (i == 0 ? "?" : "&") + platform::Http::encodeQueryValue(query[i].first) + "=" +
                   platform::Http::encodeQueryValue(query[i].second);
  }
  request.headers.emplace_back("Authorization", "Bearer " + ready_.token);
  request.timeout = 60;
  request.idleTimeout = 15;
  request.direct = true;
  platform::HttpResponse response = send_(request);
  if (response.status < 200 || response.status > 299) {
    std::string message = "Local request failed.";
    try {
      message = decode<ErrorResponse>(response.body).error;
    } catch (const nlohmann::json::exception&) {
    }
    throw EngineError::requestFailed(response.status, message);
  }
  return response.body;
}

std::vector<Book> EngineClient::books() { return decode<std::vector<Book>>(get("/api/books", {})); }

std::vector<Chapter> EngineClient::chapters() { return decode<std::vector<Chapter>>(get("/api/projects", {})); }

TakePage EngineClient::takes(const std::string& chapterID, const std::optional<std::string>& cursor) {
  if (!platform::Uuid::isValid(chapterID)) throw EngineError(EngineError::Kind::invalidResponse);
  std::vector<std::pair<std::string, std::string>> query;
  if (cursor) query.emplace_back("cursor", *cursor);
  return decode<TakePage>(get("/api/projects/" + chapterID + "/takes", query));
}

}  // namespace vb
