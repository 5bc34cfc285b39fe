#pragma once
// A timeline window over a real library that the studio has open: the window's model plays on a
// fake player, counts its page reads and is told the media lengths the test gives.
#include <future>
#include <map>
#include <stdexcept>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <QLabel>
#include <QPushButton>
#include <QThreadPool>

#include "../StudioFixture.hpp"
#include "FakeTimelinePlayer.hpp"
#include "TestSupport/ChapterLibrary.hpp"
#include "Vellumbright/NativeTimeline/NativeTimelineModel.hpp"
#include "Vellumbright/NativeTimeline/NativeTimelineView.hpp"
#include "Vellumbright/NativeTimeline/TimelineMonitor.hpp"
#include "Vellumbright/NativeTimeline/TimelineSheets.hpp"
#include "Vellumbright/NativeTimeline/TimelineViewState.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/MediaReferences.hpp"

namespace vb::test {

struct TimelineReads {
  std::mutex mutex;
  int pages = 0;
  std::map<std::string, std::optional<double>> durations;  // by file name; others last 2 s
  std::map<std::string, std::string> failures;             // by file name: the reader's error
  std::map<std::string, std::shared_future<void>> held;    // by file name: answered once released
};

class TimelineWindowFixture : public StudioFixture {
 protected:
  void TearDown() override {
    for (auto& [name, gate] : gates) {
      if (!released.count(name)) gate.set_value();
    }
    window.reset();
    processPendingEvents();
    pool.waitForDone();
    processPendingEvents();
    model.reset();
    StudioFixture::TearDown();
  }

  // Starts the studio on a library holding `project` as chapter A and selects the chapter.
  void openLibrary(const nlohmann::json& project) {
    restartOnNewLibrary([&](NativeEngine& writer) { save(writer, project, 0); }, {chapterA});
    ASSERT_TRUE(startEngine());
    studio->setSelectedChapterID(chapterA);
    ASSERT_TRUE(settleShortCalls());
  }

  std::filesystem::path media(const std::string& name, std::optional<double> seconds = 2.0) {
    const auto path = mediaRoot() / chapterA / "media" / name;
    writeFile(path, "x");
    std::lock_guard lock(reads->mutex);
    reads->durations[name] = seconds;
    return path;
  }

  // Over the studio's engine unless another is given.
  std::shared_ptr<NativeTimelineModel> makeModel(std::shared_ptr<NativeEngine> engine = nullptr) {
    auto player = std::make_unique<FakeTimelinePlayer>();
    fake = player.get();
    TimelineEnvironment environment;
    environment.player = std::move(player);
    environment.timers = timers;
    environment.pool = &pool;
    environment.pageRead = [reads = reads](NativeEngine& engine, const std::string& chapterID, std::int64_t offset,
                                           std::optional<std::int64_t> number) {
      {
        std::lock_guard lock(reads->mutex);
        ++reads->pages;
      }
      return timelinePage(engine, chapterID, offset, number);
    };
    environment.mediaDuration = [reads = reads](const std::filesystem::path& file) -> std::optional<double> {
      const std::string name = file.filename().string();
      std::shared_future<void> wait;
      {
        std::lock_guard lock(reads->mutex);
        if (auto held = reads->held.find(name); held != reads->held.end()) wait = held->second;
      }
      if (wait.valid()) wait.wait();
      std::lock_guard lock(reads->mutex);
      if (auto failure = reads->failures.find(name); failure != reads->failures.end()) {
        throw std::runtime_error(failure->second);
      }
      const auto found = reads->durations.find(name);
      return found == reads->durations.end() ? std::optional<double>(2.0) : found->second;
    };
    return std::make_shared<NativeTimelineModel>(engine ? engine : studio->session().engine(), chapterA,
                                                 "Dune \u00b7 Chapter 1", std::move(environment));
  }

  // Opens the window at take `number` and waits for its first page.
  void openWindow(std::optional<std::int64_t> number = std::nullopt) {
    model = makeModel();
    window = std::make_unique<NativeTimelineView>(model, *studio, number);
    window->resize(1250, 800);
    window->show();
    ASSERT_TRUE(eventually([&] { return pages() >= 1 && !model->loading(); }));
    ASSERT_TRUE(settle());
  }

  // The media reader holds its answer for `name` until `release(name)`.
  void hold(const std::string& name) {
    std::lock_guard lock(reads->mutex);
    reads->held[name] = gates[name].get_future().share();
  }
  void release(const std::string& name) {
    gates.at(name).set_value();
    released.insert(name);
  }

  int pages() {
    std::lock_guard lock(reads->mutex);
    return reads->pages;
  }

  // Every read of the window's pool and the studio's short calls has ended and been handled.
  bool settle() {
    return eventually([&] {
      processPendingEvents();
      const bool idle = pool.activeThreadCount() == 0 && studio->pools().shortCalls->activeThreadCount() == 0;
      processPendingEvents();
      return idle && pool.activeThreadCount() == 0 && studio->pools().shortCalls->activeThreadCount() == 0;
    });
  }

  bool ready() { return eventually([&] { return model->mediaReady(); }) && settle(); }

  template <class T = QWidget>
  T* find(const char* name) const {
    auto* found = window->findChild<T*>(name);
    EXPECT_NE(found, nullptr) << name;
    return found;
  }
  std::string text(const char* name) const { return find<QLabel>(name)->text().toStdString(); }

  QThreadPool pool;
  std::map<std::string, std::promise<void>> gates;
  std::set<std::string> released;
  std::shared_ptr<TimelineReads> reads = std::make_shared<TimelineReads>();
  FakeTimelinePlayer* fake = nullptr;
  std::shared_ptr<NativeTimelineModel> model;
  std::unique_ptr<NativeTimelineView> window;
};

}  // namespace vb::test
