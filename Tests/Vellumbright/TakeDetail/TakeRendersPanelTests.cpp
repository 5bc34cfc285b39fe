/*
 * Tests the panel that lists a take's renders, plays them and chooses the one the timeline uses.
 * The fixture stores a chapter with known renders, selects take t1 and builds the panel, then
 * reads the result from child widgets found by object name. Choices are checked on three sides:
 * the widgets, the stored document and the recorded events. A replaceable read function lets one
 * test hold a load back and finish it after the panel has moved to another take.
 */
#include "Vellumbright/TakeDetail/TakeRendersPanel.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <QLabel>
#include <QPointer>
#include <QRegularExpression>
#include <QPushButton>

#include "TakeViewerFixture.hpp"
#include "Platform/UserDefaults.hpp"
#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/StudioModel/TakeMedia.hpp"
#include "VellumbrightCore/Library/MediaReferences.hpp"

namespace vb {
namespace {

using nlohmann::json;
using test::chapterA;
using test::eventually;

// Take t1 with renders r1 to r3 (oldest first), take t2 with one render.
json rendersChapter() {
  json document = test::chapterDocument(chapterA, 2);
  document["shots"][0]["id"] = "t1";
  document["shots"][1]["id"] = "t2";
  json jobs = json::array();
  for (int i = 1; i <= 3; ++i) {
    const std::string n = std::to_string(i);
    // For i = 2 this gives id "r2", file "render-r2.mp4" and "2025-05-02T14:05:09Z", so a higher
    // number is a later render. The fixed "0" before the day limits the loop to nine renders.
    jobs.push_back({{"id", "r" + n},
                    {"shotId", "t1"},
                    {"status", "completed"},
                    {"file", "render-r" + n + ".mp4"},
                    {"completedAt", "2025-05-0" + n + "T14:05:09Z"}});
  }
  // This render belongs to t2, so it must never show up in the list for t1.
  jobs.push_back({{"id", "s1"}, {"shotId", "t2"}, {"status", "completed"}, {"file", "render-s1.mp4"}});
  document["renderJobs"] = jobs;
  return document;
}

// Holds every read of take `held` until released.
struct Gate {
  // `mutex` guards `open`, which a reading thread waits on. `held` is set before a read starts and
  // is not changed afterwards.
  std::mutex mutex;
  std::condition_variable wake;
  bool open = false;
  std::string held;
  void release() {
    std::lock_guard lock(mutex);
    // Stays true for good, so a read that arrives after the release passes straight through, and
    // releasing twice does no harm.
    open = true;
    wake.notify_all();
  }
};

class TakeRendersPanelTest : public test::TakeViewerFixture {
 protected:
  void SetUp() override {
    test::TakeViewerFixture::SetUp();
  }
  void TearDown() override {
    // Comes first, because a read still waiting at the gate would otherwise never end and would
    // keep its thread busy through the teardown.
    if (gate) gate->release();
    panel.reset();
    test::TakeViewerFixture::TearDown();
  }

  // The files are put in place before the document that names them is stored, and the selection
  // comes last. Tests pass a changed document to set locks, dates or audio flags.
  void online(json document = rendersChapter()) {
    open();
    for (const char* name : {"render-r1.mp4", "render-r2.mp4", "render-r3.mp4", "render-s1.mp4"}) put(name);
    store(document);
    select(chapterA, std::string("t1"));
  }
  // An empty `read` leaves the panel to its usual way of loading. The callback notes the id of
  // each render asked to play in `played`, so no real player is needed.
  void makePanel(const std::string& takeID = "t1", TakeRendersPanel::Read read = {}) {
    panel = std::make_unique<TakeRendersPanel>(
        *studio, takeID, std::nullopt, [this](const NativeTimelineVersion& render) { played.push_back(render.id); },
        nullptr, std::move(read));
    panel->resize(280, 700);
    panel->show();
    loaded();
  }
  // A load may end in a list or in an error; both count as done, as long as no choice is still
  // being saved. A failed assertion leaves only this helper, and the calling test runs on.
  void loaded() {
    ASSERT_TRUE(eventually([&] { return (panel->renders() || panel->error()) && !panel->working(); }));
    test::processPendingEvents();
  }
  QWidget* body() const { return panel->findChild<QWidget*>("renders_body"); }
  QWidget* row(const std::string& id) const {
    return body()->findChild<QWidget*>(QString::fromStdString("render_row_" + id));
  }
  // The render must be in the list: `row()` returns null for an unknown id, and this uses the
  // result unchecked.
  QPushButton* button(const std::string& renderID, const char* name) const {
    return row(renderID)->findChild<QPushButton*>(name);
  }
  // Gives an empty string for a label that is missing as well as for one that was hidden, so
  // comparing with "" covers both cases.
  QString text(QWidget* in, const char* name) const {
    auto* label = in->findChild<QLabel*>(name);
    // Only a line the panel hid on purpose counts as absent; a body just built shows at the next turn.
    const bool hidden = label && label->testAttribute(Qt::WA_WState_ExplicitShowHide) && label->isHidden();
    return label && !hidden ? label->text() : QString();
  }
  std::vector<std::string> order() const {
    std::vector<std::string> ids;
    for (auto* widget : body()->findChildren<QWidget*>(QRegularExpression("^render_row_"))) {
      // The prefix "render_row_" has 11 characters, so "render_row_r3" becomes "r3". The ids come
      // in child order, which is what the ordering tests compare.
      ids.push_back(widget->objectName().mid(11).toStdString());
    }
    return ids;
  }

  std::unique_ptr<TakeRendersPanel> panel;
  std::vector<std::string> played;
  std::shared_ptr<Gate> gate;
};

TEST_F(TakeRendersPanelTest, ListsTheNewestFirstAndMarksTheLatestInUse) {
  online();
  makePanel();
  EXPECT_EQ(order(), (std::vector<std::string>{"r3", "r2", "r1"}));
  EXPECT_EQ(text(row("r3"), "render_title"), "Render 3");
  EXPECT_EQ(text(row("r3"), "render_badge"), "In timeline · latest");
  EXPECT_EQ(text(row("r2"), "render_badge"), "");
  EXPECT_EQ(text(body(), "renders_follow"), "Using the latest render: a new render replaces it automatically.");
  EXPECT_EQ(text(body(), "renders_caption"), "Watch any render and choose the one the timeline uses.");
  // With no render pinned there is nothing to undo, so this button does not exist at all.
  EXPECT_EQ(body()->findChild<QPushButton*>(TakeRendersPanel::useLatestID), nullptr);
  // Pinning the render already in use is allowed while the take follows the newest.
  EXPECT_TRUE(button("r3", TakeRendersPanel::makePrimaryID)->isEnabled());
}

TEST_F(TakeRendersPanelTest, MakePrimaryPinsARenderAndUseLatestFollowsTheNewestAgain) {
  online();
  makePanel();
  // The key joins the take id and the number of choices saved so far: "t1-0" now, "t1-1" after the
  // pin and "t1-2" after the return to the latest.
  EXPECT_EQ(panel->loadKey(), "t1-0");
  const int loads = panel->loads();
  // Two quick presses send one choice: the first disables the buttons.
  QPointer<QPushButton> primary = button("r1", TakeRendersPanel::makePrimaryID);
  primary->click();
  // Checked before any event runs: the press itself must mark the panel as busy.
  EXPECT_TRUE(panel->working());
  // Until the save returns every choice shows disabled, and a second press does nothing.
  for (auto* choice : body()->findChildren<QPushButton*>(TakeRendersPanel::makePrimaryID)) {
    EXPECT_FALSE(choice->isEnabled());
  }
  if (primary) primary->click();
  ASSERT_TRUE(eventually([&] { return !panel->working() && panel->loadKey() == "t1-1"; }));
  loaded();
  // One saved choice must lead to exactly one new load of the list.
  EXPECT_EQ(panel->loads(), loads + 1);
  EXPECT_EQ(studio->media().renderChoiceRevision(), 1);
  const json take = stored()["shots"][0];
  // A pin stores two values, the render's id and a flag that it was chosen.
  EXPECT_EQ(take["primaryRenderId"], "r1");
  EXPECT_EQ(take["primaryRenderChosen"], true);
  EXPECT_EQ(studio->activity().back(), "Chose a different render for the timeline.");
  EXPECT_EQ(text(body(), "renders_follow"), "Using a chosen render: new renders don’t replace it.");
  EXPECT_EQ(text(row("r1"), "render_badge"), "In timeline");
  // The pinned render cannot be pinned again, while the others stay open to choose.
  EXPECT_FALSE(button("r1", TakeRendersPanel::makePrimaryID)->isEnabled());
  EXPECT_TRUE(button("r3", TakeRendersPanel::makePrimaryID)->isEnabled());
  // Two presses were made, but just one event may be recorded.
  EXPECT_EQ(std::count(events.begin(), events.end(), Event{"change_rendered_version", TakeRendersPanel::makePrimaryID}), 1);

  click(body()->findChild<QPushButton*>(TakeRendersPanel::useLatestID));
  ASSERT_TRUE(eventually([&] { return !panel->working() && panel->loadKey() == "t1-2"; }));
  loaded();
  const json after = stored()["shots"][0];
  // Following the latest is stored as the absence of both keys, not as false or an empty id.
  EXPECT_FALSE(after.contains("primaryRenderId"));
  EXPECT_FALSE(after.contains("primaryRenderChosen"));
  EXPECT_EQ(studio->activity().back(), "The take now uses its latest render.");
  EXPECT_EQ(text(row("r3"), "render_badge"), "In timeline · latest");
  EXPECT_EQ(events.back(), (Event{"change_rendered_version", TakeRendersPanel::useLatestID}));
}

TEST_F(TakeRendersPanelTest, ALockedTakeRefusesEveryChoiceButStillPlays) {
  json document = rendersChapter();
  document["shots"][0]["renderLocked"] = true;
  online(document);
  makePanel();
  EXPECT_EQ(text(body(), "renders_caption"), "This take is locked; unlock it to choose a different render.");
  for (const char* id : {"r1", "r2", "r3"}) EXPECT_FALSE(button(id, TakeRendersPanel::makePrimaryID)->isEnabled()) << id;
  // The lock covers the choice only, so the play button must still pass its render on to the
  // callback.
  click(button("r2", TakeRendersPanel::playID));
  EXPECT_EQ(played, (std::vector<std::string>{"r2"}));
  EXPECT_EQ(events.back(), (Event{"play_take_render", TakeRendersPanel::playID}));
}

TEST_F(TakeRendersPanelTest, ARefusedChoiceShowsTheEngineMessageUnderTheList) {
  online();
  makePanel();
  // Another window locks the take after the list was read.
  json document = stored();
  document["shots"][0]["renderLocked"] = true;
  store(document);
  click(button("r1", TakeRendersPanel::makePrimaryID));
  ASSERT_TRUE(eventually([&] { return !panel->working(); }));
  test::processPendingEvents();
  EXPECT_EQ(text(panel.get(), "renders_error"), "Choose a completed rendition on an unlocked take.");
  EXPECT_EQ(order(), (std::vector<std::string>{"r3", "r2", "r1"}));
  // After a refusal the list stays as it was and the buttons work again, so the user can make
  // another try.
  EXPECT_TRUE(button("r1", TakeRendersPanel::makePrimaryID)->isEnabled());
}

TEST_F(TakeRendersPanelTest, DateLines) {
  struct Case {
    std::string stored;
    std::string shown;
  };
  // The second case carries an offset: 16:05:09+02:00 is 14:05:09 in UTC and so shows as 2:05 PM.
  // Text with fractional seconds, text that is no date and empty text come back unchanged.
  const std::vector<Case> cases = {
      {"2025-05-01T14:05:09Z", "May 1, 2025, 2:05\u202FPM"},
      {"2025-05-01T16:05:09+02:00", "May 1, 2025, 2:05\u202FPM"},
      {"2025-05-01T14:05:09.123Z", "2025-05-01T14:05:09.123Z"},
      {"yesterday", "yesterday"},
      {"", ""},
  };
  for (const auto& c : cases) {
    // Locale and time zone are given outright, so the result does not depend on the settings of
    // the machine running the test.
    std::string shown = TakeRendersPanel::date(c.stored, "en_US", "UTC");
    // ICU versions differ in the space before the day period.
    if (c.shown.find("PM") != std::string::npos && shown.find("\u202F") == std::string::npos) {  // NOLINT
      EXPECT_EQ(shown, "May 1, 2025, 2:05 PM") << c.stored;
    } else {
      EXPECT_EQ(shown, c.shown) << c.stored;
    }
  }
}

TEST_F(TakeRendersPanelTest, RowsShowReviewAndEarlierAudio) {
  json document = rendersChapter();
  // The first job is r1. Without a completion time its date part is empty, which is why the
  // expected line starts with the separator.
  document["renderJobs"][0].erase("completedAt");
  document["renderJobs"][0]["reviewedAt"] = "2025-05-02T10:00:00Z";
  document["renderJobs"][1]["staleAudio"] = true;
  online(document);
  makePanel();
  EXPECT_EQ(text(row("r1"), "render_date"), " · reviewed");
  EXPECT_EQ(text(row("r2"), "render_stale_audio"), "Earlier audio (before the current voice)");
  EXPECT_EQ(text(row("r3"), "render_stale_audio"), "");
}

TEST_F(TakeRendersPanelTest, WithTheEngineStoppedOnlyTheTitleAndTheMessageShow) {
  // The studio is made but nothing is opened, so the load ends in an error; `loaded()` accepts
  // that as finished.
  makeStudio();
  makePanel();
  EXPECT_EQ(text(panel.get(), "renders_error"), "Start the engine and select a chapter first.");
  EXPECT_EQ(text(panel.get(), "renders_title"), "Renders");
  EXPECT_TRUE(order().empty());
  EXPECT_EQ(body()->findChild<QWidget*>("renders_loading"), nullptr);
}

TEST_F(TakeRendersPanelTest, ASlowLoadForAnEarlierTakeLeavesTheNewTakesList) {
  online();
  gate = std::make_shared<Gate>();
  gate->held = "t1";
  // The read function holds its own share of the gate, so the gate lives as long as any copy of
  // that function.
  auto held = gate;
  // Atomic because the reads count themselves on pool threads while the test thread polls the
  // number.
  std::atomic<int> started{0};
  auto read = [held, &started](NativeEngine& engine, const std::string& chapterID, const std::string& takeID) {
    ++started;
    if (takeID == held->held) {
      std::unique_lock lock(held->mutex);
      held->wake.wait(lock, [&] { return held->open; });
    }
    return takeRenders(engine, chapterID, takeID);
  };
  // Built by hand, since `makePanel()` would wait for a load that the gate is holding back.
  panel = std::make_unique<TakeRendersPanel>(*studio, "t1", std::nullopt, nullptr, nullptr, read);
  panel->show();
  // Makes sure the read for t1 has begun before the take changes; otherwise no late result would
  // be left to test.
  ASSERT_TRUE(eventually([&] { return started == 1; }));
  panel->setTakeID("t2");
  ASSERT_TRUE(eventually([&] { return panel->renders().has_value(); }));
  test::processPendingEvents();
  EXPECT_EQ(order(), (std::vector<std::string>{"s1"}));
  // Now the old read finishes. Waiting for the pool to empty and then running the events gives its
  // result every chance to reach the panel, which must still show only s1.
  gate->release();
  ASSERT_TRUE(eventually([&] { return studio->pools().shortCalls->activeThreadCount() == 0; }));
  test::processPendingEvents();
  EXPECT_EQ(order(), (std::vector<std::string>{"s1"}));
  EXPECT_EQ(panel->renders()->versions.size(), 1u);
}

}  // namespace
}  // namespace vb
