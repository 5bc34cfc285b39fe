/*
 * Calls a provider operation up to three times, returning the body of the first 2xx reply and
 * throwing a described error when it gives up. The error picks its code and detail out of the
 * reply's JSON, and the status alone decides whether another attempt is worthwhile. The text for a
 * key that isn't saved is also composed here.
 */
#include "VellumbrightCore/Services/NativeProviderStandIn.hpp"

#include <algorithm>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {

NativeProviderError::NativeProviderError(long s, std::optional<std::string> c, std::optional<std::string> d, int a)
    : status(s), code(std::move(c)), detail(std::move(d)), attempts(a) {
  if (detail && detail->size() > 600) detail->resize(600);
  // Composed last, from the finished fields, and stored because what() hands out a pointer into
  // this string.
  description = errorDescription();
}

NativeProviderError::NativeProviderError(long s, const std::string& body, int a) : status(s), attempts(a) {
  // With exceptions off, a body that is not JSON comes back discarded and leaves code and detail
  // empty.
  auto top = nlohmann::json::parse(body, nullptr, false);
  if (!top.is_discarded() && top.is_object()) {
    // "error" wins over "detail"; with neither, inner is null, fails the type tests below, and the
    // top-level fields are used.
    nlohmann::json inner = top.contains("error") ? top["error"] : (top.contains("detail") ? top["detail"] : nlohmann::json());
    // The type is tested before each get, which throws on a mismatch. A numeric code such as 1001
    // is therefore passed over for the next source.
    if (inner.is_object() && inner.contains("code") && inner["code"].is_string()) code = inner["code"].get<std::string>();
    else if (inner.is_object() && inner.contains("status") && inner["status"].is_string()) code = inner["status"].get<std::string>();
    else if (top.contains("code") && top["code"].is_string()) code = top["code"].get<std::string>();
    if (inner.is_object() && inner.contains("message") && inner["message"].is_string()) detail = inner["message"].get<std::string>();
    else if (inner.is_string()) detail = inner.get<std::string>();
    else if (top.contains("message") && top["message"].is_string()) detail = top["message"].get<std::string>();
  }
  if (detail && detail->size() > 600) detail->resize(600);
  description = errorDescription();
}

std::string NativeProviderError::errorDescription() const {
  std::string parts;
  if (code) parts = *code;
  // The separator depends on what is already there: code "busy" and detail "Try later" give "busy:
  // Try later", a detail alone stands without the colon.
  if (detail) parts += (parts.empty() ? "" : ": ") + *detail;
  std::string text = "Provider returned HTTP " + std::to_string(status) + (parts.empty() ? "" : " (" + parts + ")");
  if (attempts < 2) return text + ". Check the model, credentials and prompt. No automatic duplicate submission was made.";
  return text + " " + std::to_string(attempts) +
         " times in a row, so Vellumbright stopped trying. The provider is having trouble; try again later, or choose another model.";
}

bool NativeProviderRetry::isTemporary(long status) {
  return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

double NativeProviderRetry::delay() { return 5; }

std::string NativeProviderRetry::perform(const std::function<platform::HttpResponse()>& operation,
                                         const std::function<void(double)>& wait) {
  for (int attempt = 1;; ++attempt) {
    auto reply = operation();
    // Thrown outside the retry decision, so a missing reply is never repeated.
    if (reply.status == 0) throw NativeFailure("Provider returned no HTTP response.");
    if (reply.status >= 200 && reply.status <= 299) return reply.body;
    NativeProviderError error(reply.status, reply.body, attempt);
    // Ends the otherwise endless loop: the third temporary failure is thrown, as is any other
    // failure at once.
    if (!isTemporary(reply.status) || attempt == attempts) throw error;
    // The wait grows with the attempt, 5 s and then 10 s, unless a readable Retry-After replaces
    // it.
    double seconds = attempt * delay();
    if (auto header = reply.header("Retry-After")) {
      char* end = nullptr;
      double value = std::strtod(header->c_str(), &end);
      // strtod skips leading spaces and stops at the first character it can't use, so both ends
      // are checked: " 5" and "5s" keep the default wait. An empty value would pass the end test,
      // hence its own check. "120" is clamped to 60 and "-2" to 0.
      if (!header->empty() && end == header->c_str() + header->size() && !std::isspace((unsigned char)(*header)[0]))
        seconds = std::clamp(value, 0.0, 60.0);
    }
    wait(seconds);
  }
}

std::string NativeProviderKey::missingMessage(const std::string& account, const std::string& feature) {
  // Exact match on the account; other accounts get the general sentence, which doesn't name the
  // provider.
  if (account == "openai")
    return feature + " needs an OpenAI API key, and none is saved. Get one at https://platform.openai.com/api-keys: "
                     "Sign in at platform.openai.com, add a payment method under Billing, then choose API keys → Create "
                     "new secret key and copy it (it is shown once). Then add it in Settings → Connections.";
  return feature + " needs an API key. Add it in Settings → Connections.";
}

}  // namespace vb
