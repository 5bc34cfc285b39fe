/*
 * Keeps a book's costing record as JSON text inside one settings document and measures ledger
 * spending against its caps. bookCosting reads the record and saveBookCosting checks and replaces
 * it whole; approveCloud runs both under the engine's lock, so its edit starts from the stored
 * record. spending adds up ledger entries into the book, chapter and run sums that
 * NativeBudgetCheck::state compares with the caps. A read that fails throws instead of giving an
 * empty record or zero, since either would look like a book without limits.
 */
#include "VellumbrightCore/Billing/NativeBudgets.hpp"

#include <algorithm>
#include <cmath>
#include <exception>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "VellumbrightCore/Billing/NativeBillingLedger.hpp"
#include "VellumbrightCore/Billing/NativeMeter.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"

namespace vb {

namespace {

constexpr const char* kSettings = "native_settings";
constexpr const char* kCapRange = "Enter caps from $0 to $1,000,000.";
constexpr const char* kUnreadableCosting =
    "This book’s cost settings could not be read. Save them again in the book’s Data & Cost settings.";
constexpr const char* kUnreadableLedger =
    "The billing ledger could not be read, so this book’s spending caps can’t be checked.";
constexpr double kMaximumCap = 1'000'000;

// Reading and saving both build the id here, so they meet at the same document: book "b7" is kept
// under "costing:b7".
std::string costingID(const std::string& bookID) { return "costing:" + bookID; }

// Both ends are allowed: 0 and 1,000,000 pass, 1,000,000.01 fails. The finite test turns away NaN
// and the infinities, which JSON has no number for.
bool capInRange(double cap) { return std::isfinite(cap) && cap >= 0 && cap <= kMaximumCap; }

// "$1250.00": two decimals, no grouping, the same in every locale.
std::string dollars(double amount) { return fmt::format("${:.2f}", amount); }

}  // namespace

std::string NativeCloudApproval::id() const { return rawValue(step) + "|" + provider; }

// An approval that isn't remembered lapses when the session id changes; nothing has to remove it
// from the stored record.
bool NativeCloudApproval::active() const { return remember || session == NativeMeter::sessionID(); }

bool NativeBookCosting::approved(NativeCostStep step, const std::string& provider) const {
  return std::any_of(approvals.begin(), approvals.end(), [&](const NativeCloudApproval& approval) {
    // Lapsed approvals can still be in the list, so matching step and provider isn't enough
    // without active().
    return approval.step == step && approval.provider == provider && approval.active();
  });
}

void to_json(nlohmann::json& json, const NativeBudget& budget) {
  json = nlohmann::json::object();
  fields::put(json, "book", budget.book);
  // Written even when there are no chapter caps, because from_json requires the key.
  json["chapters"] = nlohmann::json::object();
  for (const auto& [chapter, cap] : budget.chapters) json["chapters"][chapter] = cap;
  fields::put(json, "run", budget.run);
  json["keepLocal"] = budget.keepLocal;
}

void from_json(const nlohmann::json& json, NativeBudget& budget) {
  const fields::Record record(json, "budget");
  // Filled apart from the target and moved over at the end, so a failure part way leaves the
  // caller's budget as it was. The other readers here work the same way.
  NativeBudget read;
  read.book = record.optionalNumber("book");
  const nlohmann::json& chapters = record.required("chapters");
  if (!chapters.is_object()) record.fail("\"chapters\" is not a JSON object.");
  // A cap that isn't a number fails the whole budget; skipping it would silently lift that
  // chapter's limit.
  for (const auto& [chapter, cap] : chapters.items()) read.chapters[chapter] = record.numberOf("chapters", cap);
  read.run = record.optionalNumber("run");
  read.keepLocal = record.flag("keepLocal");
  budget = std::move(read);
}

void to_json(nlohmann::json& json, const NativeCloudApproval& approval) {
  json = {{"step", approval.step},
          {"provider", approval.provider},
          {"approvedAt", approval.approvedAt},
          {"remember", approval.remember},
          {"session", approval.session}};
}

void from_json(const nlohmann::json& json, NativeCloudApproval& approval) {
  const fields::Record record(json, "approval");
  NativeCloudApproval read;
  // Goes through the step's own from_json, which throws on a name it doesn't know.
  read.step = record.required("step").get<NativeCostStep>();
  read.provider = record.text("provider");
  read.approvedAt = record.number("approvedAt");
  read.remember = record.flag("remember");
  read.session = record.text("session");
  approval = std::move(read);
}

void to_json(nlohmann::json& json, const NativeBookCosting& costing) {
  json = {{"budget", costing.budget}, {"approvals", costing.approvals}};
}

void from_json(const nlohmann::json& json, NativeBookCosting& costing) {
  const fields::Record record(json, "cost settings");
  NativeBookCosting read;
  read.budget = record.required("budget").get<NativeBudget>();
  for (const auto& approval : record.list("approvals")) read.approvals.push_back(approval.get<NativeCloudApproval>());
  costing = std::move(read);
}

NativeBudgetState NativeBudgetCheck::state(const NativeBudget& budget, double bookSpent,
                                           const std::optional<std::string>& chapterID, double chapterSpent,
                                           double runSpent) {
  struct Scope {
    const char* label;
    double spent;
    double cap;
  };
  // Filled in the order run, chapter, book, which decides whose message is shown when several
  // scopes qualify. A chapter joins only if one was given and it has a cap.
  std::vector<Scope> scopes;
  if (budget.run) scopes.push_back({"this run", runSpent, *budget.run});
  if (chapterID) {
    auto cap = budget.chapters.find(*chapterID);
    if (cap != budget.chapters.end()) scopes.push_back({"this chapter", chapterSpent, cap->second});
  }
  if (budget.book) scopes.push_back({"this book", bookSpent, *budget.book});

  // A full pass for exceeded caps comes before the one for warnings. With $9 of $10 spent on the
  // run and $100 of $100 on the book, the result is the book's stop, not the run's warning; one
  // combined loop would return the warning first.
  for (const Scope& scope : scopes) {
    if (scope.cap > 0 && scope.spent >= scope.cap) {
      return {NativeBudgetState::Kind::exceeded, std::string("Spending on ") + scope.label + " reached " +
                                                     dollars(scope.spent) + " of its " + dollars(scope.cap) + " cap."};
    }
  }
  for (const Scope& scope : scopes) {
    // A $10 cap warns from $8 on. The cap > 0 test matters here, since spending of 0 would
    // otherwise reach 80% of a zero cap.
    if (scope.cap > 0 && scope.spent >= 0.8 * scope.cap) {
      return {NativeBudgetState::Kind::warning, std::string("Spending on ") + scope.label + " is " +
                                                    dollars(scope.spent) + ", over 80% of its " + dollars(scope.cap) +
                                                    " cap."};
    }
  }
  return {};
}

NativeBookCosting bookCosting(NativeEngine& engine, const std::string& bookID) {
  std::vector<Document> found = engine.find(kSettings, {{"_id", costingID(bookID)}});
  // No document means the book has no saved settings, which is different from a document that
  // can't be decoded: that one throws below.
  if (found.empty()) return {};
  auto value = found.front().find("value");
  if (value == found.front().end() || !value->is_string()) throw NativeFailure(kUnreadableCosting);
  // Syntax errors, missing keys and unknown steps all end in the same message, which tells the
  // user how to recover.
  try {
    return nlohmann::json::parse(value->get_ref<const std::string&>()).get<NativeBookCosting>();
  } catch (const std::exception&) {
    throw NativeFailure(kUnreadableCosting);
  }
}

void saveBookCosting(NativeEngine& engine, const std::string& bookID, const NativeBookCosting& costing) {
  const NativeBudget& budget = costing.budget;
  // All caps are checked before anything is written, so one bad cap leaves the stored record
  // untouched.
  bool inRange = (!budget.book || capInRange(*budget.book)) && (!budget.run || capInRange(*budget.run));
  for (const auto& [chapter, cap] : budget.chapters) inRange = inRange && capInRange(cap);
  if (!inRange) throw NativeFailure(kCapRange);

  const std::string id = costingID(bookID);
  const std::string value = nlohmann::json(costing).dump();
  // An upsert: it creates the document on the first save and replaces it afterwards. The costing
  // goes in as one JSON string, the form bookCosting expects under "value".
  engine.command({{"update", kSettings},
                  {"updates", Document::array({{{"q", {{"_id", id}}},
                                                {"u", {{"_id", id}, {"value", value}}},
                                                {"upsert", true}}})}});
}

void approveCloud(NativeEngine& engine, const std::string& bookID, NativeCostStep step, const std::string& provider,
                  bool remember) {
  // Held until the function returns, so two approvals given at once can't both read the old list
  // and lose one of them on saving.
  auto lock = engine.serialise();
  NativeBookCosting costing = bookCosting(engine, bookID);
  // Removing the old approval first keeps one per step and provider, and appending the new one
  // keeps the list oldest first. An unreadable record has already thrown above, so it isn't
  // overwritten here.
  std::erase_if(costing.approvals, [&](const NativeCloudApproval& approval) {
    return approval.step == step && approval.provider == provider;
  });
  costing.approvals.push_back({step, provider, engine.now(), remember, NativeMeter::sessionID()});
  saveBookCosting(engine, bookID, costing);
}

NativeSpending spending(NativeEngine& engine, const std::optional<std::string>& bookID,
                        const std::optional<std::string>& chapterID, const std::optional<std::string>& runID) {
  NativeBillingFilter filter;
  // The book takes precedence: with both ids given, the whole book is read and the chapter is
  // picked out in the loop below. With a chapter alone, spent.book equals that chapter's total.
  if (bookID) filter.bookID = bookID;
  else if (chapterID) filter.chapterID = chapterID;
  std::vector<NativeBillingEntry> entries;
  try {
    entries = billingEntries(engine, filter);
  } catch (const std::exception&) {
    // Reporting nothing spent would let a paid call past its caps.
    throw NativeFailure(kUnreadableLedger);
  }
  NativeSpending spent;
  for (const NativeBillingEntry& entry : entries) {
    const double cost = entry.costUSD();
    spent.book += cost;
    // The test for a given chapterID is needed because two empty optionals compare equal; without
    // it, entries that have no chapter would count as chapter spending. The run works alike.
    if (chapterID && entry.chapterID == chapterID) spent.chapter += cost;
    if (runID && entry.runID == runID) spent.run += cost;
  }
  return spent;
}

}  // namespace vb
