// Reading how far a rented server's setup got: the inspect script run over SSH, its one-line
// report decoded and redacted, and kept per instance in setup-status.json for the next start.
#include "VellumbrightCore/Vast/VastInspection.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "Platform/AtomicFile.hpp"
#include "Platform/Text.hpp"
#include "Platform/UserDefaults.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Vast/NativeVast.hpp"
#include "VellumbrightCore/Vast/VastScripts.hpp"

namespace vb {

namespace {

constexpr double kInspectLimit = 30;

std::string replaceAll(std::string text, std::string_view what, const std::string& with) {
  for (std::string::size_type at = 0; (at = text.find(what, at)) != std::string::npos; at += with.size())
    text.replace(at, what.size(), with);
  return text;
}

// Lower-case labels of letters, digits and inner hyphens, at least two of them.
bool isDomain(const std::string& text) {
  if (text.empty() || text.size() > 253) return false;
  std::size_t labels = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    const std::string label = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    ++labels;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return labels >= 2;
}

// The remote command: the inspect script handed to the server's python3 inline.
std::string inspectCommand() {
  std::string pattern = NativeVast::tunnelDomain();
  pattern = replaceAll(pattern, ".", "\\.");
  std::string script = replaceAll(std::string(VastScripts::inspect()), VastScripts::tunnelDomainPlaceholder, pattern);
  if (script.empty() || script.back() != '\n') script += '\n';
  return "python3 - <<'PY'\n" + script + "PY";
}

}  // namespace

std::string NativeVast::tunnelDomain() {
  const std::optional<std::string> setting = platform::UserDefaults::standard().string(tunnelDomainKey);
  const std::string domain = setting ? platform::Text::trimmed(*setting) : std::string();
  if (domain.empty()) return defaultTunnelDomain;
  // The domain becomes part of a command run on the server: only a plain host name passes.
  if (!isDomain(domain)) throw NativeFailure("The quick-tunnel domain setting is not a domain name.");
  return domain;
}

Document NativeVast::readCache(const char* name, const char* what) {
  const std::filesystem::path file = root_ / name;
  std::error_code error;
  const auto status = std::filesystem::status(file, error);
  if (status.type() == std::filesystem::file_type::not_found) return Document::object();
  if (error) throw NativeFailure(std::string("Can't read the ") + what + ": " + error.message() + ".");
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  if (in) text << in.rdbuf();
  if (!in || in.bad()) throw NativeFailure(std::string("Can't read the ") + what + ": " + std::strerror(errno) + ".");
  Document cache;
  try {
    cache = Document::parse(text.str());
  } catch (const Document::parse_error& failure) {
    throw NativeFailure(std::string("Can't read the ") + what + ": " + failure.what());
  }
  if (!cache.is_object()) throw NativeFailure(std::string("Can't read the ") + what + ": it is not a JSON object.");
  return cache;
}

std::int64_t NativeVast::cachedInstanceID(const std::string& key, const char* what) {
  try {
    std::size_t used = 0;
    const std::int64_t id = std::stoll(key, &used);
    if (used != key.size()) throw std::invalid_argument(key);
    return id;
  } catch (const std::exception&) {
    throw NativeFailure(std::string("Can't read the ") + what + ": \"" + key + "\" is not an instance ID.");
  }
}

void NativeVast::writeCache(const char* name, const char* what, Document cache) {
  prepare();
  for (std::int64_t id : forgotten_) cache.erase(std::to_string(id));
  try {
    platform::writeFileAtomically(root_ / name, cache.dump(), 0600);
  } catch (const std::exception& failure) {
    throw NativeFailure(std::string("Couldn't save the ") + what + ": " + failure.what() + ".");
  }
}

VastInspection NativeVast::inspect(const VastInstance& instance, bool authorize, bool exclusive,
                                   const std::optional<std::vector<VastInstance>>& inventory, std::stop_token stop) {
  auto turn = enter();
  const std::int64_t id = instance.id;
  if (forgotten_.count(id)) throw NativeFailure("Instance " + std::to_string(id) + " was deleted.");
  FlagHold hold;
  if (exclusive) {
    if (setupBusy_ || busy_) throw NativeFailure(anotherOperation);
    setupBusy_ = true;
    hold.flag = &setupBusy_;
  }

  const std::vector<VastInstance> listed = inventory ? *inventory : instances(stop);
  const VastInstance* entry = nullptr;
  for (const VastInstance& candidate : listed)
    if (candidate.id == id) entry = &candidate;
  if (!entry) throw NativeFailure("Instance is no longer present.");
  const VastInstance server = *entry;
  if (authorize) authorizeSSH(id);
  const VastEndpoint address = endpoint(server, stop);
  const std::string output =
      platform::Text::wellFormed(runRemote(address, id, inspectCommand(), "", kInspectLimit, stop));

  // ssh may print warnings first; the report is the last line.
  std::string last;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) last = line;
  if (last.empty()) throw NativeFailure("The server returned no setup status.");
  Document report;
  try {
    report = Document::parse(last);
  } catch (const Document::parse_error& failure) {
    throw NativeFailure(std::string("Can't read the setup status: ") + failure.what());
  }
  VastInspection inspection = report.get<VastInspection>();
  inspection.log = redact(inspection.log);
  if (inspection.debugLog) inspection.debugLog = redact(*inspection.debugLog);

  Document cache = readCache(setupStatusFile, setupStatusCache);
  cache[std::to_string(id)] = inspection;
  writeCache(setupStatusFile, setupStatusCache, std::move(cache));
  return inspection;
}

std::map<std::int64_t, VastInspection> NativeVast::cachedInspections() {
  auto turn = enter();
  std::map<std::int64_t, VastInspection> all;
  const Document cache = readCache(setupStatusFile, setupStatusCache);
  for (const auto& [key, value] : cache.items()) {
    const std::int64_t id = cachedInstanceID(key, setupStatusCache);
    all.emplace(id, value.get<VastInspection>());
  }
  return all;
}

void to_json(nlohmann::json& json, const VastInspection& inspection) {
  json = nlohmann::json{{"ready", inspection.ready}, {"failed", inspection.failed}, {"log", inspection.log}};
  fields::put(json, "started", inspection.started);
  fields::put(json, "healthy", inspection.healthy);
  fields::put(json, "url", inspection.url);
  fields::put(json, "debugLog", inspection.debugLog);
  fields::put(json, "debugSource", inspection.debugSource);
  fields::put(json, "queueBusy", inspection.queueBusy);
}

void from_json(const nlohmann::json& json, VastInspection& inspection) {
  const fields::Record record(json, "setup status");
  VastInspection read;
  read.ready = record.flag("ready");
  read.started = record.optionalFlag("started");
  read.healthy = record.optionalFlag("healthy");
  read.failed = record.flag("failed");
  read.url = record.optionalText("url");
  read.log = record.text("log");
  read.debugLog = record.optionalText("debugLog");
  read.debugSource = record.optionalText("debugSource");
  read.queueBusy = record.optionalFlag("queueBusy");
  inspection = std::move(read);
}

}  // namespace vb
