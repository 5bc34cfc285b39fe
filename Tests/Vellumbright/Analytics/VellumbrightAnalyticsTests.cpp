#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/UserDefaults.hpp"
#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/StudioModel/SessionTimers.hpp"
#include "../StudioTestSupport.hpp"

namespace vb {
namespace {

namespace A = VellumbrightAnalytics;

TEST(VellumbrightAnalytics, EventNames) {
  struct Case {
    std::string name;
    bool valid;
  };
  for (const auto& [name, valid] : std::vector<Case>{{"a", true},
                                                     {std::string(40, 'a'), true},
                                                     {std::string(41, 'a'), false},
                                                     {"1st", false},
                                                     {"_x", false},
                                                     {"Open", false},
                                                     {"open-app", false},
                                                     {"open_app_2", true},
                                                     {"", false}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(A::validEventName(name), valid);
  }
}

TEST(VellumbrightAnalytics, ParametersAreCutCountedAndCarryTheContext) {
  A::context = [] { return std::map<std::string, std::int64_t>{{"selected_take_count", -2}, {"chapter_take_count", 7}}; };
  const auto built = A::parameters("start_engine", std::string(150, 'v'), "c_33952dbe7f19f2e5", "button",
                                   std::string("x"), std::string(""), -3, true);
  A::context = nullptr;
  ASSERT_TRUE(built);
  const auto& p = *built;
  EXPECT_EQ(std::get<std::string>(p.at("view_name")), std::string(100, 'v'));
  EXPECT_EQ(std::get<std::string>(p.at("control_id")), "c_33952dbe7f19f2e5");
  EXPECT_EQ(std::get<std::string>(p.at("control_type")), "button");
  EXPECT_EQ(std::get<std::string>(p.at("event_schema")), "1");
  EXPECT_EQ(std::get<std::string>(p.at("selection")), "x");
  EXPECT_EQ(std::get<std::string>(p.at("model")), "chapter_default");
  EXPECT_EQ(std::get<std::int64_t>(p.at("item_count")), 0);
  EXPECT_EQ(std::get<std::string>(p.at("option_enabled")), "true");
  EXPECT_EQ(std::get<std::int64_t>(p.at("selected_take_count")), 0);
  EXPECT_EQ(std::get<std::int64_t>(p.at("chapter_take_count")), 7);
  EXPECT_EQ(p.count("connected_server_count"), 0u);
  EXPECT_FALSE(A::parameters("Bad-Name", "v", "c", "k"));
}

TEST(VellumbrightAnalytics, UnknownModelsAreLeftOut) {
  const auto built = A::parameters("pick_model", "v", "c", "picker", std::nullopt, std::string("my-local-model"));
  ASSERT_TRUE(built);
  EXPECT_EQ(built->count("model"), 0u);
  EXPECT_EQ(std::get<std::string>(A::parameters("pick_model", "v", "c", "picker", std::nullopt,
                                                std::string("none"))->at("model")),
            "none");
}

TEST(VellumbrightAnalytics, ConsentStates) {
  auto& defaults = platform::UserDefaults::standard();
  defaults.remove(A::consentKey);
  EXPECT_TRUE(A::needsConsent());
  EXPECT_FALSE(A::enabled());
  defaults.set(A::consentKey, "yes");
  EXPECT_FALSE(A::needsConsent());
  EXPECT_FALSE(A::enabled());
  defaults.set(A::consentKey, true);
  EXPECT_TRUE(A::enabled());
  A::start();  // no analytics package: nothing is configured, nothing is sent
  EXPECT_FALSE(A::configured());
  A::record("open_app", "studio", "app_launch", "lifecycle");
  defaults.remove(A::consentKey);
}

TEST(VellumbrightAnalytics, Workspaces) {
  EXPECT_EQ(A::workspaceID("Takes"), "takes");
  EXPECT_EQ(A::workspaceID("Assets"), "characters_objects");
  EXPECT_EQ(A::workspaceID("Storyboards"), "storyboards");
  EXPECT_FALSE(A::workspaceID("Timeline"));
}

TEST(VellumbrightAnalytics, TextEditsReportOnceTypingPauses) {
  auto& defaults = platform::UserDefaults::standard();
  auto clock = std::make_shared<ManualSessionTimers>();
  A::editTimers = clock;
  std::vector<A::Parameters> seen;
  A::sink = [&](const std::string& event, const A::Parameters& p) {
    EXPECT_EQ(event, "manage_costs");
    seen.push_back(p);
  };
  defaults.set(A::consentKey, true);
  for (int edit = 0; edit < 3; ++edit) {
    A::textEdited("manage_costs", "cost_settings_section", "c_a32a687f2c5f325f", "text_field");
    clock->advance(0.3);
    test::processPendingEvents();
  }
  EXPECT_TRUE(seen.empty());
  clock->advance(0.49);
  test::processPendingEvents();
  EXPECT_TRUE(seen.empty());
  clock->advance(0.01);
  test::processPendingEvents();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(std::get<std::string>(seen[0].at("control_id")), "c_a32a687f2c5f325f");
  EXPECT_EQ(seen[0].count("selection"), 0u);

  // Sharing turned off while an edit waits: nothing is reported.
  A::textEdited("manage_costs", "cost_settings_section", "c_a32a687f2c5f325f", "text_field");
  defaults.remove(A::consentKey);
  clock->advance(1);
  test::processPendingEvents();
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(clock->sleepers(), 0);
  A::sink = nullptr;
  A::editTimers = nullptr;
}

}  // namespace
}  // namespace vb
