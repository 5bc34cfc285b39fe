#include "VellumbrightCore/CloudProviders/NativeDezeZerivSignIn.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "Platform/Notifications.hpp"
#include "Platform/Text.hpp"
#include "VellumbrightCore/CloudProviders/HostedVideoRequests.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Services/NativeSecrets.hpp"

namespace vb {

namespace {

using nlohmann::json;

// A reply body as a JSON object; anything else reads as an empty object.
json object(const std::string& body) {
  json parsed = json::parse(body, nullptr, false);
  return parsed.is_object() ? parsed : json::object();
}

bool succeeded(long status) { return status >= 200 && status <= 299; }

// A number of the reply, or `fallback` when it is absent or not a number.
double seconds(const json& reply, const char* key, double fallback) {
  return fields::number(reply, key).value_or(fallback);
}

// The refreshes this process made, from the refresh token each one spent (with its client) to
// the tokens it got, so a caller still holding a spent token is handed the newer tokens instead
// of sending the spent token again. Refreshes run one at a time under `mutex`.
struct Refreshes {
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, NativeDezeZerivTokens> spent;
};

Refreshes& refreshes() {
  static Refreshes shared;
  return shared;
}

}  // namespace

std::string NativeDezeZerivTokens::json() const {
  nlohmann::json object = {{"clientID", clientID}, {"access", access}, {"expiresAt", expiresAt}, {"scope", scope}};
  if (refresh) object["refresh"] = *refresh;
  try {
    return object.dump();
  } catch (const nlohmann::json::exception&) {
    return "";
  }
}

std::optional<NativeDezeZerivTokens> NativeDezeZerivTokens::decode(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const nlohmann::json parsed = nlohmann::json::parse(*text, nullptr, false);
  if (!parsed.is_object()) return std::nullopt;
  const auto clientID = fields::text(parsed, "clientID");
  const auto access = fields::text(parsed, "access");
  const auto expiresAt = fields::number(parsed, "expiresAt");
  const auto scope = fields::text(parsed, "scope");
  if (!clientID || !access || !expiresAt || !scope) return std::nullopt;
  std::optional<std::string> refresh;
  if (auto found = parsed.find("refresh"); found != parsed.end() && !found->is_null()) {
    if (!found->is_string()) return std::nullopt;
    refresh = found->get<std::string>();
  }
  return NativeDezeZerivTokens{*clientID, *access, refresh, *expiresAt, *scope};
}

bool NativeDezeZeriv::needsSignIn(std::string_view message) {
  return message.find("needs you to sign in to DezeZeriv") != std::string_view::npos ||
         message.find(signInEnded) != std::string_view::npos;
}

platform::HttpRequest NativeDezeZeriv::form(const std::string& path, const std::map<std::string, std::string>& fields) {
  platform::HttpRequest request;
  request.method = "POST";
  request.url = NativeServiceAddresses::url(api.service(), path);
  request.timeout = 30;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  std::string body;
  for (const auto& [key, value] : fields) {  // a std::map walks its keys in order
    if (!body.empty()) body += '&';
    body += key + "=" + platform::Text::percentEncodedExceptLettersAndDigits(value, "-._~");
  }
  request.body = std::move(body);
  return request;
}

NativeDezeZerivSignIn NativeDezeZeriv::startSignIn(const platform::HttpSend& fetch, const platform::NowFunction& now) {
  platform::HttpRequest registration;
  registration.method = "POST";
  registration.url = NativeServiceAddresses::url(api.service(), "api/oauth/register");
  registration.timeout = 30;
  registration.headers = {{"Content-Type", "application/json"}};
  registration.body = json{{"client_name", "Vellumbright"},
                           {"redirect_uris", {"http://127.0.0.1/vellumbright"}},
                           {"grant_types", {"refresh_token", "urn:ietf:params:oauth:grant-type:device_code"}},
                           {"response_types", {"code"}},
                           {"token_endpoint_auth_method", "none"},
                           {"scope", scopes}}
                          .dump();
  const platform::HttpResponse registered = fetch(registration);
  const json client = object(registered.body);
  const auto clientID = fields::text(client, "client_id");
  if (!succeeded(registered.status) || !clientID) {
    throw NativeFailure("DezeZeriv did not accept Vellumbright’s sign-in (HTTP " + std::to_string(registered.status) +
                        "). Try again later.");
  }

  const platform::HttpResponse answered =
      fetch(form("api/oauth/device", {{"client_id", *clientID}, {"scope", scopes}, {"resource", mcp()}}));
  const json device = object(answered.body);
  const auto deviceCode = fields::text(device, "device_code");
  const auto userCode = fields::text(device, "user_code");
  std::optional<std::string> link;
  if (device.contains("verification_uri_complete") && device["verification_uri_complete"].is_string())
    link = hosted::httpsAddress(device["verification_uri_complete"]);
  else if (device.contains("verification_uri"))
    link = hosted::httpsAddress(device["verification_uri"]);
  if (!succeeded(answered.status) || !deviceCode || !userCode || !link) {
    throw NativeFailure("DezeZeriv could not start a sign-in (HTTP " + std::to_string(answered.status) +
                        "). Try again later.");
  }
  NativeDezeZerivSignIn signIn;
  signIn.code = *userCode;
  signIn.link = *link;
  signIn.expiresAt = now() + seconds(device, "expires_in", 600);
  signIn.interval = std::max(5.0, seconds(device, "interval", 5));
  signIn.deviceCode = *deviceCode;
  signIn.clientID = *clientID;
  return signIn;
}

std::optional<NativeDezeZerivTokens> NativeDezeZeriv::finishSignIn(const NativeDezeZerivSignIn& signIn,
                                                                   const platform::HttpSend& fetch,
                                                                   const platform::NowFunction& now) {
  const platform::HttpResponse answered =
      fetch(form("api/oauth/token", {{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                                     {"device_code", signIn.deviceCode},
                                     {"client_id", signIn.clientID}}));
  const json reply = object(answered.body);
  if (succeeded(answered.status)) return tokens(reply, signIn.clientID, std::nullopt, now);
  const auto error = fields::text(reply, "error");
  if (error == "authorization_pending" || error == "slow_down") return std::nullopt;
  if (error == "access_denied") throw NativeFailure("The DezeZeriv sign-in was declined.");
  if (error == "expired_token") throw NativeFailure("The DezeZeriv sign-in code expired. Sign in again.");
  throw NativeFailure("DezeZeriv sign-in failed (HTTP " + std::to_string(answered.status) +
                      (error ? ": " + *error : std::string()) + ").");
}

NativeDezeZerivTokens NativeDezeZeriv::tokens(const json& reply, const std::string& clientID,
                                              const std::optional<std::string>& refresh,
                                              const platform::NowFunction& now) {
  const auto access = fields::text(reply, "access_token");
  if (!access || access->empty()) throw NativeFailure("DezeZeriv returned no access token. Sign in again.");
  NativeDezeZerivTokens made;
  made.clientID = clientID;
  made.access = *access;
  made.refresh = fields::text(reply, "refresh_token");
  if (!made.refresh) made.refresh = refresh;
  made.expiresAt = now() + seconds(reply, "expires_in", 3600);
  made.scope = fields::text(reply, "scope").value_or(scopes);
  return made;
}

void NativeDezeZeriv::saveTokens(const NativeDezeZerivTokens& tokens) {
  const std::string text = tokens.json();
  // An empty text would remove the sign-in from the vault instead of saving it.
  if (text.empty()) throw NativeFailure("Vellumbright could not save the DezeZeriv sign-in.");
  NativeSecrets::save(text, account);
}

std::string NativeDezeZeriv::accessToken(const std::optional<std::string>& stored, const std::string& feature,
                                         const platform::HttpSend& fetch, const SaveTokens& save,
                                         const platform::NowFunction& now) {
  static constexpr double margin = 60;
  std::optional<NativeDezeZerivTokens> tokens = NativeDezeZerivTokens::decode(stored);
  if (!tokens) throw missing(feature);
  if (tokens->expiresAt - margin >= now()) return tokens->access;

  Refreshes& shared = refreshes();
  std::lock_guard lock(shared.mutex);
  // Another caller may have refreshed with the same refresh token meanwhile, or long before:
  // go on from the newest tokens that followed.
  for (std::size_t hops = 0; tokens->refresh && hops < shared.spent.size(); ++hops) {
    const auto next = shared.spent.find({tokens->clientID, *tokens->refresh});
    if (next == shared.spent.end() || next->second == *tokens) break;
    const bool rotated = next->second.refresh != tokens->refresh;
    tokens = next->second;
    if (!rotated) break;
  }
  if (tokens->expiresAt - margin >= now()) return tokens->access;
  if (!tokens->refresh) throw missing(feature);

  const std::string spentRefresh = *tokens->refresh;
  const platform::HttpResponse answered = fetch(form(
      "api/oauth/token",
      {{"grant_type", "refresh_token"}, {"refresh_token", spentRefresh}, {"client_id", tokens->clientID}}));
  if (answered.status >= 500 || answered.status == 429) {
    throw NativeFailure("DezeZeriv is not answering (HTTP " + std::to_string(answered.status) +
                        "). Try again shortly.");
  }
  if (!succeeded(answered.status)) {
    platform::NotificationCenter::defaultCenter().post({signInNeeded, signInEnded});
    throw NativeFailure(signInEnded);
  }
  NativeDezeZerivTokens fresh = NativeDezeZeriv::tokens(object(answered.body), tokens->clientID, spentRefresh, now);
  // Recorded before saving: even when the vault refuses, the spent token is never sent again.
  shared.spent.insert_or_assign({tokens->clientID, spentRefresh}, fresh);
  save(fresh);
  return fresh.access;
}

}  // namespace vb
