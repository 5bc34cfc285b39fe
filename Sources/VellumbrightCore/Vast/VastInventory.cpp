// The account's instances as Vast lists them, page by page, and the two lenient readers of
// numbers in Vast replies.
#include "VellumbrightCore/Vast/VastInventory.hpp"

#include <charconv>
#include <cmath>
#include <map>
#include <set>
#include <string_view>

#include <nlohmann/json.hpp>

#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Vast/NativeVast.hpp"

namespace vb {

namespace {

constexpr int kPageSize = 25;
constexpr double kPagePause = 1.1;
constexpr std::size_t kMostPageTokens = 999;

// What the pattern "^[a-zA-Z0-9][a-zA-Z0-9.-]*$" accepts over the whole text: a host can never
// start with "-" and so can never be read as an option of a program it is handed to.
bool isHostName(std::string_view host) {
  const auto alphanumeric = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (host.empty() || !alphanumeric(host.front())) return false;
  for (char c : host)
    if (!alphanumeric(c) && c != '.' && c != '-') return false;
  return true;
}

// A port whose plain text (a number's decimal text or the text itself) is wholly a decimal
// integer with an optional sign, from 1 to 65535.
std::optional<int> portOf(const nlohmann::json* value) {
  if (!value) return std::nullopt;
  std::string text;
  if (value->is_string()) {
    text = value->get<std::string>();
  } else if (value->is_number()) {
    text = value->dump();
  } else {
    return std::nullopt;
  }
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+') return std::nullopt;
  long long port = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (port < 1 || port > 65535) return std::nullopt;
  return static_cast<int>(port);
}

void add(std::vector<VastEndpoint>& endpoints, const nlohmann::json* host, const nlohmann::json* port) {
  if (!host || !host->is_string() || !isHostName(host->get_ref<const std::string&>())) return;
  const std::optional<int> number = portOf(port);
  if (!number) return;
  VastEndpoint endpoint{host->get<std::string>(), *number};
  for (const VastEndpoint& known : endpoints)
    if (known == endpoint) return;
  endpoints.push_back(std::move(endpoint));
}

// A JSON number with a whole value above 0 and below 2^63; a number given as text is refused.
std::optional<std::int64_t> wholeID(const nlohmann::json* value) {
  if (!value || !value->is_number()) return std::nullopt;
  return NativeVast::identifier(value);
}

VastInstance instanceOf(const nlohmann::json& item) {
  const std::optional<std::int64_t> id = wholeID(fields::member(item, "id"));
  if (!id) throw NativeFailure("Vast returned an invalid instance ID.");
  VastInstance instance;
  instance.id = *id;
  instance.label = fields::text(item, "label").value_or("Instance " + std::to_string(*id));
  instance.gpu = fields::text(item, "gpu_name").value_or("GPU");
  instance.status = fields::text(item, "actual_status").value_or("unknown");
  instance.hourly = NativeVast::number(fields::member(item, "dph_total"));
  instance.endpoints = NativeVast::endpoints(item);
  instance.machineID = NativeVast::identifier(fields::member(item, "machine_id"));
  return instance;
}

}  // namespace

std::optional<double> NativeVast::number(const Document* value) {
  if (!value) return std::nullopt;
  double result = 0;
  if (value->is_number()) {
    result = value->get<double>();
  } else if (value->is_string()) {
    std::string_view text = value->get_ref<const std::string&>();
    // One optional "+" as the C library reads it; no blank, no trailing character.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return std::nullopt;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), result);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(result) || result < 0) return std::nullopt;
  return result;
}

std::optional<std::int64_t> NativeVast::identifier(const Document* value) {
  if (value && value->is_number_integer()) {
    // Integers are taken as they are, unsigned ones included, so no digit is lost to rounding.
    if (value->is_number_unsigned()) {
      const auto whole = value->get<std::uint64_t>();
      if (whole == 0 || whole > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
      return static_cast<std::int64_t>(whole);
    }
    const auto whole = value->get<std::int64_t>();
    if (whole <= 0) return std::nullopt;
    return whole;
  }
  const std::optional<double> read = number(value);
  if (!read || *read <= 0 || *read >= 9223372036854775808.0 || std::round(*read) != *read) return std::nullopt;
  return static_cast<std::int64_t>(*read);
}

std::vector<VastEndpoint> NativeVast::endpoints(const Document& item) {
  std::vector<VastEndpoint> found;
  const nlohmann::json* address = fields::member(item, "public_ipaddr");
  if (const nlohmann::json* ports = fields::member(item, "ports"); ports && ports->is_object()) {
    const nlohmann::json* ssh = fields::member(*ports, "22/tcp");
    if (fields::isEntryList(ssh))
      for (const nlohmann::json& entry : *ssh) add(found, address, fields::member(entry, "HostPort"));
  }
  add(found, address, fields::member(item, "machine_dir_ssh_port"));
  add(found, fields::member(item, "ssh_host"), fields::member(item, "ssh_port"));
  return found;
}

std::vector<VastInstance> NativeVast::instances(std::stop_token stop) {
  auto turn = enter();
  std::map<std::int64_t, VastInstance> byID;
  std::set<std::string> seenTokens;
  std::optional<std::string> token;
  for (;;) {
    std::string route = "instances/?limit=" + std::to_string(kPageSize);
    if (token) route += "&after_token=" + platform::Http::encodeQueryValue(*token);
    const Document reply = api(route, "GET", std::nullopt, "v1");

    const nlohmann::json* list = fields::member(reply, "instances");
    if (!fields::isEntryList(list)) throw NativeFailure("Vast returned an invalid instance list.");
    for (const nlohmann::json& item : *list) {
      VastInstance instance = instanceOf(item);
      const std::int64_t id = instance.id;
      byID.insert_or_assign(id, std::move(instance));
    }

    const nlohmann::json* next = fields::member(reply, "next_token");
    if (next && !next->is_null() && !next->is_string()) throw NativeFailure("Invalid Vast pagination token.");
    if (!next || next->is_null() || next->get_ref<const std::string&>().empty()) break;
    token = next->get<std::string>();
    if (!seenTokens.insert(*token).second || seenTokens.size() > kMostPageTokens)
      throw NativeFailure("Vast repeated its pagination token.");
    released([&] { environment_.wait(kPagePause, stop); });
  }
  std::vector<VastInstance> all;
  all.reserve(byID.size());
  for (auto& [id, instance] : byID) all.push_back(std::move(instance));
  return all;
}

void to_json(nlohmann::json& json, const VastEndpoint& endpoint) {
  json = nlohmann::json{{"host", endpoint.host}, {"port", endpoint.port}};
}

void from_json(const nlohmann::json& json, VastEndpoint& endpoint) {
  const fields::Record record(json, "server address");
  endpoint = VastEndpoint{record.text("host"), record.integer<int>("port")};
}

void to_json(nlohmann::json& json, const VastInstance& instance) {
  json = nlohmann::json{{"id", instance.id},
                        {"label", instance.label},
                        {"gpu", instance.gpu},
                        {"status", instance.status},
                        {"endpoints", instance.endpoints}};
  fields::put(json, "hourly", instance.hourly);
  fields::put(json, "machineID", instance.machineID);
}

void from_json(const nlohmann::json& json, VastInstance& instance) {
  const fields::Record record(json, "server record");
  VastInstance read;
  read.id = record.integer("id");
  read.label = record.text("label");
  read.gpu = record.text("gpu");
  read.status = record.text("status");
  read.hourly = record.optionalNumber("hourly");
  for (const nlohmann::json& endpoint : record.list("endpoints")) read.endpoints.push_back(endpoint.get<VastEndpoint>());
  read.machineID = record.optionalInteger("machineID");
  instance = std::move(read);
}

}  // namespace vb
