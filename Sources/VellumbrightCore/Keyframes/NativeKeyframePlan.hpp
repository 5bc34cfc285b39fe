#pragma once
// Planning one keyframe: the take as the keyframe sees it, the ordered reference pictures and the
// prompt that names each of them by number. Pure functions of their arguments; nothing is stored.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "VellumbrightCore/Keyframes/NativeKeyframeRecords.hpp"

namespace vb::NativeKeyframes {

struct Plan {
  Document shot;                // the take with its cast fields rewritten for the chosen subjects
  std::vector<Reference> refs;  // in input order: "Input image 1" is the first
  std::string prompt;
};

// Checks a request before it is used; throws NativeFailure naming the first field at fault.
void validate(const NativeKeyframeRequest& request);

// Checks the image settings of another picture request (a cast sheet, a storyboard) by the
// rules of a keyframe's: its models, qualities and notes.
template <class Request>
void validateImageSettings(const Request& request) {
  NativeKeyframeRequest keyframe;
  keyframe.model = request.model;
  keyframe.quality = request.quality;
  keyframe.fallbackModel = request.fallbackModel;
  keyframe.fallbackQuality = request.fallbackQuality;
  keyframe.pg13 = request.pg13;
  keyframe.notes = request.notes;
  validate(keyframe);
}

// The take the prompt is planned from. Without `subjects` the take unchanged; with them, after
// checking both lists against the chapter's catalogue, the take with "referenceIds",
// "silentCharacters" and "objectNames" set for the choice (even to empty lists).
Document subjectShot(const Document& chapter, const Document& take, const std::optional<NativeKeyframeSubjects>& subjects);

// Plans one keyframe; fails only with the subject check of `subjectShot`. The request is not
// validated here: callers run `validate` first. A request's own prompt replaces the built one.
Plan plan(const Document& chapter, const Document& take, const NativeKeyframeRequest& request,
          const std::optional<Reference>& supporting = std::nullopt,
          const std::optional<Reference>& opening = std::nullopt);

// The cast and object block of a prompt.
std::string sceneDescription(const Document& chapter, const Document& shot, bool includeScript);

// The figure legend of a stage layout sent as supporting reference; empty when there is no
// legend or no supporting reference.
std::string stageLinks(const std::optional<std::map<std::string, std::string>>& legend, const std::vector<Reference>& refs);

// What changed between the cast a take was written for and the cast chosen for this keyframe;
// empty when nothing did.
std::string castChange(const std::vector<TakeSubject>& saved, const std::vector<std::string>& characters,
                       const std::vector<std::string>& objects);
inline std::string castChange(const std::vector<TakeSubject>& saved, const NativeKeyframeSubjects& chosen) {
  return castChange(saved, chosen.characters, chosen.objects);
}

// The prompt line of the reference at `position` (from 0).
std::string inputLine(std::size_t position, const Reference& reference, const NativeKeyframeRequest& request, bool closing);

// A stored reference entry of the chapter as a reference picture (no bytes yet).
Reference reference(const Document& entry);

}  // namespace vb::NativeKeyframes
