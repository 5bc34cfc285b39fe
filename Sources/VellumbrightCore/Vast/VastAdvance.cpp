// Moving rented batch entries on to ready render servers, one server per check, with every
// remote step taken at most once: an entry leaves "waiting" for good before its setup launches.
#include <nlohmann/json.hpp>

#include "VellumbrightCore/Vast/NativeVast.hpp"

namespace vb {

namespace {

constexpr const char* kSetupExpired =
    "Setup allowance expired. Instance remains billable; inspect or delete it explicitly.";
constexpr const char* kAlreadyStarted = "Setup already started; monitoring without replay";
constexpr const char* kRemoteFailed = "Remote setup failed; inspect logs";
constexpr const char* kUploading = "Uploading and starting bridge setup";
constexpr const char* kLaunched = "Setup launched; waiting for verified readiness";
constexpr const char* kLaunchFailed =
    "Setup failed and is not replayed automatically; delete this server and rent another. ";
constexpr const char* kJoined = "Ready · joined the render server list";
constexpr const char* kFailedSeeLogs = "Remote setup failed; see server logs";
constexpr const char* kVanished =
    "Remote setup was not found after an interrupted launch. Setup is not replayed automatically; delete this "
    "server and rent another.";
constexpr const char* kReadinessExpired = "Readiness allowance expired. Instance remains billable; inspect its logs.";

// Whether the entry's allowance applies and has run out: hours from the creation of the
// journal's first record of the server.
bool expired(const std::optional<double>& hours, const std::vector<VastRental>& journal, std::int64_t instanceID,
             double now) {
  if (!hours || !(*hours > 0)) return false;
  for (const VastRental& rental : journal)
    if (rental.instanceID && *rental.instanceID == instanceID) {
      if (!rental.createdAt) return false;
      return now - *rental.createdAt >= *hours * 3600;
    }
  return false;
}

}  // namespace

void NativeVast::advanceBatch(const std::vector<VastInstance>& inventory, Inspect inspectWith, Install installWith) {
  auto turn = enter();
  if (advancing_ || setupBusy_ || busy_) return;
  const std::optional<VastBatch> current = batch();
  if (!current) return;

  // The waiting entry tried longest ago; never tried counts as earliest, a tie keeps stored order.
  const VastBatchItem* chosen = nullptr;
  for (const VastBatchItem& item : current->items) {
    if (item.status != "waiting") continue;
    if (!chosen) {
      chosen = &item;
      continue;
    }
    if (!item.lastSetupAttempt) {
      if (chosen->lastSetupAttempt) chosen = &item;
    } else if (chosen->lastSetupAttempt && *item.lastSetupAttempt < *chosen->lastSetupAttempt) {
      chosen = &item;
    }
  }
  if (!chosen) return;
  const VastBatchItem entry = *chosen;
  const VastBatchSettings settings = current->effectiveSettings(entry);
  const double now = environment_.now();
  updateBatchItem(entry.id, [&](VastBatchItem& item) { item.lastSetupAttempt = now; });

  advancing_ = true;
  const FlagHold hold{&advancing_};

  if (!entry.instanceID) return;
  const VastInstance* listed = nullptr;
  for (const VastInstance& instance : inventory)
    if (instance.id == *entry.instanceID) listed = &instance;
  if (!listed) return;
  const VastInstance server = *listed;

  if (expired(settings.idleHours, rentals(), server.id, now)) {
    updateBatchItem(entry.id, [](VastBatchItem& item) {
      item.status = "attention";
      item.message = kSetupExpired;
    });
    return;
  }

  if (server.status == "running") {
    const auto connectionFailed = [&](const std::exception& failure) {
      const std::string text = "Server connection setup: " + redact(failure.what());
      updateBatchItem(entry.id, [&](VastBatchItem& item) { item.message = text; });
    };
    VastInspection inspection;
    try {
      inspection = inspectWith ? released([&] { return inspectWith(server); })
                               : inspect(server, true, true, inventory);
    } catch (const std::exception& failure) {
      connectionFailed(failure);
      return;
    }
    if (inspection.ready || inspection.started == true) {
      // A setup exists already, launched earlier or by hand: it is only watched from now on.
      try {
        updateBatchItem(entry.id, [&](VastBatchItem& item) {
          item.status = inspection.failed ? "attention" : "checking";
          item.message = inspection.failed ? kRemoteFailed : kAlreadyStarted;
        });
      } catch (const std::exception& failure) {
        connectionFailed(failure);
      }
      return;
    }
    // On disk before the launch: after it the entry is never "waiting" again.
    updateBatchItem(entry.id, [](VastBatchItem& item) {
      item.status = "installing";
      item.message = kUploading;
    });
    try {
      const std::filesystem::path source(settings.source);
      if (installWith)
        released([&] { installWith(server, source); });
      else
        install(server, source);
      updateBatchItem(entry.id, [](VastBatchItem& item) {
        item.status = "checking";
        item.message = kLaunched;
      });
    } catch (const std::exception& failure) {
      const std::string text = kLaunchFailed + redact(failure.what());
      updateBatchItem(entry.id, [&](VastBatchItem& item) {
        item.status = "attention";
        item.message = text;
      });
    }
    return;
  }
  if (server.status == "stopped" || server.status == "exited" || server.status == "error") {
    const std::string text = "Vast reports " + server.status + "; automatic setup stopped.";
    updateBatchItem(entry.id, [&](VastBatchItem& item) {
      item.status = "attention";
      item.message = text;
    });
  }
}

void NativeVast::updateBatchReadiness(const VastInstance& instance, const VastReadiness& readiness,
                                      const std::optional<VastInspection>& inspection) {
  // Held from the read to the write.
  auto turn = enter();
  std::optional<VastBatch> current = batch();
  if (!current) return;
  VastBatchItem* entry = nullptr;
  for (auto item = current->items.rbegin(); item != current->items.rend(); ++item)
    if (item->instanceID && *item->instanceID == instance.id) {
      entry = &*item;
      break;
    }
  if (!entry) return;

  const std::string status = entry->status;
  if (readiness.ready && (status == "waiting" || status == "checking" || status == "attention")) {
    entry->status = "ready";
    entry->message = kJoined;
    if (!entry->lastSetupAttempt) entry->lastSetupAttempt = environment_.now();
    saveBatch(std::move(*current));
    return;
  }
  if (status != "checking") return;

  if (inspection && inspection->failed) {
    entry->status = "attention";
    entry->message = kFailedSeeLogs;
  } else if (inspection && inspection->started == false) {
    entry->status = "attention";
    entry->message = kVanished;
  } else if (expired(current->effectiveSettings(*entry).idleHours, rentals(), instance.id, environment_.now())) {
    entry->status = "attention";
    entry->message = kReadinessExpired;
  } else {
    entry->message = readiness.reason;
  }
  saveBatch(std::move(*current));
}

}  // namespace vb
