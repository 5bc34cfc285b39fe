#include "Vellumbright/Settings/RenderServerModel.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/UserDefaults.hpp"
#include "TestSupport/TempDir.hpp"

namespace vb {
namespace {

class RenderServerModelTest : public ::testing::Test {
 protected:
  test::TempDir folder;
  platform::UserDefaults defaults{"render-servers-test", folder.path()};
};

TEST_F(RenderServerModelTest, FirstLaunchStoresTheDefaultGroup) {
  RenderServerModel model(&defaults);
  EXPECT_FALSE(model.error());
  const auto& configuration = model.configuration();
  EXPECT_TRUE(configuration.servers.empty());
  EXPECT_EQ(configuration.declaredGroups, std::vector<std::string>{"Group1"});
  EXPECT_EQ(configuration.active, "group:Group1");
  const auto stored = defaults.value(NativeRenderConfiguration::settingKey);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->get<NativeRenderConfiguration>(), configuration);
  EXPECT_TRUE((*stored)["falEnabled"].get<bool>());
  EXPECT_EQ((*stored)["falMaxJobs"], 5);
}

TEST_F(RenderServerModelTest, AnOlderBridgeAddressBecomesOneServer) {
  defaults.set(RenderServerModel::legacyBridgeKey, "192.168.1.20");
  RenderServerModel model(&defaults);
  const auto& configuration = model.configuration();
  ASSERT_EQ(configuration.servers.size(), 1u);
  const auto& server = configuration.servers.front();
  EXPECT_EQ(server.name, "Comfy bridge");
  EXPECT_EQ(server.address, "192.168.1.20");
  EXPECT_EQ(server.group, "");
  EXPECT_TRUE(server.enabled);
  EXPECT_EQ(server.maxJobs, 1);
  EXPECT_EQ(configuration.active, "server:" + server.id);
  EXPECT_EQ(configuration.declaredGroups, std::vector<std::string>{}) << "the default group comes next launch";
  EXPECT_EQ(defaults.value(NativeRenderConfiguration::settingKey)->get<NativeRenderConfiguration>(), configuration);
  EXPECT_EQ(defaults.string(RenderServerModel::legacyBridgeKey), "192.168.1.20") << "never removed";

  RenderServerModel next(&defaults);
  EXPECT_EQ(next.configuration().declaredGroups, std::vector<std::string>{"Group1"});
  EXPECT_EQ(next.configuration().active, "server:" + server.id);
}

TEST_F(RenderServerModelTest, DamagedDataSetsTheErrorAndStaysInPlace) {
  struct Case {
    const char* name;
    nlohmann::json stored;
  };
  const std::vector<Case> cases = {
      {"text that is not JSON", "{servers: oops"},
      {"an object missing required keys", {{"servers", nlohmann::json::array()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    defaults.set(NativeRenderConfiguration::settingKey, c.stored);
    RenderServerModel model(&defaults);
    ASSERT_TRUE(model.error());
    EXPECT_FALSE(model.error()->empty());
    EXPECT_EQ(model.configuration(), NativeRenderConfiguration());
    EXPECT_EQ(defaults.value(NativeRenderConfiguration::settingKey), c.stored);
  }
}

TEST_F(RenderServerModelTest, AnUnusableActiveTargetFallsBackAndIsStored) {
  NativeRenderConfiguration stored;
  NativeRenderServer server;
  server.id = "a";
  server.name = "Box A";
  server.address = "127.0.0.1:8189";
  stored.servers = {server};
  stored.active = "server:gone";
  stored.declaredGroups = std::vector<std::string>{"Group1"};
  defaults.set(NativeRenderConfiguration::settingKey, nlohmann::json(stored));
  RenderServerModel model(&defaults);
  EXPECT_EQ(model.configuration().active, "server:a");
  EXPECT_EQ(defaults.value(NativeRenderConfiguration::settingKey)->get<NativeRenderConfiguration>().active, "server:a");
}

TEST_F(RenderServerModelTest, PersistStoresAndClearsTheError) {
  defaults.set(NativeRenderConfiguration::settingKey, "not json");
  RenderServerModel model(&defaults);
  ASSERT_TRUE(model.error());
  int configurationSignals = 0;
  int errorSignals = 0;
  QObject::connect(&model, &RenderServerModel::configurationChanged, [&] { ++configurationSignals; });
  QObject::connect(&model, &RenderServerModel::errorChanged, [&] { ++errorSignals; });
  NativeRenderConfiguration next = NativeRenderConfiguration().withDefaultGroup();
  model.persist(next);
  EXPECT_EQ(model.configuration(), next);
  EXPECT_FALSE(model.error());
  EXPECT_EQ(configurationSignals, 1);
  EXPECT_EQ(errorSignals, 1);
  model.persist(next);
  EXPECT_EQ(configurationSignals, 1) << "an equal value tells nobody";
  EXPECT_EQ(defaults.value(NativeRenderConfiguration::settingKey)->get<NativeRenderConfiguration>(), next);
}

}  // namespace
}  // namespace vb
