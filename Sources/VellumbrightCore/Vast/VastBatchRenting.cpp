// Renting a batch's queued entries strictly one after another, each submitted at most once, and
// repairing the batch after a quit or crash without repeating any paid or remote step.
#include <nlohmann/json.hpp>

#include "VellumbrightCore/Vast/NativeVast.hpp"

namespace vb {

namespace {

constexpr double kBusyPoll = 0.25;
constexpr const char* kSubmitting = "Submitting rental once";
constexpr const char* kRented = "Rented; waiting for running and SSH";
constexpr const char* kStoppedUncertain =
    "Not rented: batch stopped after an uncertain rental. Search again after reconciliation.";
constexpr const char* kRecovered = "Rental recovered; waiting for setup";
constexpr const char* kInterrupted =
    "Rental queue interrupted. Reconcile any submitted rental; search for fresh offers for unrented entries.";
constexpr const char* kSetupInterrupted = "Setup was interrupted locally; checking remote state without replaying it";

}  // namespace

void NativeVast::rentBatch(std::stop_token stop) {
  auto turn = enter();
  if (renting_) return;
  renting_ = true;
  const FlagHold hold{&renting_};

  for (;;) {
    // Read afresh before every entry, so a stop or a dismissal made meanwhile holds.
    const std::optional<VastBatch> current = batch();
    if (!current) return;
    const VastBatchItem* next = nullptr;
    for (const VastBatchItem& item : current->items)
      if (item.status == "queued") {
        next = &item;
        break;
      }
    if (!next) return;
    const VastBatchItem entry = *next;
    const VastBatchSettings settings = current->effectiveSettings(entry);

    // On disk before anything is sent: a crash from here on is parked by recoverBatch.
    updateBatchItem(entry.id, [](VastBatchItem& item) {
      item.status = "renting";
      item.message = kSubmitting;
    });
    try {
      // The rental takes the account itself; the run only waits for it to be free.
      while (busy_) released([&] { environment_.wait(kBusyPoll, stop); });
      const std::int64_t instance = rent(entry.offer, settings.templateSetting, settings.usOnly, settings.idleHours,
                                         entry.id, settings.group, settings.maxJobs);
      updateBatchItem(entry.id, [&](VastBatchItem& item) {
        item.instanceID = instance;
        item.status = "waiting";
        item.message = kRented;
      });
      continue;
    } catch (const std::exception& failure) {
      const std::string text = redact(failure.what());
      updateBatchItem(entry.id, [&](VastBatchItem& item) {
        item.status = "attention";
        item.message = text;
      });
    }

    // Whether this rental or an earlier one may have created a server nobody knows of: then
    // nothing more is rented until the user has reconciled.
    bool uncertain = false;
    for (const VastRental& rental : rentals())
      if (!rental.instanceID && rental.resolved != true) uncertain = true;
    if (!uncertain) continue;
    if (std::optional<VastBatch> stopped = batch()) {
      for (VastBatchItem& item : stopped->items)
        if (item.status == "queued") {
          item.status = "cancelled";
          item.message = kStoppedUncertain;
        }
      saveBatch(std::move(*stopped));
    }
    return;
  }
}

void NativeVast::recoverBatch(const std::vector<VastInstance>& inventory) {
  auto turn = enter();
  // A live run's entries are its own: parking them would stop work that is in fact going on.
  if (renting_ || advancing_) return;
  std::optional<VastBatch> current = batch();
  if (!current) return;
  const std::vector<VastRental> journal = reconcile(inventory);

  for (VastBatchItem& item : current->items) {
    if (!item.instanceID) {
      for (const VastRental& rental : journal)
        if (rental.id == item.id && rental.instanceID) {
          item.instanceID = rental.instanceID;
          // A cancelled entry only learns its server; the user stopped its setup.
          if (item.status != "cancelled") {
            item.status = "waiting";
            item.message = kRecovered;
          }
          break;
        }
    }
    // Never repeated: a rental cut short is left to reconciliation and the user, and queued
    // entries' quotes may be stale by now.
    if (item.status == "queued" || item.status == "renting") {
      item.status = "attention";
      item.message = kInterrupted;
    }
    // The remote setup may still be running; it is watched, never launched again.
    if (item.status == "installing") {
      item.status = "checking";
      item.message = kSetupInterrupted;
    }
  }
  saveBatch(std::move(*current));
}

}  // namespace vb
