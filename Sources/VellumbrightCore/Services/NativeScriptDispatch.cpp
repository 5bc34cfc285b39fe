/*
 * Hands a script request to the client for its model's provider, accepts the reply only as
 * non-empty JSON, and offers a variant that repeats after server errors. That variant calls `run`
 * afresh each time with no resume id, so no attempt continues an earlier one's response.
 * Cancellation ends the loop with TaskCancelled.
 */
#include "VellumbrightCore/Services/NativeScriptDispatch.hpp"

#include "VellumbrightCore/Services/NativeOllama.hpp"
#include "VellumbrightCore/Services/NativeProviderRetry.hpp"
#include "VellumbrightCore/Services/NativeOpenAIBackground.hpp"
#include "VellumbrightCore/Services/NativeScriptCloud.hpp"

namespace vb::NativeScriptModels {

std::string run(const NativeScriptRequest& request, const NativeScriptSettings& settings,
                const std::optional<std::string>& resumeID, const Credentials& credentials, const Send& send,
                const Submitted& submitted, const Progress& progress, const Wait& wait, std::stop_token stop,
                const Clocks& clocks) {
  if (stop.stop_requested()) throw platform::TaskCancelled();
  std::string reply;
  switch (nativeScriptProvider(settings.model)) {
    case NativeScriptProvider::ollama: reply = ollama(request, settings, send); break;
    case NativeScriptProvider::gemini:
    case NativeScriptProvider::anthropic: reply = cloud(request, settings, credentials, send); break;
    case NativeScriptProvider::openai:
      reply = openAI(request, settings, resumeID, credentials, send, submitted, progress, wait, stop, clocks);
      break;
  }
  if (reply.empty()) throw NativeFailure(settings.model + " returned no result. The response may have been refused.");
  // Parsed without exceptions and only to test validity; the original text is returned. Any JSON
  // value passes, even a bare number, so matching the schema is not checked here.
  if (Document::parse(reply, nullptr, false).is_discarded())
    throw NativeFailure(settings.model + " returned invalid JSON. Try again.");
  return reply;
}

namespace {

bool serverError(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const NativeProviderError& error) {
    const long status = error.status;
    // More than one attempt means the request was already repeated below this level, so it is not
    // repeated again.
    return error.attempts == 1 &&
           (status == 429 || status == 500 || status == 502 || status == 503 || status == 504);
  } catch (const NativeScriptServerFailure&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

std::string runRetryingServerErrors(const NativeScriptRequest& request, const NativeScriptSettings& settings,
                                    int attempts, const Credentials& credentials, const Send& send,
                                    const Retrying& retrying, Wait wait, std::stop_token stop, const Clocks& clocks) {
  // Filled in once up front, because the same function paces both these retries and the polling
  // inside `run`.
  if (!wait) wait = defaultWait(stop);
  for (int attempt = 1;; ++attempt) {
    if (stop.stop_requested()) throw platform::TaskCancelled();
    std::exception_ptr failure;
    try {
      return run(request, settings, std::nullopt, credentials, send, {}, {}, wait, stop, clocks);
    } catch (...) {
      failure = std::current_exception();
    }
    // Tested after the call, so `run` happens once even when `attempts` is 0 or negative.
    if (attempt >= attempts || !serverError(failure)) std::rethrow_exception(failure);
    if (stop.stop_requested()) throw platform::TaskCancelled();
    if (retrying) {
      retrying("the model\u2019s server had an error; trying again (attempt " + std::to_string(attempt + 1) + " of " +
               std::to_string(attempts) + ")\u2026");
    }
    // With three attempts, the pauses are 10 s and 20 s, announced as attempt 2 of 3 and 3 of 3.
    wait(10.0 * attempt);
  }
}

}  // namespace vb::NativeScriptModels
