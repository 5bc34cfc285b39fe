#include "VellumbrightCore/CloudProviders/NativeDezeZerivBrowserSession.hpp"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/AppFolders.hpp"
#include "Platform/Browser/Chromium.hpp"
#include "Platform/Crypto.hpp"
#include "Platform/Text.hpp"
#include "Platform/UserDefaults.hpp"
#include "VellumbrightCore/CloudProviders/NativeDezeZeriv.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"
#include "VellumbrightCore/Services/NativeServiceAddresses.hpp"

namespace vb {

using nlohmann::json;

NativeDezeZerivBrowserSession::NativeDezeZerivBrowserSession(Options options) : options_(std::move(options)) {
  if (!options_.wait) options_.wait = platform::waitFor;
  if (!options_.now) options_.now = platform::Clock::now;
  if (!options_.uuid) options_.uuid = platform::Uuid::make;
}

NativeDezeZerivBrowserSession::NativeDezeZerivBrowserSession() : NativeDezeZerivBrowserSession(Options{}) {}

NativeDezeZerivBrowserSession::~NativeDezeZerivBrowserSession() = default;

NativeDezeZerivBrowserSession& NativeDezeZerivBrowserSession::shared() {
  static NativeDezeZerivBrowserSession session;
  return session;
}

bool NativeDezeZerivBrowserSession::isEnabled() {
  return platform::UserDefaults::standard().boolean(enabledKey).value_or(false);
}

platform::UserDefaults& NativeDezeZerivBrowserSession::defaults() const {
  return options_.defaults ? *options_.defaults : platform::UserDefaults::standard();
}

bool NativeDezeZerivBrowserSession::enabled() const { return defaults().boolean(enabledKey).value_or(false); }

std::optional<std::string> NativeDezeZerivBrowserSession::cached() const {
  std::lock_guard lock(mutex_);
  return cached_;
}

NativeDezeZerivBrowserClaims NativeDezeZerivBrowserSession::claims(const std::string& token, double now) {
  std::vector<std::string> pieces;
  for (std::size_t start = 0; start <= token.size();) {
    const std::size_t dot = std::min(token.find('.', start), token.size());
    if (dot > start) pieces.push_back(token.substr(start, dot - start));
    start = dot + 1;
  }
  if (pieces.size() != 3) throw NativeFailure(noSession);

  std::string payload = pieces[1];
  std::replace(payload.begin(), payload.end(), '-', '+');
  std::replace(payload.begin(), payload.end(), '_', '/');
  while (payload.size() % 4 != 0) payload += '=';
  const std::optional<std::string> decoded = platform::Crypto::base64Decode(payload);
  if (!decoded) throw NativeFailure(expired);
  const json body = json::parse(*decoded);
  const std::string issuer = NativeServiceAddresses::base(NativeService::dezeZerivSignIn);
  const auto user = fields::text(body, "sub");
  const auto expires = fields::number(body, "exp");
  if (!body.is_object() || !fields::textIs(body, "iss", issuer) || !user || !expires || !(now < *expires))
    throw NativeFailure(expired);
  return {*user, *expires};
}

void NativeDezeZerivBrowserSession::connect(std::stop_token stop) {
  {
    std::lock_guard lock(mutex_);
    cached_.reset();
  }
  readToken(stop);
  defaults().set(enabledKey, true);
}

void NativeDezeZerivBrowserSession::disconnect() {
  {
    std::lock_guard lock(mutex_);
    cached_.reset();
  }
  defaults().set(enabledKey, false);
}

std::string NativeDezeZerivBrowserSession::token(std::stop_token stop) {
  if (!enabled()) throw NativeFailure(switchedOff);
  if (const std::optional<std::string> kept = cached()) {
    try {
      const double now = options_.now();
      if (claims(*kept, now).expires > now + freshness) return *kept;
    } catch (...) {
      // A cached token that no longer passes is read again.
    }
  }
  return readToken(stop);
}

std::string NativeDezeZerivBrowserSession::javascript(const std::string& source, std::stop_token stop) {
  std::string output;
  if (options_.javascript) {
    output = options_.javascript(source, stop);
  } else {
    const std::string origin = NativeDezeZerivBrowser::origin();
    std::lock_guard lock(browserMutex_);
    try {
      if (!browser_) {
        platform::ChromiumOptions browser;
        browser.program = defaults().string(programKey).value_or(defaultProgram);
        if (const auto extra = defaults().value(argumentsKey); extra && extra->is_array())
          for (const json& argument : *extra)
            if (argument.is_string()) browser.arguments.push_back(argument.get<std::string>());
        browser.profile = platform::AppFolders::applicationSupport() / "Browser";
        browser.startPage = origin;
        browser_ = std::make_unique<platform::Chromium>(std::move(browser));
      }
      output = browser_->run(origin, source, scriptTimeout);
    } catch (const std::exception&) {
      throw NativeFailure(accessFailure);
    }
  }
  return platform::Text::trimmed(platform::Text::wellFormed(output));
}

std::string NativeDezeZerivBrowserSession::readToken(std::stop_token stop) {
  std::string uuid = options_.uuid();
  uuid.erase(std::remove(uuid.begin(), uuid.end(), '-'), uuid.end());
  const std::string name = "__vellumbright_" + uuid;

  javascript("window." + name + " = ''; window.Clerk?.session?.getToken().then(t => { window." + name +
                 " = t; }).catch(() => {}); 'requested'",
             stop);
  for (int look = 0;; ++look) {
    options_.wait(lookInterval, stop);
    const std::string token = javascript(
        "(() => { const t = window." + name + " || ''; if(t) delete window." + name + "; return t; })()", stop);
    if (!token.empty()) {
      claims(token, options_.now());
      std::lock_guard lock(mutex_);
      cached_ = token;
      return token;
    }
    if (look == looks - 1) {
      try {
        javascript("delete window." + name + "; ''", stop);
      } catch (...) {
      }
      throw NativeFailure("Open " + NativeDezeZerivBrowser::host() +
                          " in the browser, sign in, and keep that tab open while rendering. Then click Connect "
                          "Browser Login.");
    }
  }
}

}  // namespace vb
