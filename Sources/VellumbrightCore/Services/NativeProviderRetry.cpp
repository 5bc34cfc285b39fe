/*
 * Calls a provider up to three times and turns a reply outside 2xx into an error a person can
 * read. performReply builds that error from each failed reply, with the attempts made so far, then
 * either throws it or waits and calls the operation again. The wait comes from the reply's
 * Retry-After when that parses, otherwise from the task's base delay. Attempt count and status
 * together choose the wording of the message.
 */
#include "VellumbrightCore/Services/NativeProviderRetry.hpp"
#include "Platform/Text.hpp"

#include <charconv>
#include <cmath>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Platform/Characters.hpp"
#include "Platform/TaskContext.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"

namespace vb {

NativeProviderError::NativeProviderError(long status, std::optional<std::string> code,
                                         std::optional<std::string> detail, int attempts)
    : status(status), code(std::move(code)), detail(std::move(detail)), attempts(attempts) {
  // Shortened before the message is composed, so the message carries the short detail too.
  // `this->` matters: the plain name is the parameter, already moved from.
  if (this->detail) this->detail = platform::prefixCharacters(*this->detail, 600);
  message = errorDescription();
}

NativeProviderError NativeProviderError::fromBody(long status, std::string_view body, int attempts) {
  // The last argument turns parse exceptions off, so an HTML error page ends as an error with the
  // status alone.
  nlohmann::json top = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (top.is_discarded() || !top.is_object()) return NativeProviderError(status, std::nullopt, std::nullopt, attempts);
  nlohmann::json inner;
  if (top.contains("error")) inner = top["error"];
  else if (top.contains("detail")) inner = top["detail"];

  // The nearest source wins: the code inside the error, then its status, then a code at the top
  // level.
  std::optional<std::string> code = fields::text(inner, "code");
  if (!code) code = fields::text(inner, "status");
  if (!code) code = fields::text(top, "code");

  std::optional<std::string> text = fields::text(inner, "message");
  // Handles an error given as a bare string: {"error":"No credit"} gives the detail "No credit".
  if (!text && inner.is_string()) text = inner.get<std::string>();
  if (!text) text = fields::text(top, "message");
  return NativeProviderError(status, std::move(code), std::move(text), attempts);
}

std::string NativeProviderError::errorDescription() const {
  std::string parts;
  if (code) parts = *code;
  if (detail) parts += (code ? ": " : "") + *detail;
  // Code "busy" with detail "Try later" gives " (busy: Try later)"; with neither, the parentheses
  // go too.
  const std::string suffix = parts.empty() ? "" : " (" + parts + ")";
  // The "in a row" sentence is only true when every attempt got a status worth repeating.
  if (attempts < 2 || !NativeProviderRetry::isTemporary(status)) {
    return fmt::format("Provider returned HTTP {}{}. Check the model, credentials and prompt. "
                       "No automatic duplicate submission was made.",
                       status, suffix);
  }
  return fmt::format("Provider returned HTTP {}{} {} times in a row, so Vellumbright stopped trying. "
                     "The provider is having trouble; try again later, or choose another model.",
                     status, suffix, attempts);
}

bool NativeProviderError::isSafetyRejection() const {
  if (code && (*code == "moderation_blocked" || *code == "content_policy_violation" || *code == "safety_violation")) {
    return true;
  }
  // Without a known code the wording decides, searched in the detail as already cut to 600
  // characters.
  if (!detail || detail->empty()) return false;
  static const platform::Regex pattern(
      "safety system|rejected.{0,60}safety|blocked.{0,60}safety|content policy violation",
      platform::Regex::caseInsensitive);
  return pattern.search(*detail);
}

double NativeProviderRetry::delay() { return TaskContext::get<Delay>().seconds; }

bool NativeProviderRetry::isTemporary(long status) {
  return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

std::optional<double> NativeProviderRetry::retryAfter(std::string_view value) {
  if (value.empty()) return std::nullopt;
  std::string_view number = value;
  // from_chars takes no leading plus, so one is dropped here.
  if (number.front() == '+') number.remove_prefix(1);
  if (number.empty() || number.front() == '+' || number.front() == ' ') return std::nullopt;
  double seconds = 0;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), seconds);
  // The number must fill the whole value: "5s" and an HTTP date give nothing, and performReply
  // uses its own wait. from_chars also accepts "inf" and "nan", hence the finite test.
  if (error != std::errc() || end != number.data() + number.size() || !std::isfinite(seconds)) return std::nullopt;
  if (seconds < 0) seconds = 0;
  if (seconds > 60) seconds = 60;
  return seconds;
}

platform::HttpResponse NativeProviderRetry::performReply(const Operation& operation, const platform::WaitFunction& wait,
                                                         std::stop_token stop) {
  for (int attempt = 1;; ++attempt) {
    platform::HttpResponse reply = operation();
    if (reply.status < 100) throw NativeFailure("Provider returned no HTTP response.");
    if (reply.status >= 200 && reply.status <= 299) return reply;
    NativeProviderError error = NativeProviderError::fromBody(reply.status, reply.body, attempt);
    // The only bound on the loop. With three attempts there are at most two waits, 5 s and 10 s at
    // the default delay.
    if (!isTemporary(reply.status) || attempt >= attempts) throw error;
    std::optional<double> seconds;
    if (auto header = reply.header("Retry-After")) seconds = retryAfter(*header);
    if (!seconds) seconds = attempt * delay();
    if (stop.stop_requested()) throw platform::TaskCancelled();
    wait(*seconds, stop);
    // Checked again because a wait function may return early on a stop instead of throwing; the
    // request would otherwise be sent once more.
    if (stop.stop_requested()) throw platform::TaskCancelled();
  }
}

std::string NativeProviderRetry::perform(const Operation& operation, const platform::WaitFunction& wait,
                                         std::stop_token stop) {
  return performReply(operation, wait, stop).body;
}

}  // namespace vb
