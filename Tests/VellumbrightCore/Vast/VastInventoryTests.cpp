#include "VellumbrightCore/Vast/VastInventory.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "TestSupport/FailureMessage.hpp"
#include "VellumbrightCore/Services/NativeProviderKey.hpp"
#include "VellumbrightCore/Vast/NativeVast.hpp"
#include "VellumbrightCore/Vast/VastFake.hpp"

namespace vb {
namespace {

using nlohmann::json;
using test::VastReply;

class VastInventory : public test::VastManagerTest {};

TEST_F(VastInventory, WithoutAKeyNothingIsAsked) {
  NativeSecrets::save("", "vast");
  const std::string message = test::failureMessage([&] { manager->instances(); });
  EXPECT_EQ(message.rfind("Renting and managing GPU servers needs a", 0), 0u) << message;
  const std::string ending = " Then add it in Settings → Connections.";
  ASSERT_GE(message.size(), ending.size());
  EXPECT_EQ(message.substr(message.size() - ending.size()), ending);
  EXPECT_EQ(message, NativeProviderKey::missingMessage("vast", "Renting and managing GPU servers"));
  EXPECT_TRUE(fake->log().empty());
}

TEST_F(VastInventory, AddressMustBeHttpsBeforeTheKeyIsRead) {
  bool asked = false;
  NativeVast plain(folder.path(), [&](const std::string&) {
    asked = true;
    return std::optional<std::string>("k");
  });
  for (const std::string address : {"http://127.0.0.1:1/api/", "ftp://vast.test/api/", "not an address"}) {
    SCOPED_TRACE(address);
    NativeVast::base.set(address);
    EXPECT_EQ(test::failureMessage([&] { plain.instances(); }), "The Vast address must be an https address.");
  }
  EXPECT_FALSE(asked);
  EXPECT_TRUE(fake->log().empty());
}

TEST_F(VastInventory, PagesAreMergedByIdAfterAPause) {
  fake->answerInTurn("GET /api/v1/instances/",
                     {VastReply::json({{"instances", {{{"id", 5}}, {{"id", 3}}}}, {"next_token", "t1"}}),
                      VastReply::json({{"instances", {{{"id", 3}, {"label", "b"}}}}, {"next_token", nullptr}})});
  const std::vector<VastInstance> found = manager->instances();
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].id, 3);
  EXPECT_EQ(found[0].label, "b");
  EXPECT_EQ(found[1].id, 5);
  EXPECT_EQ(found[1].label, "Instance 5");
  EXPECT_EQ(found[1].gpu, "GPU");
  EXPECT_EQ(found[1].status, "unknown");
  EXPECT_EQ(found[1].hourly, std::nullopt);
  EXPECT_EQ(waits, std::vector<double>{1.1});

  const auto log = fake->log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].query, (std::map<std::string, std::string>{{"limit", "25"}}));
  EXPECT_EQ(log[1].query, (std::map<std::string, std::string>{{"limit", "25"}, {"after_token", "t1"}}));
}

TEST_F(VastInventory, OnePageEndsWithoutAPause) {
  for (const std::optional<json>& next : {std::optional<json>(nullptr), std::optional<json>(""), std::optional<json>()}) {
    SCOPED_TRACE(next ? next->dump() : "absent");
    json page = {{"instances", json::array()}};
    if (next) page["next_token"] = *next;
    fake->answerInTurn("GET /api/v1/instances/", {VastReply::json(page)});
    EXPECT_TRUE(manager->instances().empty());
  }
  EXPECT_TRUE(waits.empty());
  EXPECT_EQ(fake->log().size(), 3u);
}

TEST_F(VastInventory, MalformedRepliesFailTheWholeRead) {
  struct Case {
    std::vector<json> pages;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{{{"instances", {{{"id", 1}}}}, {"next_token", "t1"}}, {{"instances", json::array()}, {"next_token", "t1"}}},
       "Vast repeated its pagination token."},
      {{{{"instances", {{{"id", 12.5}}}}}}, "Vast returned an invalid instance ID."},
      {{{{"instances", {{{"id", "7"}}}}}}, "Vast returned an invalid instance ID."},
      {{{{"instances", {{{"id", 0}}}}}}, "Vast returned an invalid instance ID."},
      {{{{"instances", {{{"id", -5}}}}}}, "Vast returned an invalid instance ID."},
      {{{{"instances", {{{"label", "x"}}}}}}, "Vast returned an invalid instance ID."},
      {{{{"instances", json::array()}, {"next_token", 4}}}, "Invalid Vast pagination token."},
      {{{{"instances", {1, 2}}}}, "Vast returned an invalid instance list."},
      {{{{"next_token", nullptr}}}, "Vast returned an invalid instance list."},
      {{{{"success", false}, {"error", "bad_key"}}}, "Vast GET instances/?limit=25 failed: bad_key"},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.expected);
    std::vector<VastReply> replies;
    for (const json& page : item.pages) replies.push_back(VastReply::json(page));
    fake->answerInTurn("GET /api/v1/instances/", replies);
    EXPECT_EQ(test::failureMessage([&] { manager->instances(); }), item.expected);
  }
}

TEST_F(VastInventory, InstanceFieldsAreReadLeniently) {
  fake->answerInTurn("GET /api/v1/instances/",
                     {VastReply::json({{"instances",
                                        {{{"id", 9},
                                          {"label", ""},
                                          {"gpu_name", "RTX PRO 6000"},
                                          {"actual_status", "running"},
                                          {"dph_total", "0.45"},
                                          {"machine_id", 42.0},
                                          {"public_ipaddr", "203.0.113.5"},
                                          {"machine_dir_ssh_port", 40022}},
                                         {{"id", 10}, {"dph_total", " 0.45"}, {"machine_id", "42"}},
                                         {{"id", 11}, {"dph_total", -1}, {"machine_id", 42.5}}}}})});
  const auto found = manager->instances();
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].label, "");
  EXPECT_EQ(found[0].gpu, "RTX PRO 6000");
  EXPECT_EQ(found[0].status, "running");
  EXPECT_EQ(found[0].hourly, 0.45);
  EXPECT_EQ(found[0].machineID, 42);
  EXPECT_EQ(found[0].endpoints, (std::vector<VastEndpoint>{{"203.0.113.5", 40022}}));
  EXPECT_EQ(found[1].hourly, std::nullopt);
  EXPECT_EQ(found[1].machineID, 42);
  EXPECT_EQ(found[2].hourly, std::nullopt);
  EXPECT_EQ(found[2].machineID, std::nullopt);
}

TEST(VastEndpoints, AddressesInOrderWithoutRepeatsOrOptions) {
  const json item = {{"public_ipaddr", "203.0.113.5"},
                     {"ports", {{"22/tcp", {{{"HostPort", "40022"}}}}}},
                     {"machine_dir_ssh_port", 40022},
                     {"ssh_host", "198.51.100.7"},
                     {"ssh_port", 30022}};
  EXPECT_EQ(NativeVast::endpoints(item),
            (std::vector<VastEndpoint>{{"203.0.113.5", 40022}, {"198.51.100.7", 30022}}));

  struct Case {
    json host, port;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"-oProxyCommand=x", 22, false}, {"", 22, false},        {"a b", 22, false},  {"host\n", 22, false},
      {"ssh.example", "22x", false},   {"ssh.example", 0, false}, {"ssh.example", 65536, false},
      {"ssh.example", 22.5, false},    {"ssh.example", true, false}, {"ssh.example", nullptr, false},
      {5, 22, false},                  {"ssh.example", "+22", true}, {"ssh.example", 65535, true},
      {"a-1.example", "1", true},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.host.dump() + " " + item.port.dump());
    const auto found = NativeVast::endpoints({{"ssh_host", item.host}, {"ssh_port", item.port}});
    EXPECT_EQ(found.size(), item.kept ? 1u : 0u);
  }
  EXPECT_TRUE(NativeVast::endpoints({{"ports", {{"22/tcp", {1}}}}, {"public_ipaddr", "h"}}).empty());
}

TEST(VastNumbers, NumbersAndIdentifiersAreReadLeniently) {
  struct Case {
    json value;
    std::optional<double> number;
    std::optional<std::int64_t> identifier;
  };
  const std::vector<Case> cases = {
      {0.45, 0.45, std::nullopt},      {"0.45", 0.45, std::nullopt},   {" 0.45", std::nullopt, std::nullopt},
      {"0.45 ", std::nullopt, std::nullopt}, {"abc", std::nullopt, std::nullopt}, {-1, std::nullopt, std::nullopt},
      {0, 0.0, std::nullopt},           {42, 42.0, 42},                 {42.0, 42.0, 42},
      {42.5, 42.5, std::nullopt},       {"42", 42.0, 42},               {"+7", 7.0, 7},
      {"1e3", 1000.0, 1000},            {"inf", std::nullopt, std::nullopt}, {"nan", std::nullopt, std::nullopt},
      {true, std::nullopt, std::nullopt}, {nullptr, std::nullopt, std::nullopt},
      {json(std::uint64_t{18446744073709551615ULL}), 18446744073709551615.0, std::nullopt},
      {json(std::uint64_t{9223372036854775807ULL}), 9223372036854775807.0, 9223372036854775807LL},
      {9.3e18, 9.3e18, std::nullopt},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.value.dump());
    EXPECT_EQ(NativeVast::number(&item.value), item.number);
    EXPECT_EQ(NativeVast::identifier(&item.value), item.identifier);
  }
  EXPECT_EQ(NativeVast::number(nullptr), std::nullopt);
}

TEST(VastInstanceRecord, JsonFormLeavesOutAbsentValues) {
  VastInstance instance{7, "a", "GPU", "running", std::nullopt, {{"h", 22}}, std::nullopt};
  json stored = instance;
  EXPECT_EQ(stored, (json{{"id", 7}, {"label", "a"}, {"gpu", "GPU"}, {"status", "running"},
                          {"endpoints", {{{"host", "h"}, {"port", 22}}}}}));
  EXPECT_EQ(stored.get<VastInstance>(), instance);
  instance.hourly = 0.5;
  instance.machineID = 3;
  EXPECT_EQ(json(instance).get<VastInstance>(), instance);
  stored.erase("status");
  EXPECT_EQ(test::failureMessage([&] { (void)stored.get<VastInstance>(); }),
            "Can't read the server record: \"status\" is missing.");
}

}  // namespace
}  // namespace vb
