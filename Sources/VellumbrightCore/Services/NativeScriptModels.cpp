/*
 * Picks a provider's client from the model id, runs the request through it and checks the reply
 * before returning it unchanged. Only the OpenAI client is given the resume id, the callbacks, the
 * wait and the clocks; for other providers those arguments have no effect.
 */
#include "VellumbrightCore/Services/NativeScriptModels.hpp"

#include "VellumbrightCore/Services/NativeOllama.hpp"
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
  // Must precede the JSON test: empty text is not valid JSON either and would be reported with the
  // wrong message.
  if (reply.empty()) throw NativeFailure(settings.model + " returned no result. The response may have been refused.");
  // The parsed value is thrown away; this proves only that the text is JSON, not that it fits the
  // schema.
  if (Document::parse(reply, nullptr, false).is_discarded())
    throw NativeFailure(settings.model + " returned invalid JSON. Try again.");
  return reply;
}

}  // namespace vb::NativeScriptModels
