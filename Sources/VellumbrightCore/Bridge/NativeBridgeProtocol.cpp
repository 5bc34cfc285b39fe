/*
 * Turns server records, remote job ids and render plans into HTTP requests and form fields, and
 * reads the bridge's replies back into plain values. The lookup, status, video and cancel requests
 * all go through `bridgeRequest` and differ in path, method, time-out and, for the lookup, a query
 * item. They are only built here; sending them is left to the caller. `transportFailure` is the
 * one function that changes state: it writes the job's failure count and may hold a server back,
 * both under the engine's lock.
 */
#include "VellumbrightCore/Bridge/NativeBridgeProtocol.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "Platform/Text.hpp"
#include "Platform/Url.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderJobs.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderTransport.hpp"
#include "VellumbrightCore/RenderQueue/RenderWorkers.hpp"
#include "VellumbrightCore/Services/NativeBridge.hpp"
#include "VellumbrightCore/Services/NativeRenderConfiguration.hpp"

namespace vb {

namespace {

// With exceptions turned off, a malformed body gives a discarded value instead of a throw. That
// value is neither an object nor an array, so `lookup` returns an empty list for it.
nlohmann::json parsed(const std::string& body) {
  return nlohmann::json::parse(body, nullptr, false);
}

}  // namespace

std::string NativeBridgeProtocol::jobPath(const std::string& promptID) {
  return "/jobs/" + platform::Http::encodePathSegment(promptID);
}

std::string NativeBridgeProtocol::videoPath(const std::string& promptID) { return jobPath(promptID) + "/video"; }

bool NativeBridgeProtocol::usableJobID(const std::string& promptID) {
  if (promptID.empty() || promptID.size() > 128) return false;
  // Compared with plain ASCII ranges rather than `isalnum`, so the locale has no say and each byte
  // of a non-ASCII letter fails.
  return std::all_of(promptID.begin(), promptID.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

NativeBridgeProtocol::Status NativeBridgeProtocol::status(const std::string& body) {
  const nlohmann::json reply = parsed(body);
  Status result;
  // Assigned only when the reply has the field; otherwise the default word stays, and the job
  // reads as still under way rather than failed.
  if (auto word = fields::text(reply, "status")) result.word = *word;
  result.error = fields::text(reply, "error").value_or("");
  return result;
}

bool NativeBridgeProtocol::retriable(const std::string& error) {
  // Either phrase may stand anywhere in the text, as in "Timed out after 900 s". The pattern is
  // built once and shared by later calls.
  static const platform::Regex pattern("Timed out after|Job lost by ComfyUI");
  return pattern.search(error);
}

std::optional<std::string> NativeBridgeProtocol::submittedID(const std::string& body) {
  return fields::text(parsed(body), "prompt_id");
}

std::vector<std::pair<std::string, std::string>> NativeBridgeProtocol::lookup(const std::string& body) {
  const nlohmann::json reply = parsed(body);
  std::vector<std::pair<std::string, std::string>> found;
  if (!reply.is_array()) return found;
  for (const auto& entry : reply) {
    auto clientRef = fields::text(entry, "client_ref");
    auto promptID = fields::text(entry, "prompt_id");
    // An entry lacking either field is left out. Repeated references are kept, so a caller may
    // meet the same one twice.
    if (clientRef && promptID) found.emplace_back(*clientRef, *promptID);
  }
  return found;
}

platform::HttpRequest bridgeRequest(NativeEngine&, const NativeRenderServer& server, const std::string& path,
                                    const std::string& method, std::optional<std::string> body,
                                    const std::string& contentType, double timeout,
                                    const NativeRenderTransport& transport) {
  std::string base = NativeBridge::endpoint(server.address);
  if (!base.empty() && base.back() == '/') base.pop_back();
  const std::string address = base + path;
  if (!platform::Url::isValid(address)) throw NativeFailure("Invalid bridge address.");
  // An account without a stored key isn't an error; the request is then built with an empty one.
  const std::string key = transport.credentials(server.credentialAccount()).value_or("");
  platform::HttpRequest request = NativeBridge::request(address, key, method, std::move(body), contentType);
  request.timeout = timeout;
  return request;
}

platform::HttpRequest bridgeLookupRequest(NativeEngine& engine, const NativeRenderServer& server,
                                          const std::string& clientRef, const NativeRenderTransport& transport) {
  platform::HttpRequest request = bridgeRequest(engine, server, "/v1/jobs", "GET", std::nullopt, "application/json",
                                                NativeBridgeProtocol::lookupTimeout, transport);
  // The reference is added through the parsed URL rather than by joining text, which leaves its
  // encoding to the URL type. A failure of either step ends in the same error.
  auto url = platform::Url::parse(request.url);
  auto withReference = url ? url->withQueryItem("client_ref", clientRef) : std::nullopt;
  if (!withReference) throw NativeFailure("Invalid bridge address.");
  request.url = withReference->text();
  return request;
}

platform::HttpRequest bridgeStatusRequest(NativeEngine& engine, const NativeRenderServer& server,
                                          const std::string& promptID, const NativeRenderTransport& transport) {
  return bridgeRequest(engine, server, NativeBridgeProtocol::jobPath(promptID), "GET", std::nullopt,
                       "application/json", NativeBridgeProtocol::statusTimeout, transport);
}

platform::HttpRequest bridgeVideoRequest(NativeEngine& engine, const NativeRenderServer& server,
                                         const std::string& promptID, const NativeRenderTransport& transport) {
  return bridgeRequest(engine, server, NativeBridgeProtocol::videoPath(promptID), "GET", std::nullopt,
                       "application/json", NativeBridgeProtocol::videoTimeout, transport);
}

platform::HttpRequest bridgeCancelRequest(NativeEngine& engine, const NativeRenderServer& server,
                                          const std::string& promptID, const NativeRenderTransport& transport) {
  // The address is that of the status request; only the method and time-out tell the two apart.
  return bridgeRequest(engine, server, NativeBridgeProtocol::jobPath(promptID), "DELETE", std::nullopt,
                       "application/json", NativeBridgeProtocol::cancelTimeout, transport);
}

void transportFailure(NativeEngine& engine, const nlohmann::json& job, const std::string& serverID,
                      std::optional<long> status) {
  // No reply, 408 and 503 go on to be counted; 404 returns here, since the server did answer.
  if (status && *status != 408 && *status < 500) return;
  auto id = fields::text(job, "_id");
  if (!id) return;
  // The count comes from the `job` passed in, not from the store, so callers need to hand over a
  // current document for successive failures to add up.
  const auto counted = fields::wholeNumber(job, "serverFailures");
  const auto failures = static_cast<std::int64_t>(counted.value_or(0)) + 1;
  // Taken before the update and held to the end, as `unavailable` is engine state too.
  auto guard = engine.serialise();
  updateRender(engine, *id, {{"serverFailures", failures}});
  // Tests the new count: a job stored with 2 failures reaches 3 here. A later failure moves the
  // end of the hold forward.
  if (failures >= 3)
    engine.state<RenderWorkers>().unavailable[serverID] = engine.now() + NativeBridgeProtocol::failureHold;
}

std::string NativeBridgeForm::errorMessage(const nlohmann::json& reply, long status) {
  const std::string rejected = "Bridge rejected the job (HTTP " + std::to_string(status) + "): ";
  // `find` is called only on an object; for other values the iterator is a placeholder that the
  // next test never compares.
  const auto detail = reply.is_object() ? reply.find("detail") : reply.end();
  if (reply.is_object() && detail != reply.end()) {
    if (detail->is_string() && !detail->get_ref<const std::string&>().empty())
      return rejected + detail->get<std::string>();
    if (detail->is_array() && !detail->empty()) {
      std::vector<std::string> entries;
      for (const auto& entry : *detail) {
        std::vector<std::string> location;
        // A `loc` of ["body", "images", 0] with the message "too large" becomes "images.0: too
        // large". Parts that are neither text nor numbers are passed over.
        for (const auto& part : fields::listOf(entry, "loc")) {
          std::string piece;
          if (part.is_string()) piece = part.get<std::string>();
          else if (part.is_number_integer()) piece = part.dump();
          else if (part.is_number()) piece = fmt::format("{}", part.get<double>());
          else continue;
          if (piece != "body") location.push_back(std::move(piece));
        }
        const std::string where = fmt::format("{}", fmt::join(location, "."));
        const std::string message = fields::text(entry, "msg").value_or("");
        if (!where.empty() && !message.empty()) entries.push_back(where + ": " + message);
        else entries.push_back(where.empty() ? message : where);
      }
      return rejected + fmt::format("{}", fmt::join(entries, "; "));
    }
  }
  // Reached when `detail` is missing, empty, or neither text nor a list.
  return "Bridge returned HTTP " + std::to_string(status) + ".";
}

std::string NativeBridgeForm::number(double value, double lower, double upper, int places) {
  // At least one decimal guarantees a point, so trimming zeros can't eat into the whole part: 10
  // is written "10.0" and ends as "10", not "1".
  places = std::max(places, 1);
  const double scale = std::pow(10.0, places);
  double rounded = std::round(value * scale) / scale;
  // The limits come after rounding, so rounding can't carry the result past them.
  if (rounded < lower) rounded = lower;
  if (rounded > upper) rounded = upper;
  std::string text = fmt::format("{:.{}f}", rounded, places);
  // With three places, 2.5 goes from "2.500" to "2.5", and 15 from "15.000" through "15." to "15".
  const auto point = text.find('.');
  if (point != std::string::npos) {
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
  }
  return text;
}

std::vector<platform::Http::Part> NativeBridgeForm::planFields(const nlohmann::json& plan, const std::string& clientRef) {
  using nlohmann::json;
  std::vector<platform::Http::Part> parts;
  const auto text = [&](std::string name, std::string value) {
    parts.push_back({std::move(name), std::move(value), std::nullopt, std::nullopt});
  };
  const auto textOr = [&](const char* key, const char* fallback) { return fields::text(plan, key).value_or(fallback); };
  // Read first, because it decides which of the later fields are sent.
  const std::string workflow = textOr("workflow", "i2v");
  text("workflow", workflow);
  text("prompt", textOr("prompt", ""));
  // A missing duration counts as 0 and is raised to the lower limit, so "0.2" is sent.
  text("duration", number(fields::number(plan, "duration").value_or(0), 0.2, 15, 3));
  text("aspect", textOr("aspect", "16:9"));
  text("megapixels", number(fields::number(plan, "megapixels").value_or(0.98), 0.2, 0.98, 4));
  text("lightning", fields::flag(plan, "lightning").value_or(true) ? "true" : "false");
  text("free_vram", fields::flag(plan, "freeVram").value_or(false) ? "true" : "false");
  text("client_ref", clientRef);
  // Left out altogether when the plan has no whole-number seed, rather than sent as 0.
  if (auto seed = fields::integer(plan, "seed")) text("seed", std::to_string(*seed));
  if (workflow == "cast" || workflow == "r2v" || workflow == "stage")
    text("ref_image_size", textOr("refImageSize", "match"));
  if (workflow == "cast") {
    const json* listed = fields::member(plan, "references");
    // Counts only references whose `kind` is "character". Without a list the field is still sent,
    // as "0".
    std::ptrdiff_t characters = 0;
    if (listed && listed->is_array())
      characters = std::count_if(listed->begin(), listed->end(),
                                 [](const json& entry) { return fields::textIs(entry, "kind", "character"); });
    text("character_count", std::to_string(characters));
  }
  return parts;
}

}  // namespace vb
