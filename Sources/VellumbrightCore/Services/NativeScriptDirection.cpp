/*
 * Asks the chosen text model for free text, optionally about pictures, and returns the trimmed
 * answer. `complete` works out the provider, fetches a key if one is needed, builds the provider's
 * request, sends it with retries, then switches on the provider again to read the reply. A new
 * provider therefore needs a case in both switches. `Settings::from` fills the settings from a
 * chapter document beforehand.
 */
#include "VellumbrightCore/Services/NativeScriptDirection.hpp"
#include "Platform/Text.hpp"

#include "Platform/UserDefaults.hpp"
#include "VellumbrightCore/Books/NativeScriptModel.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Services/NativeOllama.hpp"
#include "VellumbrightCore/Services/NativeProviderRetry.hpp"
#include "VellumbrightCore/Services/NativeProviderKey.hpp"

namespace vb::NativeScriptDirection {

namespace {

// Sent to Gemini, Anthropic and OpenAI; the Ollama request carries no output limit, only a context
// size.
constexpr int textOutputTokens = 8000;
constexpr int sendAttempts = 3;

// Trims white space and line breaks, Unicode ones included, at both ends.
std::string trimmed(const std::string& text) {
  return platform::Text::trimmed(platform::Text::wellFormed(text), platform::Text::isUnicodeWhitespace);
}

// Rethrows the stored exception to sort it by type. Anything not listed here, a plain
// NativeFailure included, is final.
bool repeatable(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const NativeScriptServerFailure&) {
    return true;
  } catch (const NativeProviderError& failure) {
    // An attempt count above 1 means the request was already repeated further down; repeating it
    // here too would multiply the sends.
    return failure.attempts == 1 && NativeProviderRetry::isTemporary(failure.status);
  } catch (...) {
    return false;
  }
}

// Sends up to three times with a growing pause. With a retry delay of 5 s, the first failure waits
// 5 s, the second 10 s, and the third is thrown.
std::string sendRetrying(const platform::HttpRequest& request, const NativeScriptModels::Send& send,
                         const NativeScriptModels::Wait& wait) {
  for (int attempt = 1;; ++attempt) {
    try {
      return send(request);
    } catch (...) {
      auto error = std::current_exception();
      // The bare `throw` passes on the original exception with its type intact, so callers can
      // still tell the failures apart.
      if (attempt >= sendAttempts || !repeatable(error)) throw;
    }
    wait(attempt * retryDelay());
  }
}

}  // namespace

// Starts from the struct's defaults and overwrites only what the document supplies. The default
// model id goes through `current` as well.
Settings Settings::from(const Document& document, const platform::UserDefaults* defaults) {
  Settings settings;
  if (auto model = fields::text(document, "scriptModel")) settings.model = *model;
  settings.model = NativeScriptModel::current(settings.model);
  if (auto url = fields::text(document, "ollamaUrl")) settings.ollamaURL = *url;
  else settings.ollamaURL = NativeOllama::defaultURL(defaults ? *defaults : platform::UserDefaults::standard());
  if (auto name = fields::text(document, "ollamaModel")) settings.ollamaModel = *name;
  // The document is const, so operator[] may only be used on a key known to exist. A context
  // stored as 8192.5 or as a string is ignored and the default stays.
  if (document.is_object() && document.contains("ollamaContext") && document["ollamaContext"].is_number_integer())
    settings.ollamaContext = document["ollamaContext"].get<long long>();
  return settings;
}

std::string complete(const Settings& settings, const std::string& instructions, const std::string& text,
                     const std::vector<Image>& images, const NativeScriptModels::Credentials& credentials,
                     const NativeScriptModels::Send& send, NativeScriptModels::Wait wait, std::stop_token stop) {
  using namespace NativeScriptModels;
  if (!wait) wait = defaultWait(stop);
  // Settings can also be filled without `from`, so the id is brought up to date again before the
  // provider is derived from it.
  const std::string model = NativeScriptModel::current(settings.model);
  const NativeScriptProvider provider = nativeScriptProvider(model);
  // Runs parallel to `images`: the loops below pair encoded[i] with images[i].
  std::vector<std::string> encoded;
  for (const auto& image : images) encoded.push_back(base64(image.data));

  // Stays empty for Ollama, which needs no key. For the others, a missing lookup function, no
  // stored key and an empty key all fail the same way, before a request is built.
  std::string apiKey;
  if (provider != NativeScriptProvider::ollama) {
    const std::string account = nativeScriptProviderName(provider);
    auto stored = credentials ? credentials(account) : std::nullopt;
    if (!stored || stored->empty())
      throw NativeFailure(NativeProviderKey::missingMessage(account, "Text generation with " + model) +
                          " Or choose another text model.");
    apiKey = *stored;
  }

  platform::HttpRequest request;
  switch (provider) {
    case NativeScriptProvider::gemini: {
      Document parts = Document::array({{{"text", text}}});
      for (size_t i = 0; i < images.size(); ++i) {
        // Each label goes directly before its picture, so the model can tell which name belongs to
        // which image.
        parts.push_back({{"text", images[i].label}});
        parts.push_back({{"inlineData", {{"mimeType", images[i].mime}, {"data", encoded[i]}}}});
      }
      Document body = {{"systemInstruction", {{"parts", Document::array({{{"text", instructions}}})}}},
                       {"contents", Document::array({{{"role", "user"}, {"parts", parts}}})},
                       {"generationConfig", {{"maxOutputTokens", textOutputTokens}}}};
      request = post(NativeScriptEndpoints::join(settings.endpoints.gemini,
                                                 "v1beta/models/" + pathSegment(model) + ":generateContent"),
                     body, {{"x-goog-api-key", apiKey}});
      break;
    }
    case NativeScriptProvider::anthropic: {
      const auto options = NativeScriptModel::claudeOptions(model);
      Document content = Document::array({{{"type", "text"}, {"text", text}}});
      for (size_t i = 0; i < images.size(); ++i) {
        content.push_back({{"type", "text"}, {"text", images[i].label}});
        content.push_back(
            {{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", images[i].mime}, {"data", encoded[i]}}}});
      }
      Document body = {{"model", model},
                       {"system", instructions},
                       {"max_tokens", textOutputTokens},
                       {"messages", Document::array({{{"role", "user"}, {"content", content}}})}};
      // Left out entirely when no effort is set. The options merged next may replace it, as they
      // overwrite whole top-level fields.
      if (options.effort) body["output_config"] = {{"effort", *options.effort}};
      if (options.body.is_object())
        for (const auto& [name, value] : options.body.items()) body[name] = value;
      request = post(NativeScriptEndpoints::join(settings.endpoints.anthropic, "v1/messages"), body,
                     anthropicHeaders(apiKey, options.betas));
      break;
    }
    case NativeScriptProvider::openai: {
      Document content = Document::array({{{"type", "input_text"}, {"text", text}}});
      for (size_t i = 0; i < images.size(); ++i) {
        content.push_back({{"type", "input_text"}, {"text", images[i].label}});
        // The Responses API takes an inline picture as a data URL, so type and bytes share one
        // string: "data:image/png;base64,…".
        content.push_back({{"type", "input_image"}, {"image_url", "data:" + images[i].mime + ";base64," + encoded[i]}});
      }
      Document body = {{"model", model},
                       {"instructions", instructions},
                       {"max_output_tokens", textOutputTokens},
                       {"input", Document::array({{{"role", "user"}, {"content", content}}})}};
      request = post(NativeScriptEndpoints::join(settings.endpoints.openAI, "v1/responses"), body,
                     {{"Authorization", "Bearer " + apiKey}});
      break;
    }
    case NativeScriptProvider::ollama: {
      // Pictures become lines of text here. Label "Harbour" with description "boats at dusk" adds
      // "Harbour — boats at dusk"; without a description the label stands alone.
      std::string user = text;
      for (const auto& image : images)
        user += "\n" + (image.description.empty() ? image.label : image.label + " — " + image.description);
      std::string base = settings.ollamaURL;
      // The path below begins with its own slash, so a stored trailing one would double it. One
      // slash is removed, and the empty check guards back().
      if (!base.empty() && base.back() == '/') base.pop_back();
      // Without "stream" set to false, Ollama answers with a series of JSON objects, which
      // parseObject could not read as one.
      Document body = {{"model", settings.ollamaModel},
                       {"stream", false},
                       {"options", {{"num_ctx", settings.ollamaContext}}},
                       {"messages", Document::array({{{"role", "system"}, {"content", instructions}},
                                                     {{"role", "user"}, {"content", user}}})}};
      request = post(base + "/api/chat", body);
      break;
    }
  }

  // The result is always an object, empty if the bytes were unreadable, so the cases below may
  // call `contains` on it directly. An empty object leaves `raw` empty.
  const Document reply = parseObject(sendRetrying(request, send, wait));
  std::string raw;
  switch (provider) {
    case NativeScriptProvider::gemini: {
      if (reply.contains("candidates") && reply["candidates"].is_array() && !reply["candidates"].empty()) {
        const Document& first = reply["candidates"][0];
        if (first.is_object() && first.contains("content") && first["content"].is_object() &&
            first["content"].contains("parts") && first["content"]["parts"].is_array())
          for (const auto& part : first["content"]["parts"]) {
            // Keeps the model's reasoning out of the returned text.
            if (part.is_object() && part.contains("thought") && part["thought"] == true) continue;
            if (auto value = fields::text(part, "text")) raw += *value;
          }
      }
      break;
    }
    case NativeScriptProvider::anthropic: {
      // Comes before the text is collected, so a refusal is thrown as such and its wording is not
      // returned as an answer.
      if (auto refusal = NativeScriptModel::claudeRefusal(reply)) throw *refusal;
      if (reply.contains("content") && reply["content"].is_array())
        for (const auto& block : reply["content"])
          if (fields::text(block, "type") == "text")
            if (auto value = fields::text(block, "text")) raw += *value;
      break;
    }
    case NativeScriptProvider::openai: {
      // A reply with another status, such as "incomplete", fails even if it holds some text; a
      // reply without a status is read normally.
      if (auto status = fields::text(reply, "status"); status && *status != "completed")
        throw NativeFailure("Text generation did not complete.");
      raw = outputText(reply);
      break;
    }
    case NativeScriptProvider::ollama: {
      if (reply.contains("message")) raw = fields::text(reply["message"], "content").value_or("");
      break;
    }
  }
  // Trimming precedes the empty test, so a reply of nothing but line breaks counts as no text.
  std::string result = trimmed(raw);
  if (result.empty()) throw NativeFailure("The script model returned no text.");
  return result;
}

}  // namespace vb::NativeScriptDirection
