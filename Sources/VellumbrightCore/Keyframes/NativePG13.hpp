#pragma once
// Answering an image provider's refusal: the two-step PG-13 rewrite of a full image prompt by a
// language model, and one more render with the rewritten prompt.
#include <functional>
#include <optional>
#include <string>

#include "VellumbrightCore/Keyframes/NativeImageCalls.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"
#include "VellumbrightCore/Services/NativeScriptRequest.hpp"

namespace vb {

class NativeEngine;
struct NativeProviderError;

namespace NativePG13 {

inline constexpr std::size_t maxCharacters = 32000;
inline constexpr std::size_t targetCharacters = 31000;

// The account key of a provider, or none; it may fail.
using Credentials = std::function<std::optional<std::string>(const std::string& account)>;

// The key `credentials` gives for `account`; a failure, none or an empty text all read as no key.
std::optional<std::string> savedKey(const Credentials& credentials, const std::string& account);

struct Options {
  NativeScriptEndpoints endpoints;  // where the language models are reached
  std::string locale;               // for the count in the length message; empty: the user's
  // Pauses of a background OpenAI response; the standard wait when empty.
  NativeScriptModels::Wait wait;
};

// The instruction texts of the two steps, each after the shared preamble.
const std::string& preamble();
const std::string& analysisStep();
const std::string& rewriteStep();

// One step through OpenAI's chat completions, for a model outside the script model list.
std::string completion(const std::string& stage, const std::string& model, const std::string& key,
                       const std::string& instructions, const std::string& payload, const NativeImageCalls::Send& send,
                       const NativeScriptEndpoints& endpoints = {});

}  // namespace NativePG13

// The run's prompt rewritten to PG-13 in two steps ("analysis", "rewrite"). Writes only the
// run's `adaptation`; the caller stores the prompt. Every failure is a NativePG13Failure.
std::string adaptPG13(NativeEngine& engine, NativeKeyframeRun& run, const std::optional<NativeProviderError>& rejection,
                      const NativePG13::Credentials& credentials, const NativeImageCalls::Send& send,
                      const NativeImageCalls::Progress& progress, const NativePG13::Options& options = {});

// One render with the primary model; a refusal of a prompt not yet rewritten is answered with
// one PG-13 rewrite and one more render.
NativeKeyframes::ImageResult primaryWithSafetyRetry(NativeEngine& engine, NativeKeyframeRun& run,
                                                    const NativeImageModel& model, const std::string& quality,
                                                    const std::optional<std::string>& key,
                                                    const NativePG13::Credentials& credentials,
                                                    const NativeImageCalls::Send& send,
                                                    const NativeImageCalls::Progress& progress,
                                                    const NativeImageCalls::Options& imageOptions = {},
                                                    const NativePG13::Options& options = {});

}  // namespace vb
