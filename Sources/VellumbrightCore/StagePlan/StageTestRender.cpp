#include "VellumbrightCore/StagePlan/StageTestRender.hpp"

#include <nlohmann/json.hpp>

#include "Platform/Clock.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/StagePlan/StageRecordCoding.hpp"

namespace vb {

nlohmann::json toJSON(const StageTestRender& render) {
  const char* const record = "stage test result";
  nlohmann::json json = {{"id", render.id},
                         {"takeID", render.takeID},
                         {"kind", render.kind},
                         {"file", render.file},
                         {"baseline", render.baseline},
                         {"model", render.model},
                         {"prompt", render.prompt},
                         {"notes", render.notes},
                         {"estimatedUSD", stagecoding::finite(render.estimatedUSD, "estimatedUSD", record)},
                         {"createdAt", platform::Clock::iso8601(stagecoding::finite(render.createdAt, "createdAt", record),
                                                                true)}};
  fields::put(json, "closing", render.closing);
  return json;
}

StageTestRender stageTestRender(const nlohmann::json& json) {
  const fields::Record record(json, "stage test result");
  StageTestRender render(record.text("id"), record.text("takeID"), record.text("kind"), record.text("file"),
                         record.flag("baseline"), record.text("model"), record.text("prompt"), record.text("notes"),
                         record.number("estimatedUSD"), 0);
  if (!platform::Clock::parseISO8601(record.text("createdAt"), render.createdAt))
    record.fail("\"createdAt\" is not an ISO 8601 date.");
  render.closing = record.optionalFlag("closing");
  return render;
}

}  // namespace vb
