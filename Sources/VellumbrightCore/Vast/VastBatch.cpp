// The provisioning batch in provisioning-batch.json: its record, the one writer of the file and
// the one-entry change, starting a batch from the user's chosen offers, hiding machines already
// rented or queued, stopping the batch and dismissing finished entries.
#include "VellumbrightCore/Vast/VastBatch.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include <nlohmann/json.hpp>

#include "Platform/AtomicFile.hpp"
#include "Platform/Text.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Vast/NativeVast.hpp"

namespace vb {

namespace {

constexpr const char* kBatchFile = "provisioning-batch.json";
constexpr const char* kBatchName = "provisioning batch";
constexpr const char* kLabelPrefix = "vellumbright-mac-";
constexpr std::size_t kMostOffers = 10;
constexpr double kLongestIdleHours = 168;
constexpr const char* kDefaultGroup = "Vast";
constexpr int kDefaultJobs = 2;

constexpr const char* kQueued = "Waiting to rent";
constexpr const char* kNotRented = "Not rented";
constexpr const char* kStoppedWithServer =
    "Automatic setup stopped. Existing rental and remote setup remain active and billable.";
constexpr const char* kAlreadyDismissed = "Already dismissed.";
constexpr const char* kNotDismissable = "Only finished entries that never became a server can be dismissed.";
constexpr const char* kDismissed = "Dismissed. Vast has no server for this rental, so it no longer blocks new rentals.";
constexpr int kFreeChecks = 40;
constexpr double kFreePause = 0.25;

bool finished(const std::string& status) { return status == "ready" || status == "attention" || status == "cancelled"; }

// The server a rental created, as the journal knows it.
std::optional<std::int64_t> serverOf(const std::vector<VastRental>& journal, const std::string& label) {
  for (const VastRental& rental : journal)
    if (rental.id == label && rental.instanceID) return rental.instanceID;
  return std::nullopt;
}

}  // namespace

bool VastBatchItem::terminal() const { return finished(status); }

VastBatchSettings VastBatch::effectiveSettings(const VastBatchItem& item) const {
  if (item.settings) return *item.settings;
  return VastBatchSettings{templateSetting,          source, usOnly, idleHours, group.value_or(kDefaultGroup),
                           maxJobs.value_or(kDefaultJobs)};
}

std::optional<VastBatch> NativeVast::batch() {
  auto turn = enter();
  std::error_code error;
  if (std::filesystem::status(root_ / kBatchFile, error).type() == std::filesystem::file_type::not_found)
    return std::nullopt;
  return readCache(kBatchFile, kBatchName).get<VastBatch>();
}

void NativeVast::saveBatch(VastBatch batch) {
  auto turn = enter();
  prepare();
  std::erase_if(batch.items,
                [&](const VastBatchItem& item) { return item.instanceID && forgotten_.count(*item.instanceID); });
  const std::filesystem::path file = root_ / kBatchFile;
  if (batch.items.empty()) {
    // The batch ends with its last entry; a file already gone is the same outcome.
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    return;
  }
  try {
    platform::writeFileAtomically(file, Document(batch).dump(), 0600);
  } catch (const std::exception& failure) {
    throw NativeFailure(std::string("Couldn't save the ") + kBatchName + ": " + failure.what() + ".");
  }
}

bool NativeVast::updateBatchItem(const std::string& id, const std::function<void(VastBatchItem&)>& change) {
  auto turn = enter();
  std::optional<VastBatch> current = batch();
  if (!current) return false;
  for (VastBatchItem& item : current->items) {
    if (item.id != id) continue;
    change(item);
    saveBatch(std::move(*current));
    return true;
  }
  return false;
}

void NativeVast::startBatch(const std::vector<VastOffer>& offers, const std::string& templateSetting,
                            const std::filesystem::path& source, bool usOnly, std::optional<double> idleHours,
                            const std::string& group, int maxJobs) {
  auto turn = enter();
  validatePool(group, maxJobs);
  std::set<std::int64_t> ids;
  for (const VastOffer& offer : offers) ids.insert(offer.id);
  if (offers.empty() || offers.size() > kMostOffers || ids.size() != offers.size())
    throw NativeFailure("Select between one and ten distinct offers.");
  const double now = environment_.now();
  for (const VastOffer& offer : offers)
    if (now - offer.quotedAt >= quoteLifetime)
      throw NativeFailure("The quotes expired. Search again before starting the batch.");
  // Checked only: the setting is stored as the user gave it.
  templateHash(templateSetting);
  validateSource(source);
  if (idleHours && !(std::isfinite(*idleHours) && *idleHours >= 0 && *idleHours <= kLongestIdleHours))
    throw NativeFailure("Use an idle allowance from 0 to 168 hours.");
  const std::string pool = platform::Text::trimmed(group);

  std::optional<VastBatch> current = batch();
  const bool running =
      current && std::any_of(current->items.begin(), current->items.end(),
                             [](const VastBatchItem& item) { return !item.terminal(); });
  if (running) {
    for (const VastBatchItem& item : current->items)
      if (!item.terminal() && ids.count(item.offer.id))
        throw NativeFailure("One of these offers is already in the setup queue.");
  }

  const VastBatchSettings settings{templateSetting, source.string(), usOnly, idleHours, pool, maxJobs};
  std::vector<VastBatchItem> added;
  for (const VastOffer& offer : offers) {
    VastBatchItem item;
    item.id = kLabelPrefix + platform::Text::lowercased(environment_.uuid());
    item.offer = offer;
    item.status = "queued";
    item.message = kQueued;
    // Entries joining a running batch keep their own settings; the batch's stay its first ones.
    if (running) item.settings = settings;
    added.push_back(std::move(item));
  }
  if (running) {
    current->items.insert(current->items.end(), added.begin(), added.end());
    saveBatch(std::move(*current));
    return;
  }
  VastBatch fresh;
  fresh.items = std::move(added);
  fresh.templateSetting = templateSetting;
  fresh.source = source.string();
  fresh.usOnly = usOnly;
  fresh.idleHours = idleHours;
  fresh.createdAt = now;
  fresh.group = pool;
  fresh.maxJobs = maxJobs;
  saveBatch(std::move(fresh));
}

NativeVast::Screened NativeVast::unrented(const std::vector<VastOffer>& offers,
                                          const std::vector<VastInstance>& instances,
                                          const std::vector<VastRental>& rentals,
                                          const std::optional<VastBatch>& batch) {
  std::set<std::int64_t> machines;
  std::set<std::int64_t> queued;
  for (const VastInstance& instance : instances)
    if (instance.machineID) machines.insert(*instance.machineID);
  for (const VastRental& rental : rentals)
    if (rental.machineID && !rental.destroyedAt && rental.resolved != true) machines.insert(*rental.machineID);
  if (batch) {
    // Finished entries count too, but a cancelled one never rented anything.
    for (const VastBatchItem& item : batch->items) {
      if (item.status == "cancelled") continue;
      queued.insert(item.offer.id);
      if (item.offer.machineID) machines.insert(*item.offer.machineID);
    }
  }
  Screened screened;
  for (const VastOffer& offer : offers) {
    if (queued.count(offer.id) || (offer.machineID && machines.count(*offer.machineID))) continue;
    screened.offers.push_back(offer);
  }
  screened.hidden = static_cast<int>(offers.size() - screened.offers.size());
  return screened;
}

void NativeVast::stopBatch() {
  auto turn = enter();
  std::optional<VastBatch> current = batch();
  if (!current) return;
  for (VastBatchItem& item : current->items) {
    if (item.terminal()) continue;
    item.status = "cancelled";
    item.message = item.instanceID ? kStoppedWithServer : kNotRented;
  }
  // Saved even unchanged, so entries of forgotten servers drop out.
  saveBatch(std::move(*current));
}

std::string NativeVast::dismissBatchItem(const std::string& id, std::stop_token stop) {
  auto turn = enter();
  {
    const std::optional<VastBatch> current = batch();
    if (!current) return kAlreadyDismissed;
    const VastBatchItem* entry = nullptr;
    for (const VastBatchItem& item : current->items)
      if (item.id == id) {
        entry = &item;
        break;
      }
    if (!entry) return kAlreadyDismissed;
    if (entry->instanceID || !entry->terminal()) throw NativeFailure(kNotDismissable);
  }

  std::vector<VastRental> journal = rentals();
  bool unresolved = false;
  for (const VastRental& rental : journal)
    if (rental.id == id && !rental.instanceID && rental.resolved != true) {
      unresolved = true;
      break;
    }
  if (unresolved) {
    // The look-up refuses while another operation holds the account: give it a moment first.
    for (int check = 0; check < kFreeChecks && busy_; ++check) released([&] { environment_.wait(kFreePause, stop); });
    resolveUnknownRental(id, stop);
    journal = rentals();
  }

  // A rental that did create a server stays in the list: removing it would claim Vast has none.
  if (const std::optional<std::int64_t> server = serverOf(journal, id)) {
    const std::string number = std::to_string(*server);
    updateBatchItem(id, [&](VastBatchItem& item) {
      item.instanceID = *server;
      item.status = "waiting";
      item.message = "Vast shows this rental created server " + number + "; waiting for setup";
    });
    return "Vast shows this rental did create server " + number + ". It stays in the list so it can be set up or deleted.";
  }

  std::optional<VastBatch> current = batch();
  if (!current) return "Dismissed.";
  std::erase_if(current->items, [&](const VastBatchItem& item) { return item.id == id && !item.instanceID; });
  saveBatch(std::move(*current));
  return kDismissed;
}

void to_json(nlohmann::json& json, const VastBatchSettings& settings) {
  json = nlohmann::json{{"template", settings.templateSetting}, {"source", settings.source},
                        {"usOnly", settings.usOnly},           {"group", settings.group},
                        {"maxJobs", settings.maxJobs}};
  fields::put(json, "idleHours", settings.idleHours);
}

void from_json(const nlohmann::json& json, VastBatchSettings& settings) {
  const fields::Record record(json, "batch entry settings");
  settings = VastBatchSettings{record.text("template"), record.text("source"),
                               record.flag("usOnly"),   record.optionalNumber("idleHours"),
                               record.text("group"),    record.integer<int>("maxJobs")};
}

void to_json(nlohmann::json& json, const VastBatchItem& item) {
  json = nlohmann::json{{"id", item.id}, {"offer", item.offer}, {"status", item.status}, {"message", item.message}};
  fields::put(json, "instanceID", item.instanceID);
  if (item.lastSetupAttempt) json["lastSetupAttempt"] = *item.lastSetupAttempt - VastRental::referenceDateOffset;
  if (item.settings) json["settings"] = *item.settings;
}

void from_json(const nlohmann::json& json, VastBatchItem& item) {
  const fields::Record record(json, "batch entry");
  VastBatchItem read;
  read.id = record.text("id");
  read.offer = record.required("offer").get<VastOffer>();
  read.instanceID = record.optionalInteger("instanceID");
  read.status = record.text("status");
  read.message = record.text("message");
  if (const std::optional<double> attempt = record.optionalNumber("lastSetupAttempt"))
    read.lastSetupAttempt = *attempt + VastRental::referenceDateOffset;
  if (const nlohmann::json* settings = record.optional("settings")) read.settings = settings->get<VastBatchSettings>();
  item = std::move(read);
}

void to_json(nlohmann::json& json, const VastBatch& batch) {
  nlohmann::json items = nlohmann::json::array();
  for (const VastBatchItem& item : batch.items) items.push_back(item);
  json = nlohmann::json{{"items", std::move(items)},
                        {"template", batch.templateSetting},
                        {"source", batch.source},
                        {"usOnly", batch.usOnly},
                        {"createdAt", batch.createdAt - VastRental::referenceDateOffset}};
  fields::put(json, "idleHours", batch.idleHours);
  fields::put(json, "group", batch.group);
  fields::put(json, "maxJobs", batch.maxJobs);
}

void from_json(const nlohmann::json& json, VastBatch& batch) {
  const fields::Record record(json, kBatchName);
  VastBatch read;
  for (const nlohmann::json& item : record.list("items")) read.items.push_back(item.get<VastBatchItem>());
  read.templateSetting = record.text("template");
  read.source = record.text("source");
  read.usOnly = record.flag("usOnly");
  read.idleHours = record.optionalNumber("idleHours");
  read.createdAt = record.number("createdAt") + VastRental::referenceDateOffset;
  read.group = record.optionalText("group");
  read.maxJobs = record.optionalInteger<int>("maxJobs");
  batch = std::move(read);
}

}  // namespace vb
