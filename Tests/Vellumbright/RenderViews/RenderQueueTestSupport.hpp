/*
 * Gives window tests a RenderQueueView over a running engine and keeps what the window does where
 * a test can read it. SetUp puts the replacement panels, pump, poll and player in place before the
 * base fixture starts, then stores the servers and hooks the analytics sink. A test then calls
 * library(), inserts job documents, and opens the window with openLoaded(). Later changes in the
 * store are shown after reloadNow(), which raises the queue revision and waits for the reload.
 * Side effects collect in events, opened, shownPanels and the shared player log.
 */
#pragma once
// The render queue window over a real library: chapter A (5 takes) and chapter B, render jobs
// written into the store as the queue writes them, two configured bridge servers ("Box A",
// "Box B"), file panels the test answers, and the usage events recorded while sharing is on.
// The scheduler's passes are counted, not run, so the queue changes only when a test says so.
#include <atomic>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QThreadPool>
#include <nlohmann/json.hpp>

#include "../StudioFixture.hpp"
#include "../StudioTasks.hpp"
#include "Platform/UserDefaults.hpp"
#include "TestSupport/ChapterLibrary.hpp"
#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/RenderViews/RenderJobCard.hpp"
#include "Vellumbright/RenderViews/RenderQueueView.hpp"
#include "Vellumbright/RenderViews/RenderVideoSheet.hpp"
#include "Vellumbright/StudioModel/RenderController.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderJobs.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderPump.hpp"

namespace vb::test {

// One usage event, reduced to the parameters the tests compare; a parameter the event did not
// carry is recorded as "-".
struct QueueEvent {
  std::string event, control, kind, selection;
};

// The address is loopback, so even a real pump would contact nothing beyond this machine.
inline NativeRenderServer queueServer(const std::string& id, const std::string& name, int maxJobs = 2) {
  NativeRenderServer server;
  server.id = id;
  server.name = name;
  server.address = "127.0.0.1:9";
  server.maxJobs = maxJobs;
  return server;
}

// A render job document as the queue stores it.
inline nlohmann::json renderJob(const std::string& id, const std::string& status, int take,
                                const std::string& chapter = chapterA) {
  // createdAt rises by one second per take, so a job for a higher take is the newer one: take 61
  // gets 1700000061 and sorts before take 60 in a newest-first list. Jobs with the same take
  // number share a time.
  return {{"_id", id},
          {"kind", "render"},
          {"chapter", chapter},
          {"take", "t" + std::to_string(take)},
          {"status", status},
          {"createdAt", 1700000000.0 + take},
          {"plan",
           {{"number", take},
            {"title", "Arrival"},
            {"workflow", "cast"},
            {"duration", 5.0},
            {"prompt", "A ship arrives."},
            {"aspect", "16:9"},
            {"megapixels", 0.98},
            {"lightning", true}}}};
}

// A player that never plays; every player made writes what it was asked into one shared log,
// numbered by the order in which the players were made.
struct PlayerLog {
  // Counts the players and also supplies their numbers, so the log lines of several players can be
  // told apart.
  int made = 0;
  std::vector<std::string> calls;
};

class LoggingVideoPlayer : public VideoPlayer {
 public:
  // number_ is set through the member log_, because the parameter has been moved from by then.
  // This works only while log_ is declared before number_, as members are initialised in
  // declaration order. The first player gets 1, and its play() is logged as "1 play".
  explicit LoggingVideoPlayer(std::shared_ptr<PlayerLog> log) : log_(std::move(log)), number_(++log_->made) {}
  void load(const std::filesystem::path& file) override { note("load " + file.filename().string()); }
  // The flag follows the last play() or pause(), so playing() gives a believable answer although
  // nothing runs.
  void play() override {
    playing_ = true;
    note("play");
  }
  void pause() override {
    playing_ = false;
    note("pause");
  }
  bool playing() const override { return playing_; }
  double duration() const override { return 0; }
  double position() const override { return 0; }
  void seekToStart() override { note("seekToStart"); }
  void showIn(QVideoWidget*) override { note("showIn"); }
  void playSound() override { note("playSound"); }

 private:
  void note(const std::string& call) { log_->calls.push_back(std::to_string(number_) + " " + call); }
  std::shared_ptr<PlayerLog> log_;
  int number_;
  bool playing_ = false;
};

class RenderQueueFixture : public StudioFixture {
 protected:
  // The window's clock stands still here, 100,000,000 seconds after the base time in renderJob, so
  // any text derived from a job's age is the same on each run.
  static constexpr double clockNow = 1800000000.0;

  void SetUp() override {
    presentPanel = [this](const FilePanel& panel, FilePanels::Answer answer) {
      shownPanels.push_back(panel);
      // The panel is noted before it is answered, so the callback already finds it in shownPanels.
      // Answers are used up in order, and an empty queue answers with no path, just like a queued
      // nullopt.
      std::optional<std::filesystem::path> next;
      if (!panelAnswers.empty()) {
        next = panelAnswers.front();
        panelAnswers.pop_front();
      }
      answer(next);
    };
    // The counter and the switch are captured as shared pointers, not through the fixture, and
    // both are atomic. A pass on another thread can therefore use them whatever the fixture is
    // doing, and a test can turn realPump on in the middle of its run.
    renderCalls.pump = [pumps = pumps, real = realPump](NativeEngine& engine, const NativeRenderConfiguration& configuration,
                                                       const NativeRenderTransport& transport) {
      ++*pumps;
      if (*real) return pumpRenderQueue(engine, configuration, transport);
      return false;
    };
    renderCalls.poll = [](NativeEngine&, const NativeRenderConfiguration&) { return false; };
    makeVideoPlayer = [log = players] { return std::make_unique<LoggingVideoPlayer>(log); };
    StudioFixture::SetUp();
    NativeRenderConfiguration configuration;
    configuration.servers = {queueServer("a", "Box A"), queueServer("b", "Box B")};
    studio->renderServers.persist(configuration);
    platform::UserDefaults::standard().set(VellumbrightAnalytics::consentKey, true);
    VellumbrightAnalytics::sink = [this](const std::string& event, const VellumbrightAnalytics::Parameters& p) {
      auto text = [&](const char* key) {
        // std::get throws if a parameter is present but not a string, so these three keys must
        // carry text.
        const auto found = p.find(key);
        return found == p.end() ? std::string("-") : std::get<std::string>(found->second);
      };
      events.push_back({event, text("control_id"), text("control_type"), text("selection")});
    };
  }

  void TearDown() override {
    // The window goes first, because it holds a reference to the studio and callbacks into this
    // fixture. The sink captures this as well, so it is cleared before the fixture ends.
    view.reset();
    VellumbrightAnalytics::sink = nullptr;
    platform::UserDefaults::standard().remove(VellumbrightAnalytics::consentKey);
    StudioFixture::TearDown();
  }

  // Engine running with chapters A and B, chapter A selected.
  void library() {
    ASSERT_TRUE(startEngine());
    ASSERT_TRUE(settleShortCalls());
    save(*engine(), chapterDocument(chapterA, 5), 0);
    auto other = chapterDocument(chapterB, 3, "Chapter 2");
    // Prefixing each id in chapter B keeps its shots distinct from those of chapter A in the same
    // library.
    for (auto& shot : other["shots"]) shot["id"] = "b-" + shot["id"].get<std::string>();
    save(*engine(), other, 0);
    ASSERT_TRUE(tasks::finish(studio->session().refresh()).value);
    studio->setSelectedChapterID(std::string(chapterA));
    ASSERT_TRUE(settleShortCalls());
  }

  // Writes straight to the store without raising the queue revision; an open window needs
  // reloadNow() to show the job.
  void insert(const nlohmann::json& job) {
    engine()->command({{"insert", "native_render_jobs"}, {"documents", nlohmann::json::array({job})}});
  }

  std::shared_ptr<NativeEngine> engine() { return studio->session().engine(); }

  // A test may replace single reads; the ones left unset still load from the studio. Ids of
  // windows the view asks for are collected in opened instead of opening anything.
  void open(RenderQueueView::Reads reads = {}) {
    view = std::make_unique<RenderQueueView>(
        *studio, [this](const std::string& id) { opened.push_back(id); }, [] { return clockNow; }, std::move(reads));
    view->resize(1000, 820);
    view->show();
  }

  // Every load under way has written what it read.
  bool settled() {
    // Events are handled in every round so that waiting continuations can go on. Both conditions
    // matter, since the worker pool can be idle while the view still has a result to apply. Needs
    // an open view.
    return eventually([&] {
      processPendingEvents();
      return studio->pools().shortCalls->activeThreadCount() == 0 && !view->busy();
    }) && settleShortCalls();
  }

  // Opens the window and waits for its first load.
  void openLoaded() {
    open();
    // Waiting for the status first makes sure the first load has really happened; settled() alone
    // could return before it had begun.
    ASSERT_TRUE(eventually([&] { return view->status().has_value(); }));
    ASSERT_TRUE(settled());
  }

  // A queue change, as the scheduler's pass announces it; waits for the reload.
  void reloadNow() {
    studio->raiseQueueRevision();
    ASSERT_TRUE(settled());
  }

  template <class T = QWidget>
  T* find(const char* name) const {
    // Gives null when no child has both this object name and this type, so button() also returns
    // null for a name that belongs to another kind of widget.
    return view->findChild<T*>(name);
  }
  QPushButton* button(const char* id) const { return find<QPushButton>(id); }
  QString text(const char* name) const {
    auto* label = find<QLabel>(name);
    // A missing label yields its own name in the text, so a failed comparison tells which one was
    // not found.
    return label ? label->text() : QString("<missing %1>").arg(name);
  }
  bool visible(const char* name) const {
    auto* widget = find(name);
    // Qt reports a widget as visible only if its ancestors are shown too, so an element on a
    // hidden tab counts as not visible.
    return widget && widget->isVisible();
  }

  static void click(QWidget* widget) {
    // The assertions run before the click because a simulated click on a hidden or disabled button
    // would do nothing and the test would fail later, far from the cause.
    ASSERT_TRUE(widget);
    ASSERT_TRUE(widget->isVisible());
    ASSERT_TRUE(widget->isEnabled());
    QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
  }

  RenderJobCard* card(const std::string& jobID) const {
    for (auto* made : view->cards()) {
      if (made->job().id == jobID) return made;
    }
    return nullptr;
  }
  static QString cardText(RenderJobCard* made, const char* name) {
    auto* label = made->findChild<QLabel*>(name);
    // A hidden label reads the same as a missing one, as empty text, so tests compare just what a
    // user can see.
    return label && label->isVisible() ? label->text() : QString();
  }
  static std::string tint(QWidget* widget) { return widget->property("tint").toString().toStdString(); }
  static std::vector<std::string> visibleButtons(RenderJobCard* made) {
    std::vector<std::string> shown;
    for (auto* button : made->findChildren<QPushButton*>()) {
      if (button->isVisible()) shown.push_back(button->text().toStdString());
    }
    return shown;
  }

  // Answers the confirmation showing, by its confirm or its cancel button.
  void answer(bool confirm) {
    ASSERT_TRUE(eventually([&] { return view->confirmation() && view->confirmation()->isVisible(); }));
    QMessageBox* box = view->confirmation();
    QAbstractButton* chosen = nullptr;
    for (auto* candidate : box->buttons()) {
      const QString name = candidate->objectName();
      // Either confirm name counts as confirming. With confirm false, the button chosen is one
      // that bears neither name.
      const bool isConfirm =
          name == RenderQueueView::confirmDestructiveID || name == RenderQueueView::confirmDefaultID;
      if (isConfirm == confirm) chosen = candidate;
    }
    ASSERT_TRUE(chosen);
    chosen->click();
  }

  std::vector<std::string> eventNames() const {
    std::vector<std::string> names;
    for (const auto& e : events) names.push_back(e.event);
    return names;
  }

  std::shared_ptr<PlayerLog> players = std::make_shared<PlayerLog>();
  // The engine's own pump, which talks to the configured bridges.
  std::shared_ptr<std::atomic<bool>> realPump = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<int>> pumps = std::make_shared<std::atomic<int>>(0);
  // Queue a path to choose it, or nullopt to have the panel answered without one.
  std::deque<std::optional<std::filesystem::path>> panelAnswers;
  std::vector<FilePanel> shownPanels;
  std::vector<QueueEvent> events;
  std::vector<std::string> opened;
  std::unique_ptr<RenderQueueView> view;
};

}  // namespace vb::test
