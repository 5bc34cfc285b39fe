#pragma once
// Structured-JSON requests to an Ollama server the user runs: the input cut down to what the
// focused takes need, the chapter-script schema tightened to one batch, and the whole request
// kept inside a conservative budget of the configured context window.
#include <string>

#include "VellumbrightCore/Services/NativeScriptRequest.hpp"

namespace vb {

namespace platform {
class UserDefaults;
}

namespace NativeOllama {

// This computer's Ollama server.
inline constexpr const char* localURL = "http://127.0.0.1:11434";
// The user setting that holds the chosen server address.
inline constexpr const char* preferenceKey = "native.chapter.ollamaURL";
// Set once the earlier default has been carried over (or found not to be needed).
inline constexpr const char* preservedKey = "native.chapter.ollamaDefaultPreserved";
// The private-network server earlier versions used when the user had chosen none.
inline constexpr const char* olderDefaultURL = "http://192.168.1.50:11434";

// The stored address when present and non-empty, else `localURL`.
std::string defaultURL(const platform::UserDefaults& defaults);

// Run once at launch: a user of an earlier version keeps the server they used by default; a
// fresh installation uses this computer's server.
void preserveEarlierDefault(platform::UserDefaults& defaults);

// The tokens left for the reply: the smallest of 2,000 a take, 40 % of the context and 6,000.
long long outputBudget(long long context, long long takesPerCall);
// The characters the prompt may take: two a token, after a reserve of 1,000 tokens.
long long characterBudget(long long context, long long takesPerCall);

}  // namespace NativeOllama

namespace NativeScriptModels {

// Returns the reply's message content (possibly empty).
std::string ollama(const NativeScriptRequest& request, const NativeScriptSettings& settings, const Send& send);

// The caller's context cut down to the focused takes: a chapter excerpt around them, the
// catalogue entries they mention, and shortened scenes and neighbours.
Document localContext(const Document& input);

// The chapter-script instructions for a local model writing at most `takesPerCall` takes.
std::string localChapterInstructions(long long takesPerCall);

}  // namespace NativeScriptModels

}  // namespace vb
