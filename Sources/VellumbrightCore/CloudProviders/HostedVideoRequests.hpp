#pragma once
// What the hosted video clients (Higgsfield, fal, HeyGen) read alike from a take's render plan
// and write alike into their requests. For the clients' own files only.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vb::hosted {

// The sentences render planning may write into a prompt, and what the clients say in front of
// one when it holds none.
inline constexpr std::string_view suppliedKeyframe = "Use the supplied keyframe as the opening composition";
inline constexpr std::string_view uploadedAudio = "The uploaded audio starts at frame 0.";
inline constexpr std::string_view openingFrame =
    " is the opening frame: start from its composition, characters, setting and lighting.\n\n";
inline constexpr std::string_view closingFrame =
    " is the closing frame: end the video on its composition, characters, setting and lighting.\n\n";
inline constexpr const char* picturePattern = R"(<Picture\s+(\d+)>)";
inline constexpr const char* videoPattern = R"(<Video\s+(\d+)>)";

// A key counts as present when the plan holds it with a value (null counts as none).
bool has(const nlohmann::json& plan, const char* key);

// "Take " and the plan's `number` (0 when absent).
std::string takeLabel(const nlohmann::json& plan);
// The take number alone, as in "Take 3 has no keyframe to start from.".
std::string takeNumber(const nlohmann::json& plan);
// One decimal, the same in every locale.
std::string oneDecimal(double value);

// The seconds a per-second provider bills: the duration less a millisecond, rounded up, held
// within the model's range. A duration that is not a number bills the lower end.
int billedSeconds(double duration, int lower, int upper);

// Every match of `pattern` (no options) replaced by what `transform` makes of its first group,
// from the last match to the first; a match whose group took no part stays. A pattern that
// does not compile leaves the text as it is.
std::string rewrite(const std::string& text, const std::string& pattern,
                    const std::function<std::string(const std::string&)>& transform);
// Every occurrence of `what` replaced by `with`.
std::string replacedAll(std::string text, std::string_view what, std::string_view with);
// Picture tags of the prompt named after the plan's references by their 1-based number;
// "the subject" where the number does not read or names no reference with a name.
std::string namePictures(const std::string& prompt, const nlohmann::json& plan);
// True when the aspect is one the providers take as it stands.
bool knownAspect(const std::string& aspect);

// The stored key without white space and line breaks at either end.
std::string trimmedKey(const std::optional<std::string>& key);
// True when the text holds a white-space or line-break character.
bool hasWhitespace(std::string_view text);

// The address as written when it parses and its scheme is written exactly "https".
std::optional<std::string> httpsAddress(const nlohmann::json& value);
// The host of an absolute address; none when it does not parse or has no host.
std::optional<std::string> hostOf(const std::string& address);
// `path` resolved against the absolute address `base`; none when either does not parse.
std::optional<std::string> resolved(const std::string& base, const std::string& path);

// The lower-cased extension of a file name or path, without the dot; empty when it has none.
std::string extension(const std::string& file);

}  // namespace vb::hosted
