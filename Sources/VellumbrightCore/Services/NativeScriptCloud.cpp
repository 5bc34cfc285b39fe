/*
 * Sends one script request to Gemini or Anthropic and returns the text of the reply. The key is
 * fetched before the body is built, so a missing key fails with nothing sent. The parsed reply
 * goes to a reader for that provider, which joins the text pieces and reports the stop reason
 * through an out parameter. Text is returned only when it is non-empty and the reason is the
 * provider's normal ending.
 */
#include "VellumbrightCore/Services/NativeScriptCloud.hpp"

#include <algorithm>

#include "VellumbrightCore/Books/NativeScriptModel.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"

namespace vb::NativeScriptModels {

namespace {

// Ceilings, not defaults: a request for 40000 tokens goes out as 32768 to Gemini and 16384 to
// Anthropic, while one for 8000 stays 8000.
constexpr int geminiOutputLimit = 32768;
constexpr int anthropicOutputLimit = 16384;

// Reads the first candidate only and sets `reason` on every path, since the caller tests it
// together with the text.
std::string geminiText(const Document& reply, std::string& reason) {
  std::string text;
  const Document* candidates = fields::member(reply, "candidates");
  const Document* first = candidates && candidates->is_array() && !candidates->empty() ? &(*candidates)[0] : nullptr;
  if (first) {
    const Document* content = fields::member(*first, "content");
    const Document* parts = content ? fields::member(*content, "parts") : nullptr;
    if (parts && parts->is_array())
      for (const auto& part : *parts) {
        const Document* thought = fields::member(part, "thought");
        // Thought parts hold the model's reasoning; joined in, they would spoil the JSON. The type
        // test comes first because get<bool> throws on other types.
        if (thought && thought->is_boolean() && thought->get<bool>()) continue;
        if (auto value = fields::text(part, "text")) text += *value;
      }
  }
  // A prompt blocked before generation has no candidate, so its block reason is the next source;
  // "no output" is left for a reply with neither.
  if (auto finish = first ? fields::text(*first, "finishReason") : std::nullopt) {
    reason = *finish;
  } else if (const Document* feedback = fields::member(reply, "promptFeedback"); feedback && fields::text(*feedback, "blockReason")) {
    reason = *fields::text(*feedback, "blockReason");
  } else {
    reason = "no output";
  }
  return text;
}

// Joins the "text" blocks in order without a separator and passes over other block types.
std::string anthropicText(const Document& reply, std::string& reason) {
  std::string text;
  if (const Document* content = fields::member(reply, "content"); content && content->is_array())
    for (const auto& block : *content)
      if (fields::text(block, "type") == "text")
        if (auto value = fields::text(block, "text")) text += *value;
  reason = fields::text(reply, "stop_reason").value_or("no output");
  return text;
}

}  // namespace

std::string cloud(const NativeScriptRequest& request, const NativeScriptSettings& settings, const Credentials& credentials,
                  const Send& send) {
  // Every provider other than Gemini takes the Anthropic path, so callers must route only these
  // two here, as `run` does.
  const bool gemini = nativeScriptProvider(settings.model) == NativeScriptProvider::gemini;
  const std::string apiKey = key(gemini ? "gemini" : "anthropic", credentials);

  platform::HttpRequest outgoing;
  if (gemini) {
    Document parts = Document::array();
    for (const auto& part : request.input) {
      if (part.kind == NativeScriptInput::Kind::text) parts.push_back({{"text", part.text}});
      else parts.push_back({{"inlineData", {{"mimeType", part.mime}, {"data", base64(part.data)}}}});
    }
    Document body = {
        {"systemInstruction", {{"parts", Document::array({{{"text", request.instructions}}})}}},
        {"contents", Document::array({{{"role", "user"}, {"parts", parts}}})},
        {"generationConfig",
         {{"responseMimeType", "application/json"},
          {"responseJsonSchema", request.schema},
          {"maxOutputTokens", std::min(request.maxOutputTokens, geminiOutputLimit)}}},
    };
    outgoing = post(NativeScriptEndpoints::join(settings.endpoints.gemini,
                                                "v1beta/models/" + pathSegment(settings.model) + ":generateContent"),
                    body, {{"x-goog-api-key", apiKey}});
  } else {
    const auto options = NativeScriptModel::claudeOptions(settings.model);
    Document content = Document::array();
    for (const auto& part : request.input) {
      if (part.kind == NativeScriptInput::Kind::text) {
        content.push_back({{"type", "text"}, {"text", part.text}});
      } else {
        content.push_back(
            {{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", part.mime}, {"data", base64(part.data)}}}});
      }
    }
    Document outputConfig = {{"format", {{"type", "json_schema"}, {"schema", request.schema}}}};
    if (options.effort) outputConfig["effort"] = *options.effort;
    Document body = {
        {"model", settings.model},
        {"system", request.instructions},
        {"max_tokens", std::min(request.maxOutputTokens, anthropicOutputLimit)},
        {"messages", Document::array({{{"role", "user"}, {"content", content}}})},
        {"output_config", outputConfig},
    };
    // Merged last, so a name already in the body is replaced whole: an "output_config" among these
    // options would drop the schema set above.
    if (options.body.is_object())
      for (const auto& [name, value] : options.body.items()) body[name] = value;
    outgoing = post(NativeScriptEndpoints::join(settings.endpoints.anthropic, "v1/messages"), body,
                   anthropicHeaders(apiKey, options.betas));
  }

  // Unreadable bytes become an empty object, which for Gemini ends below as "no output".
  const Document reply = parseObject(send(outgoing));
  std::string reason;
  if (gemini) {
    std::string text = geminiText(reply, reason);
    // Both tests are needed: a reply cut off at the token limit has text, but its JSON is
    // incomplete.
    if (reason != "STOP" || text.empty()) throw NativeFailure("gemini did not complete the script response (" + reason + ").");
    return text;
  }
  // Checked before the stop reason, so that a refusal keeps its own error instead of the general
  // message below.
  if (auto refusal = NativeScriptModel::claudeRefusal(reply)) throw *refusal;
  std::string text = anthropicText(reply, reason);
  if (reason != "end_turn" || text.empty()) throw NativeFailure("anthropic did not complete the script response (" + reason + ").");
  return text;
}

}  // namespace vb::NativeScriptModels
