// Keeping the rental journal in line with what the Vast account really holds: rentals of unknown
// outcome found by their label, servers gone from the account retired from every local record,
// and a rental the user checked settled. No journal record is ever deleted.
#include <set>

#include <nlohmann/json.hpp>

#include "VellumbrightCore/Vast/NativeVast.hpp"

namespace vb {

namespace {

constexpr const char* kRecovered = "Rental recovered from Vast inventory.";
constexpr const char* kStillListed = "Vast still lists this instance after deletion; idle cleanup will retry.";
constexpr const char* kAbsent = "No longer in your Vast account.";
constexpr const char* kResolvedFound = "Recovered from Vast inventory.";
constexpr const char* kResolvedNone = "User checked Vast and confirmed no rental was created; retained for audit.";

const VastInstance* labelled(const std::vector<VastInstance>& instances, const std::string& label) {
  for (const VastInstance& instance : instances)
    if (instance.label == label) return &instance;
  return nullptr;
}

}  // namespace

std::vector<VastRental> NativeVast::reconcile(const std::vector<VastInstance>& instances) {
  auto turn = enter();
  std::vector<VastRental> journal = rentals();
  std::set<std::int64_t> present;
  for (const VastInstance& instance : instances) present.insert(instance.id);

  for (VastRental& rental : journal) {
    // A resolved rental is recovered too: the user may have looked before Vast listed it.
    if (!rental.instanceID) {
      if (const VastInstance* found = labelled(instances, rental.id)) {
        rental.instanceID = found->id;
        rental.message = kRecovered;
      }
    }
    if (rental.destroyRequestedAt && rental.destroyedAt && rental.instanceID && present.count(*rental.instanceID)) {
      rental.destroyedAt.reset();
      rental.idleMessage = kStillListed;
    }
    if (!rental.machineID && rental.instanceID) {
      for (const VastInstance& instance : instances)
        if (instance.id == *rental.instanceID) {
          rental.machineID = instance.machineID;
          break;
        }
    }
  }
  saveRentals(journal);
  return journal;
}

std::set<std::int64_t> NativeVast::forgetAbsent(const std::vector<VastInstance>& instances, double now) {
  auto turn = enter();
  std::set<std::int64_t> present;
  for (const VastInstance& instance : instances) present.insert(instance.id);
  const std::vector<VastRental> journal = rentals();

  std::set<std::int64_t> known;
  const Document statuses = readCache(setupStatusFile, setupStatusCache);
  for (const auto& [key, value] : statuses.items()) known.insert(cachedInstanceID(key, setupStatusCache));
  const Document logs = readCache(instanceLogFile, instanceLogCache);
  for (const auto& [key, value] : logs.items()) known.insert(cachedInstanceID(key, instanceLogCache));
  if (const std::optional<VastBatch> current = batch())
    for (const VastBatchItem& item : current->items)
      if (item.instanceID) known.insert(*item.instanceID);
  for (const VastRental& rental : journal)
    if (rental.instanceID && !rental.destroyedAt) known.insert(*rental.instanceID);

  std::set<std::int64_t> retired;
  for (std::int64_t id : known) {
    if (present.count(id)) continue;
    // A rental just made may not be listed yet; the last record of the server decides.
    const VastRental* last = nullptr;
    for (auto rental = journal.rbegin(); rental != journal.rend(); ++rental)
      if (rental->instanceID == id) {
        last = &*rental;
        break;
      }
    if (!last || !last->createdAt || now - *last->createdAt > listingGrace) retired.insert(id);
  }
  forget(retired, kAbsent);
  return retired;
}

void NativeVast::forget(const std::set<std::int64_t>& ids, const std::string& reason) {
  auto turn = enter();
  if (ids.empty()) return;
  // First, so every later save leaves these servers out even if a step below fails.
  forgotten_.insert(ids.begin(), ids.end());
  writeCache(setupStatusFile, setupStatusCache, readCache(setupStatusFile, setupStatusCache));
  writeCache(instanceLogFile, instanceLogCache, readCache(instanceLogFile, instanceLogCache));
  if (std::optional<VastBatch> current = batch()) saveBatch(std::move(*current));

  std::vector<VastRental> journal = rentals();
  const double now = environment_.now();
  bool changed = false;
  for (VastRental& rental : journal) {
    if (!rental.instanceID || !ids.count(*rental.instanceID) || rental.destroyedAt) continue;
    rental.destroyedAt = now;
    rental.shutdownAt.reset();
    rental.idleMessage = reason;
    rental.message = reason;
    changed = true;
  }
  if (changed) saveRentals(journal);

  // A later server may get the same address: its host key must not be checked against this one.
  for (std::int64_t id : ids) {
    const std::filesystem::path file = hostKeyFile(id);
    std::error_code error;
    std::filesystem::remove(file, error);
    if (error) throw NativeFailure("Couldn't remove the host key file " + file.string() + ": " + error.message() + ".");
  }
}

void NativeVast::resolveUnknownRental(const std::string& label, std::stop_token stop) {
  auto turn = enter();
  if (busy_) throw NativeFailure(anotherOperation);
  busy_ = true;
  const FlagHold hold{&busy_};

  const std::vector<VastInstance> listed = instances(stop);
  std::vector<VastRental> journal = rentals();
  VastRental* record = nullptr;
  for (VastRental& rental : journal)
    if (rental.id == label && !rental.instanceID) {
      record = &rental;
      break;
    }
  if (!record) return;
  if (const VastInstance* found = labelled(listed, label)) {
    record->instanceID = found->id;
    record->message = kResolvedFound;
  } else {
    record->resolved = true;
    record->message = kResolvedNone;
  }
  saveRentals(journal);
}

}  // namespace vb
