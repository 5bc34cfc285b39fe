#pragma once
// What a list of billing entries adds up to, which entries paid for redone work, and the CSV
// export of the entries. Pure functions of the list.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "VellumbrightCore/Billing/NativeCostRecords.hpp"

namespace vb {

struct NativeBillingSummary {
  struct Row {
    std::string name;
    double usd = 0;
    bool operator==(const Row&) const = default;
  };

  // Seconds of finished film needed before a cost per minute is given.
  static constexpr double minimumFilmSeconds = 60;

  double totalUSD = 0;
  double reconciledUSD = 0;
  double estimatedOnlyUSD = 0;
  std::vector<Row> byStep;      // by step title, largest first
  std::vector<Row> byProvider;  // by provider text, largest first
  std::vector<Row> byMonth;     // "yyyy-MM" in the local time zone, latest month first
  double retriesUSD = 0;
  double filmSeconds = 0;  // of the kept video entries

  NativeBillingSummary() = default;
  explicit NativeBillingSummary(const std::vector<NativeBillingEntry>& entries);

  std::optional<double> perFinishedMinute() const;
  double retryShare() const;

  // Entry id to "retried" (a later attempt at the same chapter, take and step exists), "kept"
  // (the last attempt, or any other entry with a take) or "chapter" (no take).
  static std::map<std::string, std::string> results(const std::vector<NativeBillingEntry>& entries);

  bool operator==(const NativeBillingSummary&) const = default;
};

// The CSV export: a header line, then one line per entry in list order, LF-terminated. Numbers
// are written the same way whatever the user's locale.
std::string billingCSV(const std::vector<NativeBillingEntry>& entries);

}  // namespace vb
