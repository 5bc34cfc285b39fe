#pragma once
// Stateless keyframe rules: which version is a take's opening keyframe, the one name key of the
// core, and the type of an image from its bytes.
#include <optional>
#include <string>
#include <string_view>

#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {

struct NativeKeyframes {
  // The take's selected (opening) keyframe among `frames` (the chapter's "keyframes"), or null.
  // Candidates are the versions whose "shotId" text equals the take's "id" text (a version
  // without "shotId" belongs to a take without "id"). A text "keyframeId" names the candidate;
  // any other "keyframeId" value (a null) means none; only without the key does the newest
  // candidate whose "position" is not "end" stand. Points into `frames`.
  static const Document* selectedFrame(const Document& take, const Document& frames);

  // The normal form in which character, object and speaker names are compared: NFKC, trimmed
  // of white space and line breaks, runs of white space made one space, lower case. A value
  // that is not text gives the empty text.
  static std::string name(const Document& value);
  static std::string name(std::string_view text);
  static std::string name(const std::string& text) { return name(std::string_view(text)); }
  static std::string name(const char* text) { return name(std::string_view(text)); }

  // "image/png", "image/jpeg" or "image/webp" for bytes holding such an image; none for any
  // other format and for bytes that hold no image.
  static std::optional<std::string> imageType(std::string_view bytes);
};

}  // namespace vb
