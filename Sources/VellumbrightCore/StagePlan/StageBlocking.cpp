#include "VellumbrightCore/StagePlan/StageBlocking.hpp"

#include <nlohmann/json.hpp>

#include "Platform/Clock.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/StagePlan/StageRecordCoding.hpp"

namespace vb {

using stagecoding::finite;
using stagecoding::list;
using stagecoding::listOf;

Document toJSON(const StageKey& key) {
  constexpr const char* record = "stage key";
  Document json = {{"t", finite(key.t, "t", record)},
                   {"x", finite(key.x, "x", record)},
                   {"z", finite(key.z, "z", record)},
                   {"facing", finite(key.facing, "facing", record)}};
  fields::put(json, "posture", key.posture);
  fields::put(json, "on", key.on);
  return json;
}

Document toJSON(const StageActor& actor) {
  constexpr const char* record = "stage actor";
  Document json = {{"name", actor.name}, {"kind", actor.kind}, {"action", actor.action}, {"keys", list(actor.keys)}};
  if (actor.height) json["height"] = finite(*actor.height, "height", record);
  if (actor.width) json["width"] = finite(*actor.width, "width", record);
  if (actor.depth) json["depth"] = finite(*actor.depth, "depth", record);
  fields::put(json, "path", actor.path);
  fields::put(json, "group", actor.group);
  return json;
}

Document toJSON(const StageCamera& camera) {
  constexpr const char* record = "stage camera";
  return {{"x", finite(camera.x, "x", record)},
          {"y", finite(camera.y, "y", record)},
          {"z", finite(camera.z, "z", record)},
          {"targetX", finite(camera.targetX, "targetX", record)},
          {"targetY", finite(camera.targetY, "targetY", record)},
          {"targetZ", finite(camera.targetZ, "targetZ", record)}};
}

Document toJSON(const StageCameraKey& key) {
  constexpr const char* record = "stage camera key";
  return {{"t", finite(key.t, "t", record)},
          {"x", finite(key.x, "x", record)},
          {"y", finite(key.y, "y", record)},
          {"z", finite(key.z, "z", record)},
          {"targetX", finite(key.targetX, "targetX", record)},
          {"targetY", finite(key.targetY, "targetY", record)},
          {"targetZ", finite(key.targetZ, "targetZ", record)},
          {"fov", finite(key.fov, "fov", record)}};
}

Document toJSON(const StageGroup& group) {
  return {{"name", group.name}, {"members", group.members}, {"note", group.note}};
}

Document toJSON(const StageBlocking& blocking) {
  constexpr const char* record = "stage blocking";
  Document json = {{"takeID", blocking.takeID},
                   {"number", blocking.number},
                   {"duration", finite(blocking.duration, "duration", record)},
                   {"setting", blocking.setting},
                   {"camera", toJSON(blocking.camera)},
                   {"actors", list(blocking.actors)},
                   {"source", blocking.source},
                   {"createdAt", platform::Clock::iso8601(finite(blocking.createdAt, "createdAt", record))}};
  if (blocking.groups) json["groups"] = list(*blocking.groups);
  fields::put(json, "shot", blocking.shot);
  fields::put(json, "cameraMove", blocking.cameraMove);
  if (blocking.cameraKeys) json["cameraKeys"] = list(*blocking.cameraKeys);
  return json;
}

Document toJSON(const std::map<std::string, StageBlocking>& blockings) {
  Document json = Document::object();
  for (const auto& [takeID, blocking] : blockings) json[takeID] = toJSON(blocking);
  return json;
}

StageKey stageKey(const Document& json) {
  const fields::Record record(json, "stage key");
  return {record.number("t"), record.number("x"), record.number("z"), record.number("facing"),
          record.optionalText("posture"), record.optionalText("on")};
}

StageActor stageActor(const Document& json) {
  const fields::Record record(json, "stage actor");
  StageActor actor;
  actor.name = record.text("name");
  actor.kind = record.text("kind");
  actor.action = record.text("action");
  actor.keys = listOf<StageKey>(record.list("keys"), stageKey);
  actor.height = record.optionalNumber("height");
  actor.width = record.optionalNumber("width");
  actor.depth = record.optionalNumber("depth");
  actor.path = record.optionalText("path");
  actor.group = record.optionalText("group");
  return actor;
}

StageCamera stageCamera(const Document& json) {
  const fields::Record record(json, "stage camera");
  return {record.number("x"),       record.number("y"),       record.number("z"),
          record.number("targetX"), record.number("targetY"), record.number("targetZ")};
}

StageCameraKey stageCameraKey(const Document& json) {
  const fields::Record record(json, "stage camera key");
  return {record.number("t"),       record.number("x"),       record.number("y"),       record.number("z"),
          record.number("targetX"), record.number("targetY"), record.number("targetZ"), record.number("fov")};
}

StageGroup stageGroup(const Document& json) {
  const fields::Record record(json, "stage group");
  return {record.text("name"), record.texts("members"), record.text("note")};
}

StageBlocking stageBlocking(const Document& json) {
  const fields::Record record(json, "stage blocking");
  StageBlocking blocking;
  blocking.takeID = record.text("takeID");
  // A take number is a JSON integer; 3.0 is a real and is refused.
  if (!record.required("number").is_number_integer()) record.fail("\"number\" is not a whole number.");
  blocking.number = record.integer("number");
  blocking.duration = record.number("duration");
  blocking.setting = record.text("setting");
  blocking.camera = stageCamera(record.required("camera"));
  blocking.actors = listOf<StageActor>(record.list("actors"), stageActor);
  blocking.source = record.text("source");
  if (!platform::Clock::parseISO8601(record.text("createdAt"), blocking.createdAt))
    record.fail("\"createdAt\" is not an ISO 8601 date.");
  if (const Document* groups = record.optionalList("groups"))
    blocking.groups = listOf<StageGroup>(*groups, stageGroup);
  blocking.shot = record.optionalText("shot");
  blocking.cameraMove = record.optionalText("cameraMove");
  if (const Document* keys = record.optionalList("cameraKeys"))
    blocking.cameraKeys = listOf<StageCameraKey>(*keys, stageCameraKey);
  return blocking;
}

std::map<std::string, StageBlocking> stageBlockings(const Document& json) {
  if (!json.is_object()) throw NativeFailure("Can't read the stage blockings: they are not a JSON object.");
  std::map<std::string, StageBlocking> blockings;
  for (const auto& [takeID, value] : json.items()) blockings.emplace(takeID, stageBlocking(value));
  return blockings;
}

}  // namespace vb
