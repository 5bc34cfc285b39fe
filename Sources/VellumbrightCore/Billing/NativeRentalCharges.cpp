/*
 * Reads what Vast charged for rented instances and books the part of a rental that its render
 * entries do not cover. The rows collected by charges are passed to reconcileVast, which compares
 * them with the ledger and writes one entry per rental under a fixed id, replacing that of an
 * earlier pass, so it can be repeated as a rental goes on. Render jobs should be billed first,
 * because their time counts as idle until their entries are in the ledger.
 */
#include "VellumbrightCore/Billing/NativeRentalCharges.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "VellumbrightCore/Billing/NativeBillingLedger.hpp"
#include "VellumbrightCore/Billing/NativeMeter.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Library/NativeSQLiteStore.hpp"
#include "VellumbrightCore/Vast/NativeVast.hpp"
#include "VellumbrightCore/Vast/VastRental.hpp"

namespace vb {

namespace {

using nlohmann::json;

constexpr const char* kLedger = "native_billing";
constexpr const char* kInstanceUnit = "instance seconds";
// Has to match the unit that serverEntry in the render billing writes, or render costs would no
// longer be subtracted here.
constexpr const char* kRenderUnit = "GPU seconds";

// Everything but letters, digits and ! $ ' ( ) * - . / ; ? _ ~ @ is percent-encoded: the
// characters a URL query allows, less the ones that would split or change the query.
std::string encodeQuery(const std::string& text) {
  static const std::string kept = "!$'()*-./;?_~@";
  static const char* digits = "0123456789ABCDEF";
  std::string encoded;
  // Bytes are read as unsigned, so those above 127 index the digit table correctly: é in UTF-8
  // becomes %C3%A9.
  for (unsigned char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       kept.find(static_cast<char>(c)) != std::string::npos;
    if (plain) {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += digits[c >> 4];
      encoded += digits[c & 15];
    }
  }
  return encoded;
}

// One row that is not an object rejects the whole list, and readPage then tries its other key. The
// pointer refers into `page` and is valid as long as that is.
const json* listOfObjects(const json& page, const char* key) {
  auto found = page.find(key);
  if (found == page.end() || !found->is_array()) return nullptr;
  for (const json& row : *found)
    if (!row.is_object()) return nullptr;
  return &*found;
}

// "instance-" followed by a decimal integer, an optional sign and at least one digit.
std::optional<std::int64_t> instanceOf(const json& row) {
  static const std::string prefix = "instance-";
  const std::optional<std::string> source = fields::text(row, "source");
  if (!source || source->compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  const std::string rest = source->substr(prefix.size());
  // Index of the first digit: 1 after a sign, otherwise 0. If it equals the length no digit
  // follows, as in "instance-" or "instance-+".
  std::size_t digits = rest.empty() || (rest[0] != '+' && rest[0] != '-') ? 0 : 1;
  if (digits == rest.size()) return std::nullopt;
  for (std::size_t i = digits; i < rest.size(); ++i)
    if (rest[i] < '0' || rest[i] > '9') return std::nullopt;
  // strtoll reports overflow through errno and does not clear it on success, so an old ERANGE
  // would reject a good number.
  errno = 0;
  const long long value = std::strtoll(rest.c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

double secondsOr0(const json& row, const char* key) {
  auto found = row.find(key);
  return found != row.end() && found->is_number() ? found->get<double>() : 0;
}

// An empty "results" array counts as found, and "charges" is then not looked at. Rows without an
// instance or a numeric amount are skipped; missing times become 0.
void readPage(const json& page, std::vector<VastCharge>& charges) {
  const json* rows = listOfObjects(page, "results");
  if (!rows) rows = listOfObjects(page, "charges");
  if (!rows) return;
  for (const json& row : *rows) {
    const std::optional<std::int64_t> instance = instanceOf(row);
    auto amount = row.find("amount");
    if (!instance || amount == row.end() || !amount->is_number()) continue;
    charges.push_back({*instance, secondsOr0(row, "start"), secondsOr0(row, "end"), amount->get<double>()});
  }
}

std::optional<std::string> pageToken(const json& page) {
  if (auto next = fields::text(page, "next_token")) return next;
  return fields::text(page, "after_token");
}

std::int64_t wholeSeconds(double instant) {
  const double cut = std::trunc(instant);
  // Converting a double outside the integer's range is undefined, so the check comes before the
  // cast. NaN fails both comparisons and also gives 0.
  if (!(cut > -9.2e18 && cut < 9.2e18)) return 0;
  return static_cast<std::int64_t>(cut);
}

}  // namespace

std::vector<VastCharge> charges(NativeVast& vast, double from, double to) {
  const json filter = {{"day", {{"gte", wholeSeconds(from)}, {"lte", wholeSeconds(to)}}}};
  // The filter is JSON, whose quotes, braces and colons have to be encoded to stay one query
  // value.
  const std::string first = "charges/?select_filters=" + encodeQuery(filter.dump()) + "&limit=500";
  std::vector<VastCharge> found;
  std::set<std::string> asked;
  std::string path = first;
  for (;;) {
    const json page = vast.api(path, "GET", std::nullopt, "v0");
    readPage(page, found);
    const std::optional<std::string> token = pageToken(page);
    // A token handed out again would only lead back to a page already read.
    if (!token || !asked.insert(*token).second) break;
    // Built from `first`, not from the last path, so a request carries a single after_token.
    path = first + "&after_token=" + encodeQuery(*token);
  }
  return found;
}

std::int64_t reconcileVast(NativeEngine& engine, const std::vector<VastRental>& rentals,
                           const std::map<std::int64_t, double>& hourly, const std::vector<VastCharge>& charges) {
  auto lock = engine.serialise();
  const std::vector<NativeBillingEntry> ledger = billingEntries(engine, NativeBillingFilter{});
  std::vector<const NativeBillingEntry*> renders;
  std::vector<const NativeBillingEntry*> others;
  for (const NativeBillingEntry& entry : ledger) {
    // The lists hold pointers into `ledger`, which is constant and outlives them. `others` takes
    // in every entry except those of this unit, so a rental's session is not derived from an
    // earlier idle entry.
    if (entry.instanceID && entry.unit == kRenderUnit) renders.push_back(&entry);
    if (entry.unit != kInstanceUnit) others.push_back(&entry);
  }
  // The ledger comes oldest first already; equal instants keep the ledger's order.
  std::stable_sort(others.begin(), others.end(),
                   [](const NativeBillingEntry* a, const NativeBillingEntry* b) { return a->at < b->at; });

  std::int64_t count = 0;
  for (const VastRental& rental : rentals) {
    if (!rental.instanceID || !rental.createdAt) continue;
    const std::int64_t instance = *rental.instanceID;
    // The rental's own price comes first, then the table; with neither, the rate stays 0 and so
    // does the estimate.
    double rate = 0;
    if (rental.hourly) {
      rate = *rental.hourly;
    } else if (auto price = hourly.find(instance); price != hourly.end()) {
      rate = price->second;
    }
    // A rental still running is measured up to now, so its entry grows from pass to pass.
    const double end = rental.destroyedAt ? *rental.destroyedAt : engine.now();
    const double seconds = std::max(0.0, end - *rental.createdAt);

    double rendered = 0;
    const NativeBillingEntry* latestRender = nullptr;
    for (const NativeBillingEntry* entry : renders) {
      if (entry->instanceID != instance) continue;
      rendered += entry->estimatedUSD;
      if (!latestRender || entry->at > latestRender->at) latestRender = entry;
    }
    double charged = 0;
    bool hasCharges = false;
    for (const VastCharge& charge : charges) {
      if (charge.instanceID != instance) continue;
      charged += charge.amount;
      hasCharges = true;
    }

    std::string session;
    if (latestRender) {
      session = latestRender->session;
    } else {
      const NativeBillingEntry* before = nullptr;
      // `others` is in time order, so the last match is the newest entry made before the rental
      // ended. If all are later the oldest one lends its session, and an empty list leaves the
      // current session.
      for (const NativeBillingEntry* entry : others)
        if (entry->at <= end) before = entry;
      if (before) session = before->session;
      else if (!others.empty()) session = others.front()->session;
      else session = NativeMeter::sessionID();
    }

    const std::string id = "vast-instance-" + std::to_string(instance);
    // The amount is the rental's cost less its renders: 7200 seconds at 0.50 per hour cost 1.00,
    // and with 0.30 rendered 0.70 remains. The quantity stays the full 7200 seconds.
    NativeBillingEntry entry(id, end, session, NativeCostStep::video, NativeDataLocation::cloud,
                             NativeDataLocations::providerName("vast"), "instance " + std::to_string(instance), seconds,
                             kInstanceUnit, rate / 3600, std::max(0.0, rate * seconds / 3600 - rendered));
    if (hasCharges) {
      // With 1.10 charged and 0.30 rendered, 0.80 is booked here. The renders keep their
      // estimates, so together the entries match the bill; the floor of 0 applies when the renders
      // were estimated above it.
      entry.actualUSD = std::max(0.0, charged - rendered);
      entry.reconciled = true;
      ++count;
    }
    entry.instanceID = instance;
    entry.detail = "Setup, idle and storage time not spent rendering";

    NativeSQLiteStore* store = engine.store();
    if (!store) throw NativeFailure("Open the SQLite library first.");
    // One transaction per rental, so a failed insert keeps the entry it would have replaced.
    store->transaction([&] {
      engine.command({{"delete", kLedger}, {"deletes", json::array({{{"q", {{"_id", id}}}, {"limit", 1}}})}});
      engine.command({{"insert", kLedger}, {"documents", json::array({ledgerDocument(entry)})}});
      // Leaves just the lambda, so the new entry stands while the renders remain unreconciled
      // until charges arrive.
      if (!hasCharges) return;
      for (const NativeBillingEntry* render : renders) {
        if (render->instanceID != instance || render->reconciled) continue;
        engine.command({{"update", kLedger},
                        {"updates", json::array({{{"q", {{"_id", render->id}}},
                                                  {"u", {{"$set", {{"reconciled", true}}}}}}})}});
      }
    });
  }
  // Counts the rentals that had charges, not the entries written.
  return count;
}

}  // namespace vb
