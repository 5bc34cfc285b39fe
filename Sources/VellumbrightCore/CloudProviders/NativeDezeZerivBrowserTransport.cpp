// What moves data on the browser-session path: one request and its JSON answer, the upload of
// an input file against a ticket, and the look-up of a submitted request by its id.
#include <nlohmann/json.hpp>

#include "Platform/Text.hpp"
#include "VellumbrightCore/CloudProviders/HostedVideoRequests.hpp"
#include "VellumbrightCore/CloudProviders/NativeDezeZeriv.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Services/NativeProviderRetry.hpp"

namespace vb {

using nlohmann::json;

json NativeDezeZerivBrowser::perform(const platform::HttpRequest& request, const platform::HttpSend& fetch) {
  const platform::HttpResponse answered = fetch(request);
  if (answered.status == 401) throw NativeFailure(loginExpired);
  if (answered.status < 200 || answered.status > 299)
    throw NativeProviderError::fromBody(answered.status, answered.body);
  // A body that is no JSON at all fails with the reader's own error; one that reads but is no
  // object is as unusable to every caller here.
  json parsed = json::parse(answered.body);
  if (!parsed.is_object()) throw NativeFailure("DezeZeriv returned an unreadable browser response.");
  return parsed;
}

std::string NativeDezeZerivBrowser::upload(std::string_view bytes, const std::string& type, const Token& token,
                                           const platform::HttpSend& fetch, const platform::UuidFunction& uuid) {
  const json ticketed = perform(request("/api/upload/ticket", token(), json{{"route", "attachment"}}), fetch);
  const auto ticket = fields::text(ticketed, "ticket");
  // The ticket goes into a header of the file request: one holding a line break or another
  // control character could add headers of its own, so it counts as no ticket at all.
  const auto control = [](char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); };
  if (!ticket || platform::Text::containsCharacter(*ticket, control))
    throw NativeFailure("DezeZeriv returned no upload ticket.");

  const std::string extension = type == "audio/wav" ? "wav" : type == "image/png" ? "png" : "jpg";
  std::string contentType;
  std::string body = platform::Http::multipart(
      {{"file", std::string(bytes), "reference." + extension, type}}, contentType, "Vellumbright-" + uuid());

  platform::HttpRequest sent = request("/api/upload/attachment", token(), std::nullopt);
  sent.method = "POST";
  sent.body = std::move(body);
  sent.headers.emplace_back("x-upload-ticket", *ticket);
  sent.headers.emplace_back("Content-Type", contentType);
  // A ticket stores one file: a lost answer fails the upload rather than storing it twice.
  sent.singleAttempt = true;
  const json stored = perform(sent, fetch);
  if (const json* url = fields::member(stored, "url"))
    if (auto address = hosted::httpsAddress(*url)) return *address;
  throw NativeFailure("DezeZeriv returned no uploaded media URL.");
}

json NativeDezeZerivBrowser::status(const std::string& id, const std::string& token, const platform::HttpSend& fetch) {
  json answer;
  try {
    answer = perform(request("/request/" + platform::Http::encodePathSegment(id) + "/status", token, std::nullopt),
                     fetch);
  } catch (const NativeProviderError& error) {
    if (error.status != 404) throw;
    answer = {{"status", "queued"}, {"progressMessage", pending}};
  }
  if (answer.contains("result_url")) return answer;
  const std::string state = NativeDezeZeriv::status(answer);
  if (state == "failed" || state == "cancelled") return answer;

  for (int offset = 0;; offset += pageSize) {
    const json page = perform(request("/api/user/generations?category=video&limit=" + std::to_string(pageSize) +
                                          "&offset=" + std::to_string(offset),
                                      token, std::nullopt),
                              fetch);
    const json& entries = fields::objectsOf(page, "generations");
    for (const json& entry : entries)
      if (fields::textIs(entry, "request_id", id)) return entry;
    if (entries.size() < static_cast<std::size_t>(pageSize) || offset >= lastOffset) break;
  }
  return answer;
}

}  // namespace vb
