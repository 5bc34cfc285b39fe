#include <gtest/gtest.h>

#include "VellumbrightCore/Services/NativeRentedServerMerge.hpp"

namespace {

using vb::NativeRenderConfiguration;
using vb::NativeRenderServer;
using vb::VastRental;

NativeRenderServer rented(std::int64_t instance, std::string address, std::string group = "Group1") {
  NativeRenderServer entry;
  entry.id = "vast-" + std::to_string(instance);
  entry.name = "Vast " + std::to_string(instance);
  entry.group = std::move(group);
  entry.address = std::move(address);
  entry.maxJobs = 2;
  entry.vastInstanceID = instance;
  return entry;
}

NativeRenderServer handMade(std::string id, std::string address) {
  NativeRenderServer entry;
  entry.id = std::move(id);
  entry.name = "Mine";
  entry.group = "Home";
  entry.address = std::move(address);
  entry.credentialOverride = "my-key";
  return entry;
}

VastRental rental(std::int64_t instance, std::optional<std::string> group, std::optional<int> maxJobs) {
  VastRental record;
  record.id = "r" + std::to_string(instance);
  record.message = "Ready";
  record.instanceID = instance;
  record.group = std::move(group);
  record.maxJobs = maxJobs;
  return record;
}

std::vector<std::string> ids(const std::vector<NativeRenderServer>& servers) {
  std::vector<std::string> list;
  for (const auto& server : servers) list.push_back(server.id);
  return list;
}

TEST(RentedServerMerge, NewInstancesAreAppendedInIdOrder) {
  NativeRenderConfiguration configuration;
  configuration.active = "server:x";
  configuration.mergeVast({{12, "127.0.0.1:9001"}, {7, "127.0.0.1:9002"}}, {7, 12}, {});
  ASSERT_EQ(ids(configuration.servers), (std::vector<std::string>{"vast-7", "vast-12"}));
  const auto& first = configuration.servers[0];
  EXPECT_EQ(first.name, "Vast 7");
  EXPECT_EQ(first.group, "Group1");
  EXPECT_EQ(first.maxJobs, 2);
  EXPECT_EQ(first.address, "http://127.0.0.1:9002");
  EXPECT_TRUE(first.enabled);
  EXPECT_EQ(first.credentialAccount(), "vast-bridge-7");
  EXPECT_EQ(configuration.servers[1].name, "Vast 12");
  EXPECT_EQ(configuration.active, "server:x");
  EXPECT_EQ(configuration.declaredGroups, std::vector<std::string>{});
}

TEST(RentedServerMerge, NewEntriesTakeTheRentalsOrTheActiveGroup) {
  NativeRenderConfiguration configuration;
  configuration.active = "group:Day";
  configuration.mergeVast({{1, "10.0.0.1"}, {2, "10.0.0.2"}, {3, "10.0.0.3"}}, {1, 2, 3},
                          {rental(2, "Early", 9), rental(2, "Night", 6), rental(3, "", 4)});
  ASSERT_EQ(configuration.servers.size(), 3u);
  EXPECT_EQ(configuration.servers[0].group, "Day");
  EXPECT_EQ(configuration.servers[0].maxJobs, 2);
  EXPECT_EQ(configuration.servers[1].group, "Night");
  EXPECT_EQ(configuration.servers[1].maxJobs, 6);
  EXPECT_EQ(configuration.servers[2].group, "Day");
  EXPECT_EQ(configuration.servers[2].maxJobs, 4);
}

TEST(RentedServerMerge, ParkedEntryComesBackWithTheUsersSettings) {
  NativeRenderConfiguration configuration;
  auto entry = rented(5, "http://10.0.0.5:8189");
  entry.name = "Big GPU";
  entry.group = "Night";
  entry.maxJobs = 4;
  entry.enabled = false;
  auto stale = rented(5, "http://10.0.0.99:8189");
  stale.name = "stale copy";
  configuration.servers = {entry, handMade("h", "10.0.0.1")};
  configuration.standbyVastServers = std::vector<NativeRenderServer>{stale};

  configuration.mergeVast({}, {5}, {});
  EXPECT_EQ(ids(configuration.servers), std::vector<std::string>{"h"});
  ASSERT_EQ(configuration.standbyVastServers->size(), 1u);
  EXPECT_EQ(configuration.standbyVastServers->front(), entry);

  // It returns at a new address; a hand-made entry at that address gives way.
  configuration.servers.push_back(handMade("h2", "http://10.0.0.7:8189"));
  configuration.mergeVast({{5, "10.0.0.7"}}, {5}, {});
  ASSERT_EQ(ids(configuration.servers), (std::vector<std::string>{"h", "vast-5"}));
  auto back = configuration.servers.back();
  EXPECT_EQ(back.name, "Big GPU");
  EXPECT_EQ(back.group, "Night");
  EXPECT_EQ(back.maxJobs, 4);
  EXPECT_FALSE(back.enabled);
  EXPECT_EQ(back.address, "http://10.0.0.7:8189");
  EXPECT_EQ(configuration.standbyVastServers, std::vector<NativeRenderServer>{});
}

TEST(RentedServerMerge, HandMadeEntryAtTheSameAddressIsAdopted) {
  NativeRenderConfiguration configuration;
  configuration.servers = {handMade("h", "127.0.0.1:9001")};
  configuration.mergeVast({{12, "http://127.0.0.1:9001"}}, {12}, {});
  ASSERT_EQ(configuration.servers.size(), 1u);
  const auto& adopted = configuration.servers[0];
  EXPECT_EQ(adopted.id, "h");
  EXPECT_EQ(adopted.vastInstanceID, 12);
  EXPECT_FALSE(adopted.credentialOverride);
  EXPECT_EQ(adopted.name, "Mine");
  EXPECT_EQ(adopted.group, "Home");
  EXPECT_EQ(adopted.address, "127.0.0.1:9001");
  EXPECT_EQ(adopted.credentialAccount(), "vast-bridge-12");
}

TEST(RentedServerMerge, KnownEntryFollowsItsAddress) {
  NativeRenderConfiguration configuration;
  configuration.servers = {rented(3, "http://10.0.0.3:8189")};
  configuration.mergeVast({{3, "10.0.0.33:7000"}}, {3}, {});
  ASSERT_EQ(configuration.servers.size(), 1u);
  EXPECT_EQ(configuration.servers[0].address, "http://10.0.0.33:7000");
}

TEST(RentedServerMerge, EmptyPresentClearsTheStandbyList) {
  NativeRenderConfiguration configuration;
  auto loose = handMade("loose", "10.0.0.4");
  configuration.servers = {rented(4, "http://10.0.0.4:8189")};
  configuration.standbyVastServers = std::vector<NativeRenderServer>{loose, rented(8, "10.0.0.8")};
  configuration.mergeVast({}, {}, {});
  EXPECT_TRUE(configuration.servers.empty());
  EXPECT_EQ(configuration.standbyVastServers, std::vector<NativeRenderServer>{});

  NativeRenderConfiguration absent;
  absent.standbyVastServers.reset();
  absent.mergeVast({}, {}, {});
  EXPECT_EQ(absent.standbyVastServers, std::vector<NativeRenderServer>{});
}

TEST(RentedServerMerge, IgnoredAndInvalidInstancesAddNothing) {
  NativeRenderConfiguration configuration;
  configuration.ignoredVastInstances = std::vector<std::int64_t>{9};
  configuration.mergeVast({{9, "10.0.0.9"}, {10, "ftp://10.0.0.10"}, {11, "10.0.0.11/path"}}, {9, 10, 11}, {});
  EXPECT_TRUE(configuration.servers.empty());
}

TEST(RentedServerMerge, OlderVastGroupMovesToTheRentalsGroup) {
  struct Case {
    std::string label;
    std::string active;
    std::vector<std::string> declared;
    int maxJobs;
    std::string group;
    int expectedJobs;
  };
  const Case cases[] = {
      {"moves, limit 2 follows the record", "", {}, 2, "Night", 6},
      {"moves, own limit stays", "", {}, 3, "Night", 3},
      {"declared Vast stays", "", {"Vast"}, 2, "Vast", 2},
      {"active Vast stays", "group:Vast", {}, 2, "Vast", 2},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.label);
    NativeRenderConfiguration configuration;
    configuration.active = item.active;
    configuration.declaredGroups = item.declared;
    auto entry = rented(1, "http://10.0.0.1:8189", "Vast");
    entry.maxJobs = item.maxJobs;
    configuration.servers = {entry};
    configuration.mergeVast({{1, "10.0.0.1"}}, {1}, {rental(1, "Night", 6)});
    EXPECT_EQ(configuration.servers[0].group, item.group);
    EXPECT_EQ(configuration.servers[0].maxJobs, item.expectedJobs);
    EXPECT_EQ(configuration.active, item.active);
  }
}

}  // namespace
