#include "VellumbrightCore/Billing/NativeBillingSummary.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <functional>

#include <fmt/format.h>

namespace vb {

namespace {

// Rows in order of first appearance, then by amount, largest first (equal amounts keep that order).
std::vector<NativeBillingSummary::Row> rows(const std::vector<NativeBillingEntry>& entries,
                                            const std::function<std::string(const NativeBillingEntry&)>& key) {
  std::vector<NativeBillingSummary::Row> list;
  std::map<std::string, std::size_t> index;
  for (const auto& entry : entries) {
    std::string name = key(entry);
    auto [found, added] = index.emplace(name, list.size());
    if (added) list.push_back({name, 0});
    list[found->second].usd += entry.costUSD();
  }
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.usd > b.usd; });
  return list;
}

std::string monthKey(double at) {
  std::time_t seconds = static_cast<std::time_t>(std::floor(at));
  std::tm local{};
  localtime_r(&seconds, &local);
  return fmt::format("{:04d}-{:02d}", local.tm_year + 1900, local.tm_mon + 1);
}

std::string timestamp(double at) {
  std::time_t seconds = static_cast<std::time_t>(std::floor(at));
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec);
}

std::string quoted(const std::string& field) {
  if (field.find_first_of(",\"\n") == std::string::npos) return field;
  std::string text = "\"";
  for (char c : field) {
    if (c == '"') text += '"';
    text += c;
  }
  return text + '"';
}

}  // namespace

std::map<std::string, std::string> NativeBillingSummary::results(const std::vector<NativeBillingEntry>& entries) {
  std::map<std::string, std::vector<const NativeBillingEntry*>> groups;
  for (const auto& entry : entries) {
    if (!entry.takeID) continue;
    if (entry.instanceID && entry.step != NativeCostStep::video) continue;
    groups[entry.chapterID.value_or("") + "|" + *entry.takeID + "|" + rawValue(entry.step)].push_back(&entry);
  }
  std::map<std::string, std::string> result;
  for (auto& [key, group] : groups) {
    std::stable_sort(group.begin(), group.end(), [](const auto* a, const auto* b) { return a->at < b->at; });
    for (std::size_t i = 0; i < group.size(); ++i) result[group[i]->id] = i + 1 < group.size() ? "retried" : "kept";
  }
  for (const auto& entry : entries)
    if (!result.count(entry.id)) result[entry.id] = entry.takeID ? "kept" : "chapter";
  return result;
}

NativeBillingSummary::NativeBillingSummary(const std::vector<NativeBillingEntry>& entries) {
  for (const auto& entry : entries) totalUSD += entry.costUSD();
  for (const auto& entry : entries)
    if (entry.reconciled) reconciledUSD += entry.costUSD();
  estimatedOnlyUSD = totalUSD - reconciledUSD;
  byStep = rows(entries, [](const auto& entry) { return title(entry.step); });
  byProvider = rows(entries, [](const auto& entry) { return entry.provider; });
  tzset();  // the month follows the time zone in force now, not the one of the first call
  byMonth = rows(entries, [](const auto& entry) { return monthKey(entry.at); });
  std::stable_sort(byMonth.begin(), byMonth.end(), [](const auto& a, const auto& b) { return a.name > b.name; });
  auto result = results(entries);
  for (const auto& entry : entries) {
    const auto& outcome = result[entry.id];
    if (outcome == "retried") retriesUSD += entry.costUSD();
    if (entry.step == NativeCostStep::video && outcome == "kept" && entry.filmSeconds) filmSeconds += *entry.filmSeconds;
  }
}

std::optional<double> NativeBillingSummary::perFinishedMinute() const {
  if (!(filmSeconds >= minimumFilmSeconds)) return std::nullopt;
  return totalUSD / filmSeconds * 60;
}

double NativeBillingSummary::retryShare() const { return totalUSD > 0 ? retriesUSD / totalUSD : 0; }

std::string billingCSV(const std::vector<NativeBillingEntry>& entries) {
  auto result = NativeBillingSummary::results(entries);
  std::string text =
      "Timestamp,Session,Book,Chapter,Take,Step,Location,Provider,Model,Units,Unit,Unit price (USD),"
      "Estimated (USD),Actual (USD),Reconciled,Result,Input\n";
  for (const auto& entry : entries) {
    // {fmt} ignores the process locale unless asked, so a German desktop still gets full stops.
    const std::string fields[] = {
        timestamp(entry.at),
        entry.session,
        entry.bookTitle.value_or(""),
        entry.chapterTitle.value_or(""),
        entry.takeNumber ? fmt::format("Take {}", *entry.takeNumber) : std::string(),
        title(entry.step),
        title(entry.location),
        entry.provider,
        entry.model,
        fmt::format("{:.3f}", entry.units),
        entry.unit,
        fmt::format("{:.8f}", entry.unitPrice),
        fmt::format("{:.4f}", entry.estimatedUSD),
        entry.actualUSD ? fmt::format("{:.4f}", *entry.actualUSD) : std::string(),
        entry.reconciled ? "yes" : "no",
        result[entry.id],
        entry.input.value_or(""),
    };
    bool first = true;
    for (const auto& field : fields) {
      if (!first) text += ',';
      text += quoted(field);
      first = false;
    }
    text += '\n';
  }
  return text;
}

}  // namespace vb
