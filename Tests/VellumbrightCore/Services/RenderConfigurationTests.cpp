#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "VellumbrightCore/CloudProviders/NativeHiggsfield.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"
#include "VellumbrightCore/Services/NativeRenderConfiguration.hpp"

namespace {

using vb::NativeRenderConfiguration;
using vb::NativeRenderServer;

const std::string entryMessage =
    "Enter a server name (up to 100 characters), a group up to 100 characters, and a job limit of 1–200.";
const std::string limitMessage = "Job limits must be 1–200 and server IDs must be unique.";
const std::string addressMessage = "Each bridge address may appear only once, so its job limit is counted correctly.";
const std::string bridgeMessage =
    "Enter an IP or hostname with a port, or an HTTP/HTTPS base URL without a path, query or credentials.";

NativeRenderServer server(std::string id, std::string group = "", bool enabled = true, std::string address = "") {
  NativeRenderServer entry;
  entry.id = std::move(id);
  entry.name = "Server " + entry.id;
  entry.group = std::move(group);
  entry.enabled = enabled;
  static int next = 10;
  entry.address = address.empty() ? "10.0.1." + std::to_string(next++) : address;
  return entry;
}

std::string repeated(const std::string& piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

// Validation that fails must name the problem and leave the configuration alone.
std::string failure(const NativeRenderConfiguration& configuration) {
  NativeRenderConfiguration before = configuration;
  try {
    configuration.validated();
  } catch (const vb::NativeFailure& failure) {
    EXPECT_EQ(configuration, before);
    return failure.message;
  }
  return "";
}

TEST(RenderConfiguration, EmptyConfigurationValidatesToTheDefaultGroup) {
  NativeRenderConfiguration configuration;
  configuration.declaredGroups.reset();
  auto valid = configuration.validated();
  EXPECT_EQ(valid.active, "group:Group1");
  EXPECT_EQ(valid.declaredGroups, std::vector<std::string>{"Group1"});
  EXPECT_TRUE(configuration.isUnconfigured());
  EXPECT_FALSE(valid.isUnconfigured());
}

TEST(RenderConfiguration, NamesGroupsAndLimitsAreChecked) {
  const std::string e = "e\xCC\x81";  // e + combining acute: one user-perceived character
  struct Case {
    std::string name;
    std::string group;
    int maxJobs;
    bool passes;
  };
  const Case cases[] = {
      {repeated(e, 100), "", 1, true},
      {repeated(e, 101), "", 1, false},
      {"  \n ", "", 1, false},
      {"A", repeated(e, 100), 200, true},
      {"A", repeated(e, 101), 2, false},
      {"A", "", 0, false},
      {"A", "", 201, false},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name.size());
    NativeRenderConfiguration configuration;
    auto entry = server("s1");
    entry.name = item.name;
    entry.group = item.group;
    entry.maxJobs = item.maxJobs;
    configuration.servers = {entry};
    EXPECT_EQ(failure(configuration), item.passes ? "" : entryMessage);
  }
}

TEST(RenderConfiguration, ValidationTrimsAndNormalises) {
  NativeRenderConfiguration configuration;
  auto entry = server("s1", "  Night \n", true, " 10.0.0.2\n");
  entry.name = "\tRender box ";
  configuration.servers = {entry};
  configuration.active = "group:Night";
  auto valid = configuration.validated();
  EXPECT_EQ(valid.servers[0].name, "Render box");
  EXPECT_EQ(valid.servers[0].group, "Night");
  EXPECT_EQ(valid.servers[0].address, "http://10.0.0.2:8189");
  EXPECT_EQ(valid.active, "group:Night");
  EXPECT_EQ(valid.declaredGroups, std::vector<std::string>{"Group1"});
}

TEST(RenderConfiguration, LimitsIdsAndAddressesMustBeDistinctAndValid) {
  struct Case {
    std::string label;
    std::function<void(NativeRenderConfiguration&)> change;
    std::string message;
  };
  const Case cases[] = {
      {"bridge named fal", [](auto& c) { c.servers = {server("fal")}; }, limitMessage},
      {"bridge named dezezeriv", [](auto& c) { c.servers = {server("dezezeriv")}; }, limitMessage},
      {"duplicate ids", [](auto& c) { c.servers = {server("a", "", true, "10.0.0.2"), server("a", "", true, "10.0.0.3")}; },
       limitMessage},
      {"fal limit 0", [](auto& c) { c.falMaxJobs = 0; }, limitMessage},
      {"higgsfield limit 201 while off", [](auto& c) { c.higgsfieldMaxJobs = 201; }, limitMessage},
      {"same bridge twice",
       [](auto& c) { c.servers = {server("a", "", true, "10.0.0.2"), server("b", "", true, "http://10.0.0.2:8189")}; },
       addressMessage},
      {"disabled server without address", [](auto& c) {
         auto entry = server("a", "", false);
         entry.address = "";
         c.servers = {entry};
       },
       bridgeMessage},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.label);
    NativeRenderConfiguration configuration;
    item.change(configuration);
    EXPECT_EQ(failure(configuration), item.message);
  }
}

TEST(RenderConfiguration, UnusableActiveFallsBack) {
  NativeRenderConfiguration configuration;
  configuration.servers = {server("a", "", false, "10.0.0.2"), server("b", "", true, "10.0.0.3")};
  configuration.active = "server:a";  // disabled
  EXPECT_FALSE(configuration.isUsable("server:a"));
  EXPECT_EQ(configuration.validated().active, "server:b");

  auto parked = server("a", "", false, "10.0.0.9");
  configuration.standbyVastServers = std::vector<NativeRenderServer>{parked};
  EXPECT_TRUE(configuration.isUsable("server:a"));
  EXPECT_EQ(configuration.validated().active, "server:a");
}

TEST(RenderConfiguration, FallbackTarget) {
  struct Case {
    std::string label;
    std::vector<NativeRenderServer> servers;
    std::string target;
  };
  const Case cases[] = {
      {"two in one group", {server("a", "A"), server("b", "A")}, "group:A"},
      {"one without group", {server("a")}, "server:a"},
      {"one grouped, one not", {server("a", "A"), server("b")}, "group:Group1"},
      {"none enabled", {server("a", "A", false)}, "group:Group1"},
      {"none", {}, "group:Group1"},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.label);
    NativeRenderConfiguration configuration;
    configuration.servers = item.servers;
    configuration.higgsfieldEnabled = true;  // hosted services never count
    EXPECT_EQ(configuration.fallbackTarget(), item.target);
  }
}

TEST(RenderConfiguration, GroupsCandidatesAndHostedServices) {
  NativeRenderConfiguration configuration;
  configuration.servers = {server("b1", "B"), server("b2", "b"), server("a1", "A", false)};
  configuration.declaredGroups = std::vector<std::string>{"C", "B"};
  EXPECT_EQ(configuration.groups(), (std::vector<std::string>{"B", "C", "b"}));
  EXPECT_TRUE(configuration.isUsable("group:C"));
  EXPECT_TRUE(configuration.isWaitingGroup("group:C"));
  EXPECT_FALSE(configuration.isWaitingGroup("group:B"));
  EXPECT_FALSE(configuration.isUsable("group:A"));
  EXPECT_TRUE(configuration.candidates("").empty());

  configuration.falEnabled = true;  // the carried switch alone adds nothing
  configuration.higgsfieldEnabled = true;
  configuration.heygenEnabled = false;
  auto all = configuration.renderServers();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all.back().id, "higgsfield");
  EXPECT_EQ(all.back().maxJobs, 2);
  EXPECT_EQ(configuration.candidates("server:higgsfield").size(), 1u);
  EXPECT_EQ(configuration.candidates("group:B").front().id, "b1");

  configuration.falRenderEnabled = true;
  configuration.dezeZerivEnabled = true;
  configuration.dezeZerivMaxJobs = 9;
  all = configuration.renderServers();
  std::vector<std::string> ids;
  for (const auto& entry : all) ids.push_back(entry.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"b1", "b2", "a1", "fal", "higgsfield", "dezezeriv"}));
  EXPECT_EQ(all[3].maxJobs, 5);
  EXPECT_EQ(all[5].maxJobs, 9);
}

TEST(RenderConfiguration, NewServerJoinsTheWaitingActiveGroup) {
  NativeRenderConfiguration configuration;
  configuration.declaredGroups = std::vector<std::string>{"Night"};
  configuration.active = "group:Night";
  auto entry = configuration.newServer();
  EXPECT_EQ(entry.group, "Night");
  EXPECT_EQ(entry.name, "New server");
  EXPECT_EQ(entry.maxJobs, 1);
  EXPECT_EQ(entry.id.size(), 36u);
  EXPECT_TRUE(configuration.servers.empty());
  configuration.active = "";
  EXPECT_EQ(configuration.newServer().group, "");
}

TEST(RenderConfiguration, CredentialAccounts) {
  auto entry = server("abc");
  EXPECT_EQ(entry.credentialAccount(), "render-server-abc");
  entry.vastInstanceID = 12345;
  EXPECT_EQ(entry.credentialAccount(), "vast-bridge-12345");
  entry.credentialOverride = "";
  EXPECT_EQ(entry.credentialAccount(), "");
}

TEST(RenderConfiguration, GroupRenamesMoveTheActiveTarget) {
  NativeRenderConfiguration earlier;
  earlier.servers = {server("a", "Old"), server("b", "Old"), server("c", "Keep")};
  earlier.active = "group:Old";

  auto renamed = earlier;
  renamed.servers[0].group = renamed.servers[1].group = "New";
  EXPECT_EQ(renamed.groupRenames(earlier), (std::map<std::string, std::string>{{"Old", "New"}}));
  renamed.followGroupRenames(earlier);
  EXPECT_EQ(renamed.active, "group:New");

  auto split = earlier;
  split.servers[0].group = "X";
  split.servers[1].group = "Y";
  EXPECT_TRUE(split.groupRenames(earlier).empty());
  split.followGroupRenames(earlier);
  EXPECT_EQ(split.active, "group:Old");
}

TEST(RenderConfiguration, JsonKeepsAbsentListsAbsent) {
  auto json = nlohmann::json::parse(R"({
    "servers": [{"id": "a", "name": "A", "group": "", "address": "http://10.0.0.2:8189",
                 "enabled": true, "maxJobs": 2, "reviewReason": null, "extra": 1}],
    "active": "server:a", "falEnabled": true, "falMaxJobs": 5, "higgsfieldMaxJobs": null
  })");
  auto configuration = json.get<NativeRenderConfiguration>();
  EXPECT_FALSE(configuration.ignoredVastInstances);
  EXPECT_FALSE(configuration.standbyVastServers);
  EXPECT_FALSE(configuration.declaredGroups);
  EXPECT_FALSE(configuration.higgsfieldMaxJobs);
  EXPECT_FALSE(configuration.servers[0].reviewReason);
  nlohmann::json written = configuration;
  EXPECT_FALSE(written.contains("ignoredVastInstances"));
  EXPECT_FALSE(written.contains("higgsfieldMaxJobs"));
  EXPECT_FALSE(written["servers"][0].contains("reviewReason"));
  EXPECT_EQ(written.get<NativeRenderConfiguration>(), configuration);

  nlohmann::json fresh = NativeRenderConfiguration();
  EXPECT_EQ(fresh["ignoredVastInstances"], nlohmann::json::array());
  EXPECT_EQ(fresh["declaredGroups"], nlohmann::json::array());

  for (const char* key : {"falMaxJobs", "servers", "active", "falEnabled"}) {
    SCOPED_TRACE(key);
    auto missing = json;
    missing.erase(key);
    EXPECT_ANY_THROW(missing.get<NativeRenderConfiguration>());
  }
  auto wrongType = json;
  wrongType["servers"][0]["maxJobs"] = "2";
  EXPECT_ANY_THROW(wrongType.get<NativeRenderConfiguration>());
}

}  // namespace
