// What the take viewers' tests share: a studio with media, its usage events recorded by control id,
// and video players that only record what they are asked.
#pragma once

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <QPushButton>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../StudioModel/StudioMediaSupport.hpp"
#include "Platform/UserDefaults.hpp"
#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"

namespace vb::test {

// One take, "t1", with `renders` finished renders r1… stored as render-r1.mp4…
inline nlohmann::json chapterWithRenders(int renders) {
  nlohmann::json document = chapterDocument(chapterA, 1);
  document["shots"][0]["id"] = "t1";
  nlohmann::json jobs = nlohmann::json::array();
  for (int i = 1; i <= renders; ++i) {
    const std::string n = std::to_string(i);
    jobs.push_back({{"id", "r" + n}, {"shotId", "t1"}, {"status", "completed"}, {"file", "render-r" + n + ".mp4"}});
  }
  document["renderJobs"] = jobs;
  return document;
}

class TakeViewerFixture : public StudioMediaFixture {
 protected:
  struct Event {
    std::string event;
    std::string control;
    bool operator==(const Event&) const = default;
  };

  void SetUp() override {
    platform::UserDefaults::standard().set(VellumbrightAnalytics::consentKey, true);
    VellumbrightAnalytics::sink = [this](const std::string& event, const VellumbrightAnalytics::Parameters& p) {
      const auto control = p.find("control_id");
      events.push_back({event, control == p.end() ? std::string() : std::get<std::string>(control->second)});
    };
  }
  // A suite resets its own view first, then calls this.
  void TearDown() override {
    VellumbrightAnalytics::sink = nullptr;
    platform::UserDefaults::standard().remove(VellumbrightAnalytics::consentKey);
    StudioMediaFixture::TearDown();
  }

  // Players for the viewers: each is kept so a test can read what it was told.
  void recordVideoPlayers() {
    makeVideoPlayer = [this] {
      videos.push_back(std::make_shared<FakeVideo>());
      return std::make_unique<SettableVideoPlayer>(videos.back());
    };
  }

  static void click(QPushButton* button) {
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(button->isEnabled());
    button->click();
    processPendingEvents();
  }

  std::vector<std::shared_ptr<FakeVideo>> videos;
  std::vector<Event> events;
};

}  // namespace vb::test
