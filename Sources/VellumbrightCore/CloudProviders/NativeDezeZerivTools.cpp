// Tool calls over DezeZeriv's MCP endpoint: one JSON-RPC "tools/call" request each, answered
// with one JSON object or an event stream.
#include <nlohmann/json.hpp>

#include "Platform/Characters.hpp"
#include "Platform/Notifications.hpp"
#include "Platform/Text.hpp"
#include "VellumbrightCore/CloudProviders/NativeDezeZeriv.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Services/NativeProviderRetry.hpp"

namespace vb {

namespace {

using nlohmann::json;

constexpr const char* protocolVersion = "2025-06-18";
constexpr std::size_t longestToolError = 600;

// The lines of a text, split at line feed, vertical tab, form feed, carriage return, U+0085,
// U+2028 and U+2029.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> found;
  std::size_t start = 0;
  for (std::size_t at = 0; at < text.size();) {
    const auto byte = static_cast<unsigned char>(text[at]);
    std::size_t width = 0;
    if (byte >= 0x0A && byte <= 0x0D) width = 1;
    else if (byte == 0xC2 && at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) == 0x85) width = 2;
    else if (byte == 0xE2 && at + 2 < text.size() && static_cast<unsigned char>(text[at + 1]) == 0x80 &&
             (static_cast<unsigned char>(text[at + 2]) == 0xA8 || static_cast<unsigned char>(text[at + 2]) == 0xA9))
      width = 3;
    if (width == 0) {
      ++at;
      continue;
    }
    found.push_back(text.substr(start, at - start));
    at += width;
    start = at;
  }
  found.push_back(text.substr(start));
  return found;
}

}  // namespace

json NativeDezeZeriv::call(const std::string& tool, const json& arguments, const std::string& token,
                           const platform::HttpSend& fetch, double timeout) {
  platform::HttpRequest request;
  request.method = "POST";
  request.url = mcp();
  request.timeout = timeout;
  request.headers = {{"Content-Type", "application/json"},
                     {"Accept", "application/json, text/event-stream"},
                     {"MCP-Protocol-Version", protocolVersion},
                     {"Authorization", "Bearer " + token}};
  const json body = {
      {"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", arguments}}}};
  try {
    request.body = body.dump();
  } catch (const json::exception&) {
    throw NativeFailure("Vellumbright could not write the request to DezeZeriv: it holds text that is not valid UTF-8.");
  }
  return perform(request, fetch);
}

json NativeDezeZeriv::perform(const platform::HttpRequest& request, const platform::HttpSend& fetch) {
  const platform::HttpResponse answered = fetch(request);
  if (answered.status == 401) {
    platform::NotificationCenter::defaultCenter().post({signInNeeded, signInEnded});
    throw NativeFailure(signInEnded);
  }
  if (answered.status < 200 || answered.status > 299) throw NativeProviderError::fromBody(answered.status, answered.body);

  const std::optional<json> message = rpcMessage(answered.body);
  if (!message) throw NativeFailure("DezeZeriv sent an answer Vellumbright could not read.");
  if (auto error = message->find("error"); error != message->end() && error->is_object()) {
    throw NativeFailure("DezeZeriv: " + fields::text(*error, "message").value_or("the request failed") + ".");
  }

  static const json none = json::object();
  const auto found = message->find("result");
  const json& result = found != message->end() && found->is_object() ? *found : none;
  std::string text;
  bool first = true;
  for (const json& item : fields::listOf(result, "content")) {
    if (!item.is_object()) continue;
    const std::string* piece = fields::textRef(item, "text");
    if (!piece) continue;
    if (!first) text += '\n';
    text += *piece;
    first = false;
  }
  if (fields::isTrue(result, "isError")) {
    throw NativeFailure("DezeZeriv: " +
                        (text.empty() ? std::string("the request failed") : platform::prefixCharacters(text, longestToolError)));
  }
  if (auto structured = result.find("structuredContent"); structured != result.end() && structured->is_object())
    return *structured;
  json parsed = json::parse(text, nullptr, false);
  return parsed.is_object() ? parsed : json::object();
}

std::optional<json> NativeDezeZeriv::rpcMessage(std::string_view body) {
  json whole = json::parse(body, nullptr, false);
  if (whole.is_object()) return whole;

  const std::string text = platform::Text::wellFormed(body);
  std::vector<json> messages;
  for (std::string_view line : lines(text)) {
    if (line.rfind("data:", 0) != 0) continue;
    json parsed = json::parse(line.substr(5), nullptr, false);
    if (parsed.is_object()) messages.push_back(std::move(parsed));
  }
  for (auto message = messages.rbegin(); message != messages.rend(); ++message) {
    if (message->contains("result") || message->contains("error")) return std::move(*message);
  }
  return std::nullopt;
}

}  // namespace vb
