#include "VellumbrightCore/StagePlan/StageSet.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "Platform/Clock.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/StagePlan/StageRecordCoding.hpp"

namespace vb {

namespace {

// Pieces standing on pieces are counted up to this many supports.
constexpr int deepestSupport = 5;

// Names of one set mostly differ in length or in their last letter ("chair 2", "chair 3").
inline bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.empty() || (a.back() == b.back() && a == b));
}

}  // namespace

using stagecoding::finite;
using stagecoding::list;
using stagecoding::listOf;

double StageProp::seatHeight() const {
  if (kind == "chair") return std::min(std::max(height * 0.5, 0.3), height);
  if (kind == "sofa") return height * 0.5;
  return height;
}

double StageProp::reach() const { return std::max(width, depth) * 0.5; }

const StageProp* StageSet::prop(std::string_view name) const {
  for (const StageProp& candidate : props)
    if (sameName(candidate.name, name)) return &candidate;
  return nullptr;
}

const StageSize* StageSet::size(std::string_view name) const {
  for (const StageSize& candidate : sizes)
    if (sameName(candidate.name, name)) return &candidate;
  return nullptr;
}

double StageSet::base(const StageProp& piece, int depth) const {
  if (depth > deepestSupport || piece.on.empty() || piece.on == piece.name) return 0;
  const StageProp* support = prop(piece.on);
  if (!support) return 0;
  return base(*support, depth + 1) + support->height;
}

std::optional<double> StageSet::top(std::string_view name) const {
  const StageProp* piece = prop(name);
  if (!piece) return std::nullopt;
  return base(*piece) + piece->height;
}

std::optional<double> StageSet::seat(std::string_view name) const {
  const StageProp* piece = prop(name);
  if (!piece) return std::nullopt;
  return base(*piece) + piece->seatHeight();
}

Document toJSON(const StageProp& prop) {
  constexpr const char* record = "stage prop";
  return {{"name", prop.name},
          {"kind", prop.kind},
          {"width", finite(prop.width, "width", record)},
          {"height", finite(prop.height, "height", record)},
          {"depth", finite(prop.depth, "depth", record)},
          {"x", finite(prop.x, "x", record)},
          {"z", finite(prop.z, "z", record)},
          {"rotation", finite(prop.rotation, "rotation", record)},
          {"on", prop.on}};
}

Document toJSON(const StageSize& size) {
  constexpr const char* record = "stage size";
  return {{"name", size.name},
          {"kind", size.kind},
          {"height", finite(size.height, "height", record)},
          {"width", finite(size.width, "width", record)},
          {"depth", finite(size.depth, "depth", record)}};
}

Document toJSON(const StageSet& set) {
  constexpr const char* record = "stage set";
  return {{"id", set.id},
          {"number", set.number},
          {"title", set.title},
          {"setting", set.setting},
          {"environment", set.environment},
          {"stageSize", finite(set.stageSize, "stageSize", record)},
          {"takeIDs", set.takeIDs},
          {"props", list(set.props)},
          {"sizes", list(set.sizes)},
          {"groups", list(set.groups)},
          {"source", set.source},
          {"createdAt", platform::Clock::iso8601(finite(set.createdAt, "createdAt", record))}};
}

Document toJSON(const std::vector<StageSet>& sets) { return list(sets); }

StageProp stageProp(const Document& json) {
  const fields::Record record(json, "stage prop");
  return {record.text("name"),   record.text("kind"), record.number("width"),
          record.number("height"), record.number("depth"), record.number("x"),
          record.number("z"),      record.number("rotation"), record.text("on")};
}

StageSize stageSize(const Document& json) {
  const fields::Record record(json, "stage size");
  return {record.text("name"), record.text("kind"), record.number("height"), record.number("width"),
          record.number("depth")};
}

StageSet stageSet(const Document& json) {
  const fields::Record record(json, "stage set");
  StageSet set;
  set.id = record.text("id");
  // A set's number is a JSON integer; 3.0 is a real and is refused.
  if (!record.required("number").is_number_integer()) record.fail("\"number\" is not a whole number.");
  set.number = record.integer("number");
  set.title = record.text("title");
  set.setting = record.text("setting");
  set.environment = record.text("environment");
  set.stageSize = record.number("stageSize");
  set.takeIDs = record.texts("takeIDs");
  set.props = listOf<StageProp>(record.list("props"), stageProp);
  set.sizes = listOf<StageSize>(record.list("sizes"), stageSize);
  set.groups = listOf<StageGroup>(record.list("groups"), stageGroup);
  set.source = record.text("source");
  if (!platform::Clock::parseISO8601(record.text("createdAt"), set.createdAt))
    record.fail("\"createdAt\" is not an ISO 8601 date.");
  return set;
}

std::vector<StageSet> stageSets(const Document& json) {
  if (!json.is_array()) throw NativeFailure("Can't read the stage sets: they are not a JSON list.");
  return listOf<StageSet>(json, stageSet);
}

}  // namespace vb
