// Classification of provider requests: which step, where, which provider and model.

#include <nlohmann/json.hpp>

#include "VellumbrightCore/Billing/NativeMeter.hpp"
#include "Platform/Url.hpp"
#include "VellumbrightCore/CloudProviders/NativeDezeZeriv.hpp"
#include "VellumbrightCore/Services/NativeServiceAddresses.hpp"

namespace vb {

namespace {

// Changes only the bytes A to Z, whatever the locale, so the bytes of non-ASCII characters pass
// through untouched.
std::string lowerASCII(std::string text) {
  for (auto& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The two parts of a URL that the rules in `describe` compare. The host is lower-cased because
// host names ignore case; the path keeps its case, so path rules match exactly.
struct Address {
  std::string host;  // lower-cased
  std::string path;  // without the query
};

// Gives none for an empty URL, one that does not parse, or one without a host. A returned address
// therefore has a non-empty host, which `describe` relies on when it compares hosts.
std::optional<Address> parseAddress(const std::string& url) {
  if (url.empty()) return std::nullopt;
  const auto parsed = platform::Url::parse(url);
  if (!parsed || !parsed->host() || parsed->host()->empty()) return std::nullopt;
  return Address{lowerASCII(*parsed->host()), parsed->path()};
}

// Each service is recognised by the host of its address in the one address table.
std::string hostOf(NativeService service) {
  // A service address that does not parse yields an empty host. No request can match it, since
  // `parseAddress` refuses empty hosts, so that service's rules simply stop applying.
  auto address = parseAddress(NativeServiceAddresses::base(service));
  return address ? address->host : std::string();
}

// Searching backwards from position 0 can match only at the very start, so a long text is not
// scanned through.
bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }
bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// Finds the model in a JSON body first, then in a multipart form. `describe` passes null when the
// body is not a JSON object, which is how form uploads reach the second lookup. An empty result
// means that no model was named, and the request is still classified.
std::string modelReader(const nlohmann::json& body, const platform::HttpRequest& request) {
  if (body.is_object()) {
    auto found = body.find("model");
    if (found != body.end() && found->is_string()) return found->get<std::string>();
  }
  if (auto field = NativeMeter::multipartField(request.body, "model")) return *field;
  return "";
}

// The defaults describe the common case, a cloud request that carries content. Callers pass the
// last two arguments only when a rule departs from that.
NativeCallDescription made(NativeCostStep step, std::string provider, std::string model, bool content = true,
                           NativeDataLocation location = NativeDataLocation::cloud) {
  return NativeCallDescription{step, location, std::move(provider), std::move(model), content};
}

// ".../asks/<offer id>/": the rental of one offer.
bool isVastRental(const std::string& path) {
  static const std::string marker = "/asks/";
  const auto at = path.rfind(marker);
  // The check for a missing marker must come first: once it has passed, the path is not empty and
  // `back()` is valid.
  if (at == std::string::npos || path.back() != '/') return false;
  // Takes what lies between the marker and the closing slash: "/asks/123/" gives "123". For a path
  // ending in "/asks/" the length wraps around, but the start is then the end of the text, so the
  // id is empty and refused below.
  const std::string id = path.substr(at + marker.size(), path.size() - at - marker.size() - 1);
  if (id.empty()) return false;
  for (char c : id)
    if (c < '0' || c > '9') return false;
  return true;
}

// Cuts the model out of the path: "/models/gemini-3.8-flash:generateContent" gives
// "gemini-3.8-flash". The 8 is the length of "/models/"; without that part, everything before the
// first colon is returned.
std::string geminiModel(const std::string& path) {
  std::string piece = path;
  if (auto at = path.rfind("/models/"); at != std::string::npos) piece = path.substr(at + 8);
  return piece.substr(0, piece.find(':'));
}

}  // namespace

std::optional<std::string> NativeMeter::multipartField(const std::optional<std::string>& body, const std::string& name) {
  if (!body) return std::nullopt;
  // Bytes stand for themselves (one character per byte), so the search is byte-wise.
  std::string head = body->substr(0, 16384);
  // The blank line must follow the name directly, so a part with a file name or further headers
  // after it does not match. That is what limits this to simple fields.
  std::string marker = "name=\"" + name + "\"\r\n\r\n";
  auto at = head.find(marker);
  if (at == std::string::npos) return std::nullopt;
  std::string rest = head.substr(at + marker.size());
  std::string value = rest.substr(0, rest.find("\r\n"));
  // Read as ISO Latin-1: each byte is one character, given back as UTF-8.
  std::string text;
  // The byte has to be unsigned here: as a signed char, 0xE9 would be negative, pass the test
  // below 0x80 and be copied raw. As written it becomes the two bytes 0xC3 0xA9, so the result is
  // valid UTF-8 whatever the form held.
  for (unsigned char c : value) {
    if (c < 0x80) {
      text += static_cast<char>(c);
    } else {
      text += static_cast<char>(0xC0 | (c >> 6));
      text += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return text;
}

// Compares the host with each service in turn and lets the path, method and body pick the step.
// Each host block returns in every case, so an unlisted path on a known host never reaches the
// host-independent rule at the end.
std::optional<NativeCallDescription> NativeMeter::describe(const platform::HttpRequest& request) {
  auto address = parseAddress(request.url);
  if (!address) return std::nullopt;
  const std::string& host = address->host;
  const std::string& path = address->path;
  // An empty method counts as GET. The comparison is case-sensitive, so "post" is not taken for a
  // POST.
  const std::string method = request.method.empty() ? "GET" : request.method;
  const bool post = method == "POST";
  nlohmann::json body;
  if (!request.body.empty()) {
    // Parsing with exceptions off gives a discarded value for bad input. That, and JSON other than
    // an object, becomes null, so the rules below need only test `is_object()`.
    body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object()) body = nullptr;
  }

  if (host == hostOf(NativeService::openAI)) {
    if (startsWith(path, "/v1/audio/transcriptions"))
      return made(NativeCostStep::transcription, "OpenAI", modelReader(body, request));
    if (startsWith(path, "/v1/images")) return made(NativeCostStep::images, "OpenAI", modelReader(body, request));
    // The same paths serve for starting work and for reading it back, so a request other than POST
    // is still described but marked as carrying no content.
    if (startsWith(path, "/v1/responses") || startsWith(path, "/v1/chat/completions"))
      return made(NativeCostStep::writing, "OpenAI", modelReader(body, request), post);
    return std::nullopt;
  }
  if (host == hostOf(NativeService::gemini)) {
    if (contains(path, "interactions"))
      return made(NativeCostStep::narration, "Google Gemini", modelReader(body, request));
    if (contains(path, ":generateContent")) {
      std::string model = geminiModel(path);
      // The path is alike for text and pictures, so the model name decides: one containing "image"
      // is charged to images, any other to writing.
      return made(contains(model, "image") ? NativeCostStep::images : NativeCostStep::writing, "Google Gemini", model);
    }
    return std::nullopt;
  }
  if (host == hostOf(NativeService::anthropic)) {
    if (startsWith(path, "/v1/messages")) return made(NativeCostStep::writing, "Anthropic", modelReader(body, request));
    return std::nullopt;
  }
  if (host == hostOf(NativeService::xAI)) {
    if (startsWith(path, "/v1/images")) return made(NativeCostStep::images, "xAI", modelReader(body, request));
    return std::nullopt;
  }
  if (host == hostOf(NativeService::higgsfield)) {
    if (!post || startsWith(path, "/requests/") || startsWith(path, "/files/") || startsWith(path, "/estimate/"))
      return std::nullopt;
    // The path without its leading slash serves as the model, since these addresses name the model
    // there.
    return made(NativeCostStep::video, "Higgsfield", path.substr(1));
  }
  if (host == hostOf(NativeService::fal)) {
    if (!post || contains(path, "/requests/")) return std::nullopt;
    return made(NativeCostStep::video, "fal", path.substr(1));
  }
  if (host == hostOf(NativeService::dezeZeriv)) {
    if (!post) return std::nullopt;
    if (path == "/send-to-workflow" || path == "/api/upload/attachment")
      return made(NativeCostStep::video, "DezeZeriv", "seedance-2-5");
    if (startsWith(path, "/mcp/uploads/")) return made(NativeCostStep::images, "DezeZeriv", "");
    // One path carries many tool calls, so the body decides. Only a "tools/call" of
    // "confirm_generation" is described; any other message gives none. Comparing a JSON value of
    // another type with a text is merely unequal and does not throw.
    if (path == "/mcp" && body.is_object()) {
      auto rpc = body.find("method");
      auto params = body.find("params");
      if (rpc == body.end() || *rpc != "tools/call" || params == body.end() || !params->is_object())
        return std::nullopt;
      auto name = params->find("name");
      if (name == params->end() || *name != "confirm_generation") return std::nullopt;
      std::string model;
      if (auto arguments = params->find("arguments"); arguments != params->end() && arguments->is_object())
        if (auto found = arguments->find("model"); found != arguments->end() && found->is_string())
          model = found->get<std::string>();
      // Generation requests name a video model by its DezeZeriv model name.
      bool video = false;
      // A missing or unlisted model leaves this false, and the call is charged to images.
      for (const auto& entry : NativeDezeZeriv::videoModels())
        if (!model.empty() && entry.slug == model) video = true;
      return made(video ? NativeCostStep::video : NativeCostStep::images, "DezeZeriv", model);
    }
    return std::nullopt;
  }
  if (host == hostOf(NativeService::heyGen)) {
    if (post && startsWith(path, "/v3/models/videos")) return made(NativeCostStep::video, "HeyGen", "heygen-video-1");
    return std::nullopt;
  }
  if (host == hostOf(NativeService::elevenLabs)) {
    if (contains(path, "/speech-to-speech/") || contains(path, "/text-to-speech/"))
      return made(NativeCostStep::voices, "ElevenLabs", modelReader(body, request));
    if (contains(path, "/sound-generation"))
      return made(NativeCostStep::soundEffects, "ElevenLabs", "sound-generation");
    return std::nullopt;
  }
  if (host == hostOf(NativeService::vast)) {
    // Renting an offer is the one paid request to Vast; reading the account, searching offers
    // and managing servers carry nothing the gate weighs.
    return made(NativeCostStep::video, "Vast.ai", "", method == "PUT" && isVastRental(path));
  }
  // Recognised by path alone, because such a server can run on any host. This has to stay after
  // the host rules. A host that is not local is put in the provider name and marked as cloud,
  // which makes the call billable.
  if (startsWith(path, "/api/chat") || startsWith(path, "/api/generate")) {
    bool local = NativeDataLocations::isLocalHost(host);
    return made(NativeCostStep::writing, local ? "Ollama" : "Ollama (" + host + ")", modelReader(body, request), true,
                local ? NativeDataLocation::local : NativeDataLocation::cloud);
  }
  return std::nullopt;
}

}  // namespace vb
