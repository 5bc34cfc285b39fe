// The periodic check of a rented server: its provider log fetched through the Vast console and
// its setup inspected over SSH, every failure kept as text, the whole check bounded in time.
#include "VellumbrightCore/Vast/VastLogs.hpp"

#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "Platform/Text.hpp"
#include "Platform/Url.hpp"
#include "Platform/Wait.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Vast/NativeVast.hpp"
#include "VellumbrightCore/Vast/VastRental.hpp"

namespace vb {

namespace {

constexpr const char* kNoDownload = "Vast has not provided an instance log download yet.";
constexpr const char* kNotAvailable = "Vast instance logs are not available yet; the next refresh will retry.";
constexpr const char* kWaiting = "Waiting for server log output…";
constexpr int kDownloadTries = 5;
constexpr double kDownloadPause = 0.3;
constexpr double kDownloadLimit = 5;
constexpr std::size_t kLogBytes = 16000;
constexpr std::size_t kTailLines = 5;

std::string replaceAll(std::string text, std::string_view what, const std::string& with) {
  if (what.empty()) return text;
  for (std::string::size_type at = 0; (at = text.find(what, at)) != std::string::npos; at += with.size())
    text.replace(at, what.size(), with);
  return text;
}

bool observed(const std::string& status) {
  return status == "running" || status == "starting" || status == "loading" || status == "created";
}

std::string failureText(const std::exception& failure) { return NativeVast::redact(failure.what()); }

}  // namespace

std::string NativeVast::logTail(const std::string& log, const std::optional<std::string>& error) {
  static const platform::Regex escapes("\\x1b\\[[0-?]*[ -/]*[@-~]");
  std::string text = !log.empty() ? log : error.value_or("");
  text = escapes.replaceAll(redact(text), "");
  text = replaceAll(std::move(text), "\r\n", "\n");
  text = replaceAll(std::move(text), "\r", "\n");
  // Trailing white space and line breaks go; the start of the text stays as it is.
  const std::string trimmed = platform::Text::trimmed("x" + text, &platform::Text::isUnicodeWhitespace);
  text = trimmed.substr(1);
  if (text.empty()) return kWaiting;
  std::vector<std::string::size_type> breaks;
  for (std::string::size_type at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1))
    breaks.push_back(at);
  if (breaks.size() < kTailLines) return text;
  return text.substr(breaks[breaks.size() - kTailLines] + 1);
}

VastInstanceLog NativeVast::instanceLogs(const VastInstance& instance, std::stop_token stop) {
  auto turn = enter();
  const std::int64_t id = instance.id;
  const Document reply =
      api("instances/request_logs/" + std::to_string(id) + "/", "PUT", Document{{"tail", "5"}}, "v0");
  const std::optional<std::string> address = fields::text(reply, "result_url");
  const std::optional<platform::Url> url = address ? platform::Url::parse(*address) : std::nullopt;
  if (!url || url->scheme() != "https" || !url->host() || url->host()->empty() || url->hasUserInfo())
    throw NativeFailure(kNoDownload);

  // Sent bare: the Vast key never follows an address Vast hands out.
  platform::HttpRequest download;
  download.method = "GET";
  download.url = *address;
  download.timeout = kDownloadLimit;
  download.httpsOnly = true;
  std::string body;
  for (int attempt = 1;; ++attempt) {
    if (stop.stop_requested()) throw platform::TaskCancelled();
    try {
      body = released([&] { return request_(download); });
      break;
    } catch (const platform::TaskCancelled&) {
      throw;
    } catch (const std::exception&) {
      if (attempt == kDownloadTries) throw NativeFailure(kNotAvailable);
    }
    released([&] { environment_.wait(kDownloadPause, stop); });
  }

  std::string text =
      platform::Text::wellFormed(body.size() > kLogBytes ? std::string_view(body).substr(body.size() - kLogBytes)
                                                         : std::string_view(body));
  const std::optional<std::string> key = credential_("vast");
  if (key && !key->empty()) text = replaceAll(std::move(text), *key, "[redacted]");
  VastInstanceLog log{logTail(text, std::nullopt), environment_.now()};

  Document cache = readCache(instanceLogFile, instanceLogCache);
  cache[std::to_string(id)] = log;
  writeCache(instanceLogFile, instanceLogCache, std::move(cache));
  return log;
}

std::map<std::int64_t, VastInstanceLog> NativeVast::cachedInstanceLogs() {
  auto turn = enter();
  std::map<std::int64_t, VastInstanceLog> all;
  const Document cache = readCache(instanceLogFile, instanceLogCache);
  for (const auto& [key, value] : cache.items()) {
    const std::int64_t id = cachedInstanceID(key, instanceLogCache);
    all.emplace(id, value.get<VastInstanceLog>());
  }
  return all;
}

VastObservation NativeVast::observe(const VastInstance& instance, const std::vector<VastInstance>& inventory,
                                    std::stop_token stop) {
  auto turn = enter();
  VastObservation observation(instance);
  const std::int64_t id = instance.id;
  if (observed(instance.status)) {
    try {
      observation.log = instanceLogs(instance, stop);
    } catch (const std::exception& failure) {
      observation.logError = failureText(failure);
    }
  }
  if (instance.status != "running" || stop.stop_requested()) return observation;

  if (!sshAuthorized_.count(id)) {
    try {
      authorizeSSH(id);
      sshAuthorized_.insert(id);
    } catch (const std::exception&) {
      // The inspection shows whether the server can be reached anyway.
    }
  }
  try {
    observation.inspection = inspect(instance, false, false, inventory, stop);
  } catch (const std::exception& failure) {
    // The next check registers the key again.
    sshAuthorized_.erase(id);
    observation.inspectionError = failureText(failure);
  }
  return observation;
}

VastObservation NativeVast::observe(const VastInstance& instance, const std::vector<VastInstance>& inventory,
                                    double limit) {
  // The check and the timer race; the loser is stopped, and the call returns once both ended.
  struct Race {
    std::mutex mutex;
    bool decided = false;
    std::optional<VastObservation> result;
  };
  auto race = std::make_shared<Race>();
  std::stop_source checkStop;
  std::stop_source timerStop;
  return released([&] {
    std::thread check([&, race] {
      std::optional<VastObservation> result;
      try {
        result = observe(instance, inventory, checkStop.get_token());
      } catch (const std::exception&) {
        result.reset();
      }
      {
        std::lock_guard lock(race->mutex);
        if (!race->decided) {
          race->decided = true;
          race->result = std::move(result);
        }
      }
      timerStop.request_stop();
    });
    try {
      environment_.wait(limit, timerStop.get_token());
    } catch (const std::exception&) {
      // Stopped because the check finished first.
    }
    {
      std::lock_guard lock(race->mutex);
      race->decided = true;
    }
    checkStop.request_stop();
    check.join();
    if (race->result) return std::move(*race->result);
    VastObservation timedOut(instance);
    const double seconds = std::isfinite(limit) && limit > 0 ? std::floor(limit) : 0;
    timedOut.inspectionError = "Server check timed out after " + std::to_string(static_cast<long long>(seconds)) +
                               " seconds; retrying on the next check.";
    return timedOut;
  });
}

void to_json(nlohmann::json& json, const VastInstanceLog& log) {
  json = nlohmann::json{{"text", log.text}, {"checkedAt", log.checkedAt - VastRental::referenceDateOffset}};
}

void from_json(const nlohmann::json& json, VastInstanceLog& log) {
  const fields::Record record(json, "server log");
  log = VastInstanceLog{record.text("text"), record.number("checkedAt") + VastRental::referenceDateOffset};
}

}  // namespace vb
