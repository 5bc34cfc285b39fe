#pragma once
// Scene sets from a language model's answer, made safe to rely on: every take of the batch on
// exactly one set in take order, every number in its range, every name that points at another
// record resolving. Nothing here fails: what can't be used is dropped, what is out of range is
// clamped, and what is missing takes its default.
//
// Answers are read as documents: a number only from a JSON number (`fields::number`), a text
// only from a JSON string, a list of objects only when every element is an object (else it is
// empty). Lengths count user-perceived characters; trimming removes Unicode white space.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "VellumbrightCore/StagePlan/StageSet.hpp"
#include "VellumbrightCore/StagePlan/StageTakes.hpp"

namespace vb {

// The sets of one batch of takes, in take order. A scene object counts when its "firstShotId"
// names a take of the batch not claimed by an earlier object; takes before the first scene join
// it. The first run continues `open` (the set the previous batch ended with, may be null) when
// the model says so, when it did not start a scene at the batch's first take, or when no object
// counts; the continued set keeps its id and number and gains the run's takes and the pieces,
// sizes and groups it did not have. Every other run is a new set "scene-<n>", numbered from
// `nextNumber`, made by `model` at `now` (seconds since 1970).
std::vector<StageSet> validatedScenes(const Document& scenes, const std::vector<StageTake>& takes, const StageSet* open,
                                      std::int64_t nextNumber, const std::string& model, double now);

// Set pieces with trimmed unique names, known kinds, sizes and places clamped into a stage of
// half side `half`, rotations within a turn, and `on` naming another piece of the list or empty.
std::vector<StageProp> validatedProps(const Document& props, double half);

// One size entry for each named character or object, in answer order; a name that is both is a
// character (sized by its height alone).
std::vector<StageSize> validatedSizes(const Document& sizes, const std::set<std::string>& characters,
                                      const std::set<std::string>& objects);

// Groups whose members are known names, each once; a group with no name or no member left is
// dropped.
std::vector<StageGroup> validatedGroups(const Document& groups, const std::set<std::string>& names);

// The sets of a whole chapter cut where their takes change chapter scene; a piece after the
// first is titled "<title> (continued)". When anything was cut, every set is renumbered 1, 2, 3
// in order with ids to match; otherwise the sets come back as they were.
std::vector<StageSet> splitAtChapterScenes(const std::vector<StageSet>& sets, const std::vector<StageTake>& takes);

// `text` itself unless it is empty once trimmed; then `fallback`.
std::string ifBlank(std::string_view text, std::string_view fallback);

}  // namespace vb
