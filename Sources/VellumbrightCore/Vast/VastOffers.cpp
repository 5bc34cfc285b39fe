// The offer search: the query every search sends, the reading of Vast's offers with this
// computer's history of each machine, the US-only filter, and the template setting.
#include "VellumbrightCore/Vast/VastOffers.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Platform/Text.hpp"
#include "Platform/Url.hpp"
#include "Platform/UserDefaults.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Vast/NativeVast.hpp"

namespace vb {

namespace {

using nlohmann::json;

constexpr std::array<const char*, 6> kGPUs = {"RTX PRO 5000", "RTX PRO 5000 S", "RTX PRO 5000 WS",
                                              "RTX PRO 6000", "RTX PRO 6000 S", "RTX PRO 6000 WS"};
constexpr double kLeastDisk = 200;
constexpr const char* kLinkMessage = "Use a Vast template sharing link or hash.";
constexpr const char* kNumericMessage = "Use a template hash, not a numeric template ID.";

bool acceptedGPU(const std::string& name) {
  return std::find(kGPUs.begin(), kGPUs.end(), std::string_view(name)) != kGPUs.end();
}

// The offer's contract id: "ask_contract_id" when present, else "id"; a JSON number with a whole
// value of at least 1 (a number given as text does not count).
std::optional<std::int64_t> offerID(const json& item) {
  const json* value = fields::member(item, "ask_contract_id");
  if (!value) value = fields::member(item, "id");
  if (!value || !value->is_number()) return std::nullopt;
  return NativeVast::identifier(value);
}

std::optional<double> thousandths(const json& item, const char* key) {
  auto value = NativeVast::number(fields::member(item, key));
  if (!value) return std::nullopt;
  return *value / 1000;
}

std::optional<VastOffer> offerOf(const json& item, const std::vector<VastRental>& journal, double now) {
  const std::optional<std::int64_t> id = offerID(item);
  const std::optional<double> hourly = NativeVast::number(fields::member(item, "dph_total"));
  const std::optional<double> disk = NativeVast::number(fields::member(item, "disk_space"));
  const std::optional<std::string> gpu = fields::text(item, "gpu_name");
  if (!id || !hourly || !disk || *disk < kLeastDisk || !gpu || !acceptedGPU(*gpu)) return std::nullopt;

  VastOffer offer;
  offer.id = *id;
  offer.gpu = *gpu;
  offer.hourly = *hourly;
  offer.location = fields::text(item, "geolocation").value_or("Unknown");
  offer.quotedAt = now;
  offer.machineID = NativeVast::identifier(fields::member(item, "machine_id"));
  offer.hostID = NativeVast::identifier(fields::member(item, "host_id"));
  // "reliability2" is Vast's newer score; the older one counts only when the newer is absent.
  std::optional<double> reliability = NativeVast::number(fields::member(item, "reliability2"));
  if (!reliability) reliability = NativeVast::number(fields::member(item, "reliability"));
  if (reliability && *reliability <= 1) offer.reliability = reliability;
  offer.gpuRamGB = thousandths(item, "gpu_ram");
  offer.cpuRamGB = thousandths(item, "cpu_ram");
  offer.cpuCores = NativeVast::number(fields::member(item, "cpu_cores_effective"));
  offer.downloadMbps = NativeVast::number(fields::member(item, "inet_down"));
  offer.uploadMbps = NativeVast::number(fields::member(item, "inet_up"));
  if (auto verification = fields::text(item, "verification")) {
    offer.verification = std::move(verification);
  } else if (fields::isTrue(item, "verified")) {
    offer.verification = "verified";
  }
  offer.history = VastMachineHistory::summarize(offer.machineID, journal);
  return offer;
}

// The last non-empty comma-separated piece of the location, spaces and tabs trimmed, is "US".
bool inUS(const std::string& location) {
  std::string last;
  std::size_t start = 0;
  while (start <= location.size()) {
    std::size_t comma = location.find(',', start);
    if (comma == std::string::npos) comma = location.size();
    if (comma > start) last = location.substr(start, comma - start);
    start = comma + 1;
  }
  return platform::Text::trimmed(last, [](char32_t c) { return c == U' ' || c == U'\t'; }) == "US";
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent escapes decoded; a malformed escape stays as written.
std::string percentDecoded(std::string_view text) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      decoded += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

// The value of the first query item named "template_hash_id", "template_hash" or
// "template_id"; empty when there is none or it has no value.
std::string templateItem(const std::optional<std::string>& query) {
  if (!query) return {};
  std::size_t start = 0;
  while (start <= query->size()) {
    std::size_t end = query->find('&', start);
    if (end == std::string::npos) end = query->size();
    const std::string_view item(query->data() + start, end - start);
    const std::size_t equals = item.find('=');
    const std::string name = percentDecoded(item.substr(0, equals));
    if (name == "template_hash_id" || name == "template_hash" || name == "template_id")
      return equals == std::string_view::npos ? std::string() : percentDecoded(item.substr(equals + 1));
    start = end + 1;
  }
  return {};
}

bool isTemplateHash(const std::string& candidate) {
  if (candidate.empty() || candidate.size() > 100) return false;
  bool digitsOnly = true;
  for (char c : candidate) {
    const bool digit = c >= '0' && c <= '9';
    if (!digit && !(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && c != '-') return false;
    digitsOnly = digitsOnly && digit;
  }
  return !digitsOnly;
}

}  // namespace

VastMachineHistory VastMachineHistory::summarize(std::optional<std::int64_t> machineID,
                                                 const std::vector<VastRental>& rentals) {
  VastMachineHistory history;
  if (!machineID || *machineID < 1) return history;
  std::vector<const VastRental*> successes;
  for (const VastRental& rental : rentals) {
    if (rental.machineID != machineID) continue;
    ++history.attempts;
    if (rental.createdAt && rental.readyAt && rental.readyWithinIdleDeadline == true &&
        *rental.readyAt >= *rental.createdAt)
      successes.push_back(&rental);
  }
  history.successes = static_cast<std::int64_t>(successes.size());
  std::stable_sort(successes.begin(), successes.end(),
                   [](const VastRental* a, const VastRental* b) { return *a->readyAt > *b->readyAt; });
  if (!successes.empty()) history.readyMinutes = (*successes.front()->readyAt - *successes.front()->createdAt) / 60;
  return history;
}

Document NativeVast::offerQuery(bool usOnly) {
  json gpus = json::array();
  for (const char* name : kGPUs) gpus.push_back(name);
  json query = {
      {"gpu_name", {{"in", gpus}}},
      {"num_gpus", {{"eq", 1}}},
      {"disk_space", {{"gte", 200}}},
      {"verified", {{"eq", true}}},
      {"rentable", {{"eq", true}}},
      {"rented", {{"eq", false}}},
      {"type", "ondemand"},
      {"allocated_storage", 200},
      {"order", json::array({json::array({"dph_total", "asc"})})},
      {"limit", 100},
  };
  if (usOnly) query["geolocation"] = {{"eq", "US"}};
  return query;
}

std::vector<VastOffer> NativeVast::offers(const Document& query) {
  auto turn = enter();
  const Document reply = api("bundles/", "POST", query, "v0");
  const json* list = fields::member(reply, "offers");
  if (!fields::isEntryList(list)) throw NativeFailure("Vast returned no valid offer list.");
  // Read after the reply, so the history reflects the journal as it stands now.
  const std::vector<VastRental> journal = rentals();
  const double now = environment_.now();
  std::vector<VastOffer> found;
  for (const json& item : *list)
    if (auto offer = offerOf(item, journal, now)) found.push_back(std::move(*offer));
  return found;
}

std::vector<VastOffer> NativeVast::search(bool usOnly) {
  std::vector<VastOffer> found = offers(offerQuery(usOnly));
  if (usOnly) std::erase_if(found, [](const VastOffer& offer) { return !inUS(offer.location); });
  return found;
}

std::vector<std::string> NativeVast::consoleHosts() {
  platform::UserDefaults& defaults = platform::UserDefaults::standard();
  const auto setting = [&](const char* key, const char* fallback) {
    auto value = defaults.string(key);
    return value && !platform::Text::trimmed(*value).empty() ? *value : std::string(fallback);
  };
  return {setting(cloudHostKey, "cloud.vast.ai"), setting(consoleHostKey, "console.vast.ai")};
}

std::string NativeVast::templateHash(const std::string& setting) { return templateHash(setting, consoleHosts()); }

std::string NativeVast::templateHash(const std::string& setting, const std::vector<std::string>& hosts) {
  const std::string text = platform::Text::trimmed(setting);
  std::string candidate = text;
  if (text.find("://") != std::string::npos) {
    const auto link = platform::Url::parse(text, platform::Url::Schemes::any);
    if (!link || !link->host()) throw NativeFailure(kLinkMessage);
    if (std::find(hosts.begin(), hosts.end(), *link->host()) == hosts.end()) throw NativeFailure(kLinkMessage);
    candidate = templateItem(link->query());
  }
  if (!isTemplateHash(candidate)) throw NativeFailure(kNumericMessage);
  return candidate;
}

void to_json(nlohmann::json& json, const VastMachineHistory& history) {
  json = nlohmann::json{{"attempts", history.attempts}, {"successes", history.successes}};
  fields::put(json, "readyMinutes", history.readyMinutes);
}

void from_json(const nlohmann::json& json, VastMachineHistory& history) {
  const fields::Record record(json, "machine history");
  history = VastMachineHistory{record.integer("attempts"), record.integer("successes"),
                               record.optionalNumber("readyMinutes")};
}

void to_json(nlohmann::json& json, const VastOffer& offer) {
  json = nlohmann::json{{"id", offer.id},
                        {"gpu", offer.gpu},
                        {"hourly", offer.hourly},
                        {"location", offer.location},
                        {"quotedAt", offer.quotedAt - VastRental::referenceDateOffset}};
  fields::put(json, "machineID", offer.machineID);
  fields::put(json, "hostID", offer.hostID);
  fields::put(json, "reliability", offer.reliability);
  fields::put(json, "gpuRamGB", offer.gpuRamGB);
  fields::put(json, "cpuRamGB", offer.cpuRamGB);
  fields::put(json, "cpuCores", offer.cpuCores);
  fields::put(json, "downloadMbps", offer.downloadMbps);
  fields::put(json, "uploadMbps", offer.uploadMbps);
  fields::put(json, "verification", offer.verification);
  if (offer.history) json["history"] = *offer.history;
}

void from_json(const nlohmann::json& json, VastOffer& offer) {
  const fields::Record record(json, "offer record");
  VastOffer read;
  read.id = record.integer("id");
  read.gpu = record.text("gpu");
  read.hourly = record.number("hourly");
  read.location = record.text("location");
  read.quotedAt = record.number("quotedAt") + VastRental::referenceDateOffset;
  read.machineID = record.optionalInteger("machineID");
  read.hostID = record.optionalInteger("hostID");
  read.reliability = record.optionalNumber("reliability");
  read.gpuRamGB = record.optionalNumber("gpuRamGB");
  read.cpuRamGB = record.optionalNumber("cpuRamGB");
  read.cpuCores = record.optionalNumber("cpuCores");
  read.downloadMbps = record.optionalNumber("downloadMbps");
  read.uploadMbps = record.optionalNumber("uploadMbps");
  read.verification = record.optionalText("verification");
  if (const nlohmann::json* history = record.optional("history")) read.history = history->get<VastMachineHistory>();
  offer = std::move(read);
}

}  // namespace vb
