#pragma once
// A manager with a real bridge source folder and helpers that write and read its batch file,
// its journal and its caches directly, and play the account's instance list.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TestSupport/TempDir.hpp"
#include "VellumbrightCore/Vast/NativeVast.hpp"
#include "VellumbrightCore/Vast/RentedServer.hpp"
#include "VellumbrightCore/Vast/VastFake.hpp"

namespace vb::test {

constexpr const char* kBatchHash = "abc-123";
// Seconds between 1970 and 2001, both UTC: the manager's files count from 2001.
constexpr double k2001 = 978307200;

class VastBatchTest : public VastManagerTest {
 protected:
  void SetUp() override {
    VastManagerTest::SetUp();
    if (IsSkipped()) return;
    makeBridgeSource(source());
  }

  std::filesystem::path source() const { return folder.path() / "ComfyBridge"; }
  std::filesystem::path batchFile() const { return manager->root() / "provisioning-batch.json"; }
  std::string batchText() const { return readFile(batchFile()); }
  std::string journalText() const { return readFile(journalFile()); }

  // A fresh quote of offer `id`.
  VastOffer offer(std::int64_t id, std::optional<std::int64_t> machine = std::nullopt) const {
    VastOffer made;
    made.id = id;
    made.gpu = "RTX PRO 6000";
    made.hourly = 0.5;
    made.location = "Texas, US";
    made.quotedAt = clock - 10;
    made.machineID = machine;
    return made;
  }

  VastBatchItem entry(const std::string& id, std::int64_t offerID, const std::string& status,
                      std::optional<std::int64_t> instance = std::nullopt) const {
    VastBatchItem made;
    made.id = id;
    made.offer = offer(offerID, offerID * 10 + offerID);
    made.instanceID = instance;
    made.status = status;
    made.message = "earlier message of " + id;
    return made;
  }

  VastBatch batchOf(std::vector<VastBatchItem> items) const {
    VastBatch made;
    made.items = std::move(items);
    made.templateSetting = kBatchHash;
    made.source = source().string();
    made.createdAt = clock - 100;
    made.group = "Night";
    made.maxJobs = 2;
    return made;
  }

  void writeBatch(const VastBatch& batch) const { writeFile(batchFile(), nlohmann::json(batch).dump()); }

  VastRental rental(const std::string& id, std::optional<std::int64_t> instance = std::nullopt) const {
    VastRental made;
    made.id = id;
    made.instanceID = instance;
    made.message = "earlier message of " + id;
    return made;
  }

  static nlohmann::json instance(std::int64_t id, const std::string& label, std::optional<std::int64_t> machine = {}) {
    nlohmann::json made = {{"id", id}, {"label", label}, {"actual_status", "running"}};
    if (machine) made["machine_id"] = *machine;
    return made;
  }
  static VastInstance listed(std::int64_t id, const std::string& label, std::optional<std::int64_t> machine = {}) {
    VastInstance made;
    made.id = id;
    made.label = label;
    made.status = "running";
    made.machineID = machine;
    return made;
  }

  // The account's instances, one page.
  void listInstances(const std::vector<nlohmann::json>& instances) const {
    fake->answerInTurn("GET /api/v1/instances/", {VastReply::json({{"instances", nlohmann::json(instances)}})});
  }
};

}  // namespace vb::test
