// Renting one quoted offer exactly once: re-checked with Vast, put to the meter's gate,
// journaled, then asked for with one request that nothing repeats. A lost answer leaves a
// record of unknown outcome that blocks renting until it is reconciled.
#include <cmath>

#include <nlohmann/json.hpp>

#include "Platform/Text.hpp"
#include "VellumbrightCore/Billing/NativeMeter.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Vast/NativeVast.hpp"

namespace vb {

namespace {

constexpr const char* kLabelPrefix = "vellumbright-mac-";
constexpr const char* kSubmitted = "Rental submitted; outcome must be reconciled before retrying.";
constexpr const char* kRented = "Rented. Setup starts automatically once the server is running.";
constexpr double kPriceTolerance = 0.000000001;
constexpr double kLongestIdleHours = 168;
constexpr int kDiskGB = 200;

const VastRental* firstWithLabel(const std::vector<VastRental>& journal, const std::string& label) {
  for (const VastRental& rental : journal)
    if (rental.id == label) return &rental;
  return nullptr;
}

}  // namespace

void NativeVast::validatePool(const std::string& group, int maxJobs) {
  if (platform::Text::trimmed(group).empty() || platform::Text::graphemeCount(group) > 100)
    throw NativeFailure("Enter a render pool name up to 100 characters.");
  if (maxJobs < 1 || maxJobs > 200) throw NativeFailure("Use 1–200 concurrent jobs per server.");
}

std::int64_t NativeVast::rent(const VastOffer& offer, const std::string& templateSetting, bool usOnly,
                              std::optional<double> idleHours, const std::optional<std::string>& rentalLabel,
                              const std::string& group, int maxJobs) {
  validatePool(group, maxJobs);
  auto turn = enter();
  if (busy_) throw NativeFailure(anotherOperation);
  busy_ = true;
  const FlagHold hold{&busy_};

  if (rentalLabel) {
    const std::vector<VastRental> journal = rentals();
    if (const VastRental* earlier = firstWithLabel(journal, *rentalLabel)) {
      if (earlier->instanceID) return *earlier->instanceID;
      throw NativeFailure("This rental was already submitted. Reconcile its outcome; it will not be submitted twice.");
    }
  }
  if (environment_.now() - offer.quotedAt >= quoteLifetime) throw NativeFailure("This quote expired. Search again.");
  if (idleHours && !(std::isfinite(*idleHours) && *idleHours >= 0 && *idleHours <= kLongestIdleHours))
    throw NativeFailure("Use an idle allowance from 0 to 168 hours.");
  const std::string hash = templateHash(templateSetting);

  // The offer as Vast quotes it now: the same machine and place, and no dearer than quoted.
  Document query = offerQuery(usOnly);
  query["ask_contract_id"] = Document{{"eq", offer.id}};
  const std::vector<VastOffer> current = offers(query);
  const VastOffer* checked = nullptr;
  for (const VastOffer& candidate : current)
    if (candidate.id == offer.id) {
      checked = &candidate;
      break;
    }
  if (!checked || checked->gpu != offer.gpu || checked->location != offer.location ||
      checked->machineID != offer.machineID || !(checked->hourly <= offer.hourly + kPriceTolerance))
    throw NativeFailure("The offer changed or its price increased. Search again before renting.");

  for (const VastRental& rental : rentals())
    if (!rental.instanceID && rental.resolved != true)
      throw NativeFailure(
          "A previous rental has an unknown outcome. Sync the inventory and reconcile it before renting another "
          "server.");

  const std::string label =
      rentalLabel ? *rentalLabel : kLabelPrefix + platform::Text::lowercased(environment_.uuid());
  const Document body = {{"disk", kDiskGB}, {"label", label}, {"cancel_unavail", true}, {"template_hash_id", hash}};
  const std::string route = "asks/" + std::to_string(offer.id) + "/";
  Prepared prepared = prepareRequest(route, "PUT", body, "v0");
  prepared.request.singleAttempt = true;

  // The gate may wait for the user's answer; the lock is let go meanwhile. A refusal ends the
  // rental before anything is written or sent.
  released([&] { NativeMeter::check(prepared.request); });

  // Read afresh: records other operations saved while the gate waited are kept. Only an
  // operation holding `busy` adds or settles a record of unknown outcome, so the test above
  // still holds.
  std::vector<VastRental> journal = rentals();
  VastRental record;
  record.id = label;
  record.message = kSubmitted;
  record.createdAt = environment_.now();
  record.machineID = checked->machineID;
  record.hourly = checked->hourly;
  record.readinessIdleHours = idleHours;
  record.group = platform::Text::trimmed(group);
  record.maxJobs = maxJobs;
  journal.push_back(record);
  saveRentals(journal);

  // Sent once. Whatever becomes of it, the record above stays until reconciliation settles it.
  const Document reply = exchange(prepared);
  const std::optional<std::int64_t> instance = fields::integer(reply, "new_contract");
  if (!instance || *instance <= 0)
    throw NativeFailure("Vast returned no instance ID. Sync inventory to reconcile the rental; do not rent again.");

  journal = rentals();
  VastRental* saved = nullptr;
  for (VastRental& rental : journal)
    if (rental.id == label) {
      saved = &rental;
      break;
    }
  if (!saved) throw NativeFailure("Rental journal entry is missing. Sync inventory before retrying.");
  saved->instanceID = *instance;
  saved->message = kRented;
  saveRentals(journal);
  return *instance;
}

}  // namespace vb
