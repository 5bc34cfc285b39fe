#pragma once
// Each book's costing record: spending caps, the keep-local switch and the cloud approvals the
// user gave; what a book, a chapter and a run have spent; and the rule that turns spending and
// caps into a warning or a stop.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "VellumbrightCore/Billing/NativeCostRecords.hpp"

namespace vb {

class NativeEngine;

// A book's caps in US dollars; an absent cap does not limit.
struct NativeBudget {
  std::optional<double> book;
  std::map<std::string, double> chapters;  // chapter id -> cap
  std::optional<double> run;
  // The book's content stays on this computer: cloud steps are stopped, never substituted.
  bool keepLocal = false;

  bool operator==(const NativeBudget&) const = default;
};

struct NativeCloudApproval {
  NativeCostStep step = NativeCostStep::writing;
  std::string provider;  // as the caller named it; compared exactly
  double approvedAt = 0;  // seconds since 1970
  bool remember = false;  // holds beyond the program run that made it
  std::string session;    // the program run that made it

  // "writing|OpenAI"
  std::string id() const;
  // Remembered, or made in this program run.
  bool active() const;
  bool operator==(const NativeCloudApproval&) const = default;
};

struct NativeBookCosting {
  NativeBudget budget;
  std::vector<NativeCloudApproval> approvals;  // oldest first

  // An active approval for exactly this step and provider text exists.
  bool approved(NativeCostStep step, const std::string& provider) const;
  bool operator==(const NativeBookCosting&) const = default;
};

struct NativeBudgetState {
  enum class Kind { ok, warning, exceeded };
  Kind kind = Kind::ok;
  std::string message;  // empty for ok

  bool operator==(const NativeBudgetState&) const = default;
};

// US dollars spent so far.
struct NativeSpending {
  double book = 0;
  double chapter = 0;
  double run = 0;

  bool operator==(const NativeSpending&) const = default;
};

struct NativeBudgetCheck {
  // Any exceeded scope (run, chapter, book in that order) before any warning from 80 %; caps of
  // 0 never count.
  static NativeBudgetState state(const NativeBudget& budget, double bookSpent,
                                 const std::optional<std::string>& chapterID, double chapterSpent, double runSpent);
};

// Instants are seconds since 1970. Reading fails with "Can't read the <record>: ..." on a missing
// required key or a wrong type.
void to_json(nlohmann::json& json, const NativeBudget& budget);
void from_json(const nlohmann::json& json, NativeBudget& budget);
void to_json(nlohmann::json& json, const NativeCloudApproval& approval);
void from_json(const nlohmann::json& json, NativeCloudApproval& approval);
void to_json(nlohmann::json& json, const NativeBookCosting& costing);
void from_json(const nlohmann::json& json, NativeBookCosting& costing);

// The book's record; the empty one when none was saved. Fails with "This book’s cost settings
// could not be read. ..." when the stored record does not decode, so no cap or keep-local
// switch is silently dropped.
NativeBookCosting bookCosting(NativeEngine& engine, const std::string& bookID);
// Replaces the record. Fails with "Enter caps from $0 to $1,000,000." and writes nothing when a
// cap is out of range.
void saveBookCosting(NativeEngine& engine, const std::string& bookID, const NativeBookCosting& costing);
// Replaces any approval of the same step and provider with one made now in this session.
void approveCloud(NativeEngine& engine, const std::string& bookID, NativeCostStep step, const std::string& provider,
                  bool remember);
// What the book (or the chapter, or the whole ledger when neither is given), the chapter and the
// run have spent. Fails with "The billing ledger could not be read, ..." rather than report 0.
NativeSpending spending(NativeEngine& engine, const std::optional<std::string>& bookID,
                        const std::optional<std::string>& chapterID, const std::optional<std::string>& runID);

}  // namespace vb
