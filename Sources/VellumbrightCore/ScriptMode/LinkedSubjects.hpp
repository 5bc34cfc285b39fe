#pragma once
// The characters and recurring objects that chosen takes of a chapter show, one row each, with
// the numbers of the chosen takes that show them. Only reads the chapter.
#include <cstddef>
#include <string>
#include <vector>

#include "VellumbrightCore/Keyframes/NativeKeyframeRecords.hpp"

namespace vb {

class NativeEngine;

namespace NativeScriptRevisions {

// Rows for the takes of `takeIDs` (ids the chapter lacks are ignored): characters first, then
// objects, each by lower-cased name. Fails only as loading the chapter does.
std::vector<NativeLinkedSubject> linkedSubjects(NativeEngine& engine, const std::string& chapterID,
                                                const std::vector<std::string>& takeIDs);

}  // namespace NativeScriptRevisions
}  // namespace vb

template <>
struct std::hash<vb::NativeLinkedSubject> {
  std::size_t operator()(const vb::NativeLinkedSubject& subject) const noexcept;
};
