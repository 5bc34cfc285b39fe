// Destroying rented servers left idle past their allowance, once, and telling each rental's idle
// state. Only the journal as read within one call, and that call's busy facts, decide a
// destruction; nothing is kept between checks.
#include "VellumbrightCore/Vast/VastIdleTermination.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "VellumbrightCore/Vast/NativeVast.hpp"

namespace vb {

namespace {

constexpr const char* kDisabled = "Automatic destruction disabled or no rental-time limit recorded.";
constexpr const char* kHeld = "Held: render work, remote activity, download or unresolved job.";
constexpr const char* kDestroying = "Idle limit reached; destroying instance…";
constexpr const char* kRetry = "Idle destruction needs retry: ";

VastRental* lastOf(std::vector<VastRental>& journal, std::int64_t instanceID) {
  for (auto rental = journal.rbegin(); rental != journal.rend(); ++rental)
    if (rental->instanceID && *rental->instanceID == instanceID) return &*rental;
  return nullptr;
}

}  // namespace

std::string VastIdleTermination::hours(double value) {
  std::string text = fmt::format("{}", value);
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

std::optional<VastIdleTermination> VastIdleTermination::of(const std::optional<VastRental>& rental, double now) {
  if (!rental) return std::nullopt;
  VastIdleTermination made;
  made.limitHours = rental->readinessIdleHours;
  if (rental->destroyedAt) {
    made.state = State::destroyed;
    made.at = rental->destroyedAt;
    return made;
  }
  if (rental->destroyRequestedAt) {
    made.state = State::destroying;
    made.at = rental->destroyRequestedAt;
    return made;
  }
  const std::optional<double>& limit = rental->readinessIdleHours;
  if (!limit || !(*limit > 0)) {
    made.state = State::off;
    return made;
  }
  const double span = *limit * 3600;
  if (!rental->shutdownAt) {
    if (rental->lastBusyAt && rental->idleMessage && rental->idleMessage->starts_with("Held")) {
      made.state = State::held;
      made.at = *rental->lastBusyAt + span;
      return made;
    }
    made.state = State::estimated;
    std::optional<double> from = rental->createdAt;
    if (rental->lastBusyAt) from = from ? std::max(*from, *rental->lastBusyAt) : *rental->lastBusyAt;
    if (from) made.at = *from + span;
    return made;
  }
  made.at = rental->shutdownAt;
  made.state = *rental->shutdownAt <= now ? State::overdue : State::scheduled;
  return made;
}

std::string VastIdleTermination::remaining(double seconds) {
  if (!(seconds >= 60)) return "under a minute";
  const auto minutes = static_cast<long long>(std::ceil(seconds / 60));
  if (minutes < 60) return std::to_string(minutes) + "m";
  return std::to_string(minutes / 60) + "h " + std::to_string(minutes % 60) + "m";
}

void NativeVast::destroyInstance(std::int64_t instanceID) {
  Prepared prepared = prepareRequest("instances/" + std::to_string(instanceID) + "/", "DELETE", std::nullopt, "v0");
  prepared.request.singleAttempt = true;
  exchange(prepared);
}

bool NativeVast::enforceIdle(const VastInstance& instance, bool localBusy, std::optional<double> completedAt,
                             std::optional<bool> remoteBusy, double now) {
  auto turn = enter();
  const std::int64_t id = instance.id;
  // One enforcement per instance: a second one meanwhile would send a second DELETE.
  if (!idleDeleting_.insert(id).second) return false;
  struct Leave {
    std::set<std::int64_t>& set;
    std::int64_t id;
    ~Leave() { set.erase(id); }
  } leave{idleDeleting_, id};

  std::vector<VastRental> journal = rentals();
  VastRental* record = lastOf(journal, id);
  if (!record || record->destroyedAt) return false;
  const std::optional<double> limit = record->readinessIdleHours;
  if (!limit || !(*limit > 0) || !record->createdAt) {
    record->idleMessage = kDisabled;
    saveRentals(journal);
    return false;
  }
  if (localBusy || remoteBusy == true) {
    record->lastBusyAt = now;
    record->shutdownAt.reset();
    record->idleMessage = kHeld;
    saveRentals(journal);
    return false;
  }

  double idleSince = *record->createdAt;
  if (record->lastBusyAt) idleSince = std::max(idleSince, *record->lastBusyAt);
  if (completedAt) idleSince = std::max(idleSince, *completedAt);
  const std::string limitText = VastIdleTermination::hours(*limit);
  record->lastBusyAt = idleSince;
  record->shutdownAt = idleSince + *limit * 3600;
  record->idleMessage = "Idle timer active (" + limitText + " hours).";
  saveRentals(journal);
  if (now < *record->shutdownAt) return false;

  if (!record->destroyRequestedAt) record->destroyRequestedAt = now;
  record->idleMessage = kDestroying;
  saveRentals(journal);

  const std::string destroyed = "Automatically destroyed after " + limitText + " idle hours.";
  try {
    destroyInstance(id);
    // Other operations may have saved the journal while the request was out.
    journal = rentals();
    record = lastOf(journal, id);
    if (!record) return true;
    record->destroyedAt = now;
    record->shutdownAt.reset();
    record->idleMessage = destroyed;
    record->message = destroyed;
    saveRentals(journal);
    forget({id}, destroyed);
    return true;
  } catch (const std::exception& failure) {
    // Recorded for the user and retried only by a later check's own call.
    const std::string text = kRetry + redact(failure.what());
    journal = rentals();
    record = lastOf(journal, id);
    if (record) {
      record->idleMessage = text;
      saveRentals(journal);
    }
    throw;
  }
}

}  // namespace vb
