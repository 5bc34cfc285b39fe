/*
 * Gives take operation tests a studio whose outward effects land in plain vectors. SetUp installs
 * the player factory and the panel answer before it makes the studio, then starts the engine and
 * hooks the analytics sink. A test calls library() first, because model and operations stay null
 * until then. After that change() and stored() work on the saved chapter directly, while the model
 * keeps the page it read until load() runs again.
 */
#pragma once
// A started studio on a real library with one chapter of takes, a timeline model over it with a
// player that never plays, and the take operations with panels the test answers and a reveal it
// watches. Takes have no media of their own and the model previews audio, so nothing is probed.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QThreadPool>

#include "../StudioFixture.hpp"
#include "../StudioTasks.hpp"
#include "FakeTimelinePlayer.hpp"
#include "Platform/UserDefaults.hpp"
#include "TestSupport/ChapterLibrary.hpp"
#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/NativeTimeline/NativeTimelineModel.hpp"
#include "Vellumbright/NativeTimeline/TimelineTakeOperations.hpp"
#include "Vellumbright/StudioModel/TakeActions.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/MediaReferences.hpp"

namespace vb::test {

struct RecordedEvent {
  std::string event;
  VellumbrightAnalytics::Parameters parameters;
  // An absent parameter reads as an empty string, so a comparison fails with a message instead of
  // throwing. A parameter that holds another type than a string still throws from std::get.
  std::string text(const char* name) const {
    const auto found = parameters.find(name);
    return found == parameters.end() ? std::string() : std::get<std::string>(found->second);
  }
};

class TimelineOperationsFixture : public StudioFixture {
 protected:
  void SetUp() override {
    makeTimelinePlayer = [] { return std::make_unique<FakeTimelinePlayer>(); };
    // The answer comes at once, inside the call, and panelAnswer is read at that moment, so a test
    // can change it between two operations. An empty answer stands for a cancelled panel.
    presentPanel = [this](const FilePanel& panel, FilePanels::Answer answer) {
      panels.push_back(panel);
      answer(panelAnswer);
    };
    makeStudio();
    ASSERT_TRUE(startEngine());
    ASSERT_TRUE(settleShortCalls());
    platform::UserDefaults::standard().set(VellumbrightAnalytics::consentKey, true);
    VellumbrightAnalytics::sink = [this](const std::string& event, const VellumbrightAnalytics::Parameters& p) {
      events.push_back({event, p});
    };
  }

  // The sink captures this fixture, so it goes first. The operations pointer is dropped without a
  // delete because the model owns the object. The model is then closed, the short calls it started
  // are waited for, and it is destroyed before the base takes the studio down.
  void TearDown() override {
    VellumbrightAnalytics::sink = nullptr;
    platform::UserDefaults::standard().remove(VellumbrightAnalytics::consentKey);
    operations = nullptr;
    if (model) model->close();
    settleShortCalls();
    model.reset();
    StudioFixture::TearDown();
  }

  std::shared_ptr<NativeEngine> engine() { return studio->session().engine(); }
  std::filesystem::path media() { return ChapterMedia(*engine(), chapterA).folder(); }

  // Stores chapter A with `count` takes after `edit`, selects it and opens the timeline on its
  // first page.
  void library(int count, const std::function<void(nlohmann::json&)>& edit = {}) {
    nlohmann::json chapter = chapterDocument(chapterA, count);
    if (edit) edit(chapter);
    save(*engine(), chapter, 0);
    std::filesystem::create_directories(media());
    ASSERT_TRUE(tasks::finish(studio->session().refresh()).value);
    studio->setSelectedChapterID(chapterA);
    ASSERT_TRUE(tasks::finish(studio->loadTakes()).value);
    ASSERT_TRUE(settleShortCalls());
    model = studio->makeTimeline();
    ASSERT_TRUE(model);
    model->setPreviewMode("audio");
    TimelineOperationServices services;
    services.pool = studio->pools().shortCalls;
    services.copying = studio->pools().longJobs;
    services.presenter = presentPanel;
    services.reveal = [this](const std::vector<std::filesystem::path>& items) { revealed.push_back(items); };
    operations = new TimelineTakeOperations(*model, services);
    ASSERT_TRUE(load());
  }

  bool load(std::optional<std::int64_t> offset = std::nullopt, std::optional<std::int64_t> number = std::nullopt) {
    return tasks::finish(model->load(offset, number)).value.has_value();
  }

  // Saves with the revision it has just read, behind the model's back. The page is stale
  // afterwards, which the refusal test uses to provoke a lock on a changed take.
  void change(const std::function<void(nlohmann::json&)>& edit) {
    auto stored = vb::load(*engine(), chapterA);
    edit(stored.project);
    save(*engine(), stored.project, stored.revision);
  }

  nlohmann::json stored() { return vb::load(*engine(), chapterA).project; }

  std::vector<std::int64_t> pageNumbers() const {
    std::vector<std::int64_t> numbers;
    for (const auto& item : model->items()) numbers.push_back(item.take.number);
    return numbers;
  }
  // Without a current take this is -1, which no take of these tests has as its number.
  std::int64_t currentNumber() const { return model->selected() ? model->selected()->take.number : -1; }

  // The operation picks the ids and calls this back with them, so the studio's real take actions
  // run and the takes truly reach the trash.
  TimelineTakeOperations::TakeChange trash() {
    return [this](std::vector<std::string> ids) { return studio->takeActions().deleteTakes(std::move(ids)); };
  }
  TimelineTakeOperations::TakeChange restore() {
    return [this](std::vector<std::string> ids) { return studio->takeActions().restoreTakes(std::move(ids)); };
  }

  std::optional<std::filesystem::path> panelAnswer;
  std::vector<FilePanel> panels;
  std::vector<std::vector<std::filesystem::path>> revealed;
  std::vector<RecordedEvent> events;
  std::unique_ptr<NativeTimelineModel> model;
  TimelineTakeOperations* operations = nullptr;  // a child of the model
};

// "take-6" is take 7.
inline std::string idOf(int number) { return "take-" + std::to_string(number - 1); }

}  // namespace vb::test
