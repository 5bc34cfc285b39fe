/*
 * Drives the render queue window through its widgets and accessors and checks when it loads, what
 * its summary, tabs and history show, and how deletion is confirmed. A test fills the library,
 * opens the window, acts by click or setter, waits for the load to settle, and compares the view's
 * state with the recorded usage events. The Reads passed to open() sit between the window and the
 * RenderController, so a test can count reads, make them fail or hold them back. The window reads
 * again on a queue change and on a change of chapter, filter or limit, so a job must be inserted
 * before the load that should show it.
 */
#include "Vellumbright/RenderViews/RenderQueueView.hpp"

#include <QButtonGroup>
#include <QCoro/QCoroSignal>
#include <QScrollArea>

#include "RenderQueueTestSupport.hpp"
#include "Vellumbright/App/WindowRegistry.hpp"

namespace vb {
namespace {

using nlohmann::json;
using test::eventually;
using test::chapterA;
using test::chapterB;
using test::renderJob;

// A read the test answers when it likes.
class Gate : public QObject {
  Q_OBJECT
 public:
  // A signal is not remembered, so the read must already be waiting at its co_await when this is
  // called; otherwise it would go on waiting.
  void open() { emit opened(); }
 signals:
  // The signal needs Q_OBJECT, and for a class declared in a .cpp file that means including the
  // generated .moc at the end of the file.
  void opened();
};

class RenderQueueViewTest : public test::RenderQueueFixture {};

// ---- Frame and loading

TEST_F(RenderQueueViewTest, AStoppedEngineShowsTheEmptyStateAndReadsNothingUntilTheNextQueueChange) {
  int reads = 0;
  RenderQueueView::Reads counting;
  // Counts and then passes on to the real read, so the window behaves as it would without the
  // counter.
  counting.status = [&] {
    ++reads;
    return studio->renders().queueStatus();
  };
  open(counting);
  EXPECT_TRUE(visible("engineStopped"));
  EXPECT_FALSE(visible("queueTabs"));
  EXPECT_EQ(text("placeholderTitle"), "Engine not running");
  EXPECT_EQ(text("placeholderDescription"), "Start the engine in the main window to see the render queue.");
  // Handling the pending events first gives a read that was merely queued the chance to run and be
  // counted.
  test::processPendingEvents();
  EXPECT_EQ(reads, 0);
  EXPECT_GE(view->minimumWidth(), 820);
  EXPECT_GE(view->minimumHeight(), 600);

  // Starting the engine swaps the placeholder for the tabs but loads nothing: the count stays 0
  // and the status empty until reloadNow() raises the revision, which then costs exactly one read.
  ASSERT_TRUE(startEngine());
  EXPECT_TRUE(eventually([&] { return visible("queueTabs"); }));
  EXPECT_FALSE(visible("engineStopped"));
  ASSERT_TRUE(settleShortCalls());
  EXPECT_EQ(reads, 0) << "the data come with the next queue change";
  EXPECT_FALSE(view->status());
  reloadNow();
  EXPECT_EQ(reads, 1);
  ASSERT_TRUE(view->status());
  EXPECT_EQ(text("summaryTitle"), "0 Running Tasks");
  // The two servers are the ones SetUp stored in the configuration.
  EXPECT_EQ(view->status()->servers.size(), 2u);
}

TEST_F(RenderQueueViewTest, TheRegisteredWindowIsTheQueueWithItsTitleAndSize) {
  WindowRegistry registry(*studio);
  RenderQueueView::install(registry);
  QWidget* window = registry.open("queue");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->windowTitle(), "Render Queue");
  EXPECT_EQ(window->size(), QSize(1000, 820));
  // The registry hands out a window that contains the view, so the view is looked up as a child.
  EXPECT_TRUE(window->findChild<RenderQueueView*>());
  EXPECT_FALSE(window->findChild<QLabel*>("notBuiltLine"));
  EXPECT_GE(window->minimumSizeHint().width(), 820);
  // Opening the same name again must return the existing window, not build a second one.
  EXPECT_EQ(registry.open("queue"), window) << "one window";
}

TEST_F(RenderQueueViewTest, TheSummaryShowsCountsSlotsAndWarnings) {
  library();
  openLoaded();
  struct Case {
    const char* name;
    NativeQueueStatus status;
    std::string title, counts;
    std::vector<std::pair<std::string, std::string>> servers;  // text, dot colour
    bool noServers, halted;
    std::string unconfirmed;
  };
  NativeQueueStatus busy;
  busy.running = 2;
  busy.queued = 3;
  busy.communicating = 1;
  busy.inFlight = 2;
  busy.waiting = 4;
  busy.sharedWaiting = 1;
  // The numbers are capacity, occupied and waiting, in that order: Box C with 3, 1, 0 reads "1/3
  // occupied, 0 waiting". The four servers cover full and partly used, enabled and disabled. A
  // full server is orange even when disabled; a partly used one is green if enabled and secondary
  // if not.
  busy.servers = {{"a", "Box A", 2, 2, 1, true}, {"b", "Box B", 2, 2, 0, false}, {"c", "Box C", 3, 1, 0, false},
                  {"d", "Box D", 3, 1, 0, true}};
  busy.unconfirmed = 2;
  NativeQueueStatus single;
  single.running = 1;
  single.halted = true;
  const std::vector<Case> cases = {
      {"busy", busy, "2 Running Tasks", "2 running \u00b7 3 queued \u00b7 0 reconnecting \u00b7 1 communicating \u00b7 All chapters",
       {{"Box A: 2/2 occupied \u00b7 1 waiting", "orange"},
        {"Box B: 2/2 occupied \u00b7 0 waiting \u00b7 disabled", "orange"},
        {"Box C: 1/3 occupied \u00b7 0 waiting \u00b7 disabled", "secondary"},
        {"Box D: 1/3 occupied \u00b7 0 waiting", "green"}},
       false, false, "2 remote cancellation(s) are unconfirmed; those remote jobs may still run."},
      {"single, halted, no servers", single, "1 Running Task",
       "1 running \u00b7 0 queued \u00b7 0 reconnecting \u00b7 0 communicating \u00b7 All chapters", {}, true, true, ""},
      {"idle", NativeQueueStatus{}, "0 Running Tasks",
       "0 running \u00b7 0 queued \u00b7 0 reconnecting \u00b7 0 communicating \u00b7 All chapters", {}, true, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Hands the status straight to the view, which allows states the engine would be hard to bring
    // into, such as two unconfirmed cancellations.
    view->applyLoaded(c.status, {}, {});
    EXPECT_EQ(text("summaryTitle").toStdString(), c.title);
    EXPECT_EQ(text("summaryCounts").toStdString(), c.counts);
    std::vector<std::pair<std::string, std::string>> lines;
    // The lines are collected afresh for each case, so a line left over from the previous status
    // would make the comparison fail.
    for (auto* line : view->findChildren<QWidget*>("serverLine")) {
      lines.emplace_back(line->findChild<QLabel*>("serverText")->text().toStdString(),
                         tint(line->findChild<QLabel*>("serverDot")));
    }
    EXPECT_EQ(lines, c.servers);
    EXPECT_EQ(visible("noServersLine"), c.noServers);
    if (c.noServers) {
      EXPECT_EQ(text("noServersLine"),
                "No render servers. Add one in Settings \u2192 Render Servers, or wait for a Vast server to become ready.");
      EXPECT_EQ(tint(find("noServersLine")), "orange");
    }
    EXPECT_EQ(visible("haltedLine"), c.halted);
    // This text is fixed and can be checked while its line is hidden. The unconfirmed line below
    // depends on the count, so it is compared as empty when it is not shown.
    EXPECT_EQ(text("haltedText"), "Rendering is halted. No submissions, polling or retries until you resume.");
    EXPECT_EQ(visible("unconfirmedLine") ? text("unconfirmedLine").toStdString() : std::string(), c.unconfirmed);
  }
  // The idle case was applied last, so the slots line is checked with zeros throughout.
  EXPECT_EQ(text("summarySlots"),
            "0 video slots occupied \u00b7 0 waiting locally (0 in shared group queues). Uncertain submissions retain "
            "their server\u2019s slot until resolved.");
}

TEST_F(RenderQueueViewTest, TheQueuedTabCountsWaitingJobsAtEveryLoadAndTargetsHaveLabels) {
  library();
  for (int take = 1; take <= 3; ++take) insert(renderJob("w" + std::to_string(take), "waiting", take));
  openLoaded();
  // The pointer is used again after the reload, so the tab button has to be updated in place
  // rather than rebuilt. Its count must also be right before the tab is ever clicked.
  auto* tab = find(RenderQueueView::tabsID)->findChild<QPushButton*>("queued");
  EXPECT_EQ(tab->text(), "Queued Takes (3)");
  insert(renderJob("w4", "waiting", 4));
  reloadNow();
  EXPECT_EQ(tab->text(), "Queued Takes (4)");
  click(tab);
  EXPECT_EQ(view->queueTab(), "queued");
  EXPECT_TRUE(visible("queuedTakesTab"));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().event, "change_view");
  EXPECT_EQ(events.back().control, RenderQueueView::tabsID);
  EXPECT_EQ(events.back().kind, "picker");
  EXPECT_EQ(events.back().selection, "queued");

  struct Case {
    std::string target, label;
  };
  // An id that matches no configured server becomes "Unavailable target", while the four cloud ids
  // have fixed labels although none is in the configuration. "server:a" takes its name from the
  // stored server, and a group without a name keeps the bare prefix.
  for (const Case& c : std::vector<Case>{{"", "Default target"},
                                         {"server:gone", "Unavailable target"},
                                         {"group:", "Group \u00b7 "},
                                         {"group:Farm", "Group \u00b7 Farm"},
                                         {"server:fal", "fal \u00b7 cloud API"},
                                         {"server:higgsfield", "Higgsfield \u00b7 cloud API"},
                                         {"server:heygen", "HeyGen \u00b7 cloud API"},
                                         {"server:dezezeriv", "DezeZeriv \u00b7 cloud API"},
                                         {"server:a", "Server \u00b7 Box A"}}) {
    EXPECT_EQ(view->targetName(c.target), c.label) << c.target;
  }
}

TEST_F(RenderQueueViewTest, AFailedStepKeepsWhatEarlierStepsLoadedAndTheErrorLastsUntilAFullLoad) {
  library();
  insert(renderJob("w1", "waiting", 1));
  insert(renderJob("w2", "waiting", 2));
  // The reads look at these each time they are called, so one open window can be made to fail and
  // recover between loads.
  std::optional<std::string> historyFailure, queuedFailure;
  RenderQueueView::Reads reads;
  // There is no co_await or co_return in this lambda, so it is a plain function that returns the
  // controller's task. The failure is thrown by the call itself, not when the task is awaited.
  reads.history = [&](bool all, std::string filter) -> QCoro::Task<std::vector<NativeRenderJobRecord>> {
    if (historyFailure) throw NativeFailure(*historyFailure);
    return studio->renders().renderHistory(all, std::move(filter));
  };
  reads.queued = [&]() -> QCoro::Task<std::vector<NativeRenderJobRecord>> {
    if (queuedFailure) throw NativeFailure(*queuedFailure);
    return studio->renders().queuedRenders();
  };
  open(reads);
  ASSERT_TRUE(eventually([&] { return view->queued().size() == 2; }));
  ASSERT_TRUE(settled());
  // Marks both waiting jobs as chosen, to show below that a broken-off load leaves the choice
  // alone.
  view->setMoving({"w1", "w2"});

  // A third job makes the status change; the history read then fails.
  insert(renderJob("w3", "waiting", 3));
  historyFailure = "The library is busy.";
  reloadNow();
  EXPECT_EQ(view->error(), "The library is busy.");
  EXPECT_TRUE(visible("statusError"));
  // A load runs status, then history, then queued, and each step keeps its result. The store now
  // holds three jobs; the status says 3, while history and queued still show 2 because the load
  // stopped at the history.
  EXPECT_EQ(view->status()->waiting, 3) << "the status read before the failure is shown";
  EXPECT_EQ(view->queued().size(), 2u);
  EXPECT_EQ(view->moving(), (std::set<std::string>{"w1", "w2"}));
  EXPECT_EQ(view->history().size(), 2u);

  historyFailure.reset();
  queuedFailure = "Still busy.";
  reloadNow();
  EXPECT_EQ(view->error(), "Still busy.") << "a load that stops short does not clear it";
  // History succeeded this time and grew to 3; only the queued step failed, and its message
  // replaced the earlier one.
  EXPECT_EQ(view->history().size(), 3u);

  queuedFailure.reset();
  engine()->command({{"delete", "native_render_jobs"}, {"deletes", json::array({{{"q", {{"_id", "w2"}}}, {"limit", 1}}})}});
  reloadNow();
  EXPECT_FALSE(view->error());
  EXPECT_FALSE(visible("statusError"));
  // The number is 2 again, but now stands for w1 and w3. The choice is cut down to jobs still
  // queued, which leaves w1; w3 does not join it just by being there.
  EXPECT_EQ(view->queued().size(), 2u);
  EXPECT_EQ(view->moving(), (std::set<std::string>{"w1"})) << "a job that left the queue is no longer chosen";
}

TEST_F(RenderQueueViewTest, TheNewerOfTwoLoadsWinsWhateverOrderTheyAreAnswered) {
  library();
  insert(renderJob("ok", "completed", 1));
  insert(renderJob("bad", "failed", 2));
  // Held through pointers so that a gate keeps its address when the vector grows; the first read
  // is still waiting on its gate when the second is added.
  std::vector<std::unique_ptr<Gate>> gates;
  RenderQueueView::Reads reads;
  reads.history = [&](bool all, std::string filter) -> QCoro::Task<std::vector<NativeRenderJobRecord>> {
    auto* gate = gates.emplace_back(std::make_unique<Gate>()).get();
    // The inner coroutine takes all it needs as parameters, which are kept in its frame. Captures
    // would live in the lambda object, which is gone once this statement ends, while the read is
    // still waiting.
    return [](Gate* held, RenderController& renders, bool every,
              std::string chosen) -> QCoro::Task<std::vector<NativeRenderJobRecord>> {
      co_await qCoro(held, &Gate::opened);
      co_return co_await renders.renderHistory(every, chosen);
    }(gate, studio->renders(), all, std::move(filter));
  };
  open(reads);
  ASSERT_TRUE(eventually([&] { return gates.size() == 1; }));
  // Starts a second load while the first is still held at its gate.
  view->setFilter("errors");
  ASSERT_TRUE(eventually([&] { return gates.size() == 2; }));
  // The newer read is answered first and yields the one failed job. The older one, read without
  // the filter, then brings both jobs and has to be dropped.
  gates[1]->open();
  ASSERT_TRUE(eventually([&] { return view->history().size() == 1; }));
  gates[0]->open();
  ASSERT_TRUE(settled());
  // One more round of events gives a late write from the older load the chance to show itself
  // before the check.
  test::processPendingEvents();
  ASSERT_EQ(view->history().size(), 1u);
  EXPECT_EQ(view->history().front().id, "bad");
  ASSERT_EQ(view->cards().size(), 1u);
}

TEST_F(RenderQueueViewTest, ChangingTheLimitLoadsAgain) {
  library();
  int reads = 0;
  RenderQueueView::Reads counting;
  counting.status = [&] {
    ++reads;
    return studio->renders().queueStatus();
  };
  open(counting);
  ASSERT_TRUE(eventually([&] { return view->status().has_value(); }));
  ASSERT_TRUE(settled());
  // The exact counts show that opening, a new limit and a new chapter each cause one load, neither
  // none nor two.
  EXPECT_EQ(reads, 1);
  view->setLimit(120);
  ASSERT_TRUE(settled());
  EXPECT_EQ(reads, 2);
  studio->setSelectedChapterID(std::string(chapterB));
  ASSERT_TRUE(settled());
  EXPECT_EQ(reads, 3);
}

// ---- History

TEST_F(RenderQueueViewTest, AnEmptyHistorySaysWhy) {
  library();
  // Without a chapter, "This Chapter" has nothing to look up, which gives a different message from
  // a search that finds no rows.
  studio->setSelectedChapterID(std::nullopt);
  openLoaded();
  EXPECT_EQ(text("emptyHistory"), "Select a chapter, or show all chapters.");
  EXPECT_FALSE(button(RenderQueueView::deleteErrorsID)->isEnabled());
  EXPECT_FALSE(button(RenderQueueView::deleteAllID)->isEnabled());
  // Called directly because the button is disabled; the view itself must refuse as well.
  view->confirmDelete("errors");
  EXPECT_FALSE(view->confirm()) << "nothing to delete without a chapter";

  click(find(RenderQueueView::chaptersID)->findChild<QPushButton*>("allChapters"));
  ASSERT_TRUE(settled());
  EXPECT_EQ(text("emptyHistory"), "No renders match this history filter.");
  EXPECT_EQ(events.back().event, "change_chapters");
  EXPECT_EQ(events.back().control, RenderQueueView::chaptersID);
  // The selection is the new state of the All Chapters switch, written as text.
  EXPECT_EQ(events.back().selection, "true");

  // A chapter is selected now, but deletion also needs the scope to be This Chapter, so the
  // buttons stay off until the click below.
  studio->setSelectedChapterID(std::string(chapterA));
  ASSERT_TRUE(settled());
  EXPECT_FALSE(button(RenderQueueView::deleteErrorsID)->isEnabled()) << "All Chapters keeps deletion off";
  EXPECT_FALSE(button(RenderQueueView::deleteAllID)->isEnabled());
  click(find(RenderQueueView::chaptersID)->findChild<QPushButton*>("thisChapter"));
  ASSERT_TRUE(settled());
  EXPECT_EQ(text("emptyHistory"), "No renders match this history filter.");
  // Deletion depends on the scope and not on the rows: the history is still empty here.
  EXPECT_TRUE(button(RenderQueueView::deleteErrorsID)->isEnabled());
}

TEST_F(RenderQueueViewTest, HistoryShowsSixtyCardsAtATime) {
  library();
  // One job more than a page of sixty. The take number sets the creation time, so j61 is the
  // newest and j1 the one left off the first page.
  for (int take = 1; take <= 61; ++take) {
    json job = renderJob("j" + std::to_string(take), "completed", take);
    job["archivedAt"] = 1700000500.0;
    insert(job);
  }
  openLoaded();
  // The limit applies to the cards, not to what is read: all 61 jobs are in the history while 60
  // have a card.
  EXPECT_EQ(view->history().size(), 61u);
  EXPECT_EQ(view->cards().size(), 60u);
  EXPECT_EQ(view->cards().front()->job().id, "j61") << "newest first";
  QPushButton* more = button(RenderQueueView::showMoreID);
  ASSERT_TRUE(more->isVisible());
  EXPECT_EQ(more->text(), "Show More (1 more)");
  // Comparing the pointer after the click shows that the card was reused; a rebuilt card for the
  // same job would have the same id.
  RenderJobCard* first = view->cards().front();
  click(more);
  ASSERT_TRUE(settled());
  EXPECT_EQ(view->limit(), 120);
  EXPECT_EQ(view->cards().size(), 61u);
  EXPECT_EQ(view->cards().front(), first) << "cards are kept across loads";
  EXPECT_FALSE(more->isVisible());
  EXPECT_EQ(events.back().event, "show_more_render_jobs");
  EXPECT_EQ(events.back().control, RenderQueueView::showMoreID);
  EXPECT_EQ(events.back().kind, "button");

  engine()->command({{"delete", "native_render_jobs"}, {"deletes", json::array({{{"q", {{"_id", "j1"}}}, {"limit", 1}}})}});
  // Besides setting the limit back, this causes the load that notices the deleted job.
  view->setLimit(60);
  ASSERT_TRUE(settled());
  EXPECT_EQ(view->cards().size(), 60u);
  EXPECT_FALSE(more->isVisible()) << "exactly sixty rows need no button";
}

TEST_F(RenderQueueViewTest, DeletingErrorHistoryAsksFirstAndHidesTheErrorRows) {
  library();
  insert(renderJob("ok", "completed", 1));
  insert(renderJob("bad", "failed", 2));
  insert(renderJob("lost", "submission_unknown", 3));
  // Four jobs are stored, but only three belong to the selected chapter; this one shows whether
  // deletion stays inside it.
  insert(renderJob("other", "failed", 1, chapterB));
  openLoaded();
  ASSERT_EQ(view->history().size(), 3u);

  // Deletion raises the revision, so comparing with this value tells a cancelled question from a
  // confirmed one.
  const auto revision = studio->queueRevision();
  click(button(RenderQueueView::deleteErrorsID));
  ASSERT_TRUE(view->confirm());
  EXPECT_EQ(view->confirmation()->text(), "Delete error history for this chapter?");
  EXPECT_EQ(view->confirmation()->informativeText(),
            "Rows are hidden from history. Rendered files, playback, take versions and active jobs are kept.");
  answer(false);
  ASSERT_TRUE(settled());
  EXPECT_FALSE(view->confirm());
  EXPECT_EQ(studio->queueRevision(), revision) << "cancelling runs no engine operation";
  EXPECT_EQ(view->history().size(), 3u);

  click(button(RenderQueueView::deleteAllID));
  EXPECT_EQ(view->confirmation()->text(), "Delete all render history for this chapter?");
  answer(false);
  click(button(RenderQueueView::deleteErrorsID));
  answer(true);
  // Exactly one raise is expected for one confirmed deletion.
  ASSERT_TRUE(eventually([&] { return studio->queueRevision() == revision + 1; }));
  ASSERT_TRUE(settled());
  // Both "bad" and "lost" are gone, so submission_unknown counts as an error just as failed does.
  ASSERT_EQ(view->history().size(), 1u);
  EXPECT_EQ(view->history().front().id, "ok");
  view->setAllChapters(true);
  ASSERT_TRUE(settled());
  // The two rows are "ok" and "other".
  EXPECT_EQ(view->history().size(), 2u) << "the other chapter's error stays";

  std::vector<std::string> expected = {"delete_errors",       "cancel_confirmation", "delete_all_history",
                                       "cancel_confirmation", "delete_errors",       "confirm_render_queue"};
  std::vector<std::string> seen;
  // Tab changes are left out of the comparison. setAllChapters() above is a setter and not a
  // click, so it adds no event to the list either.
  for (const auto& e : events) {
    if (e.event != "change_view") seen.push_back(e.event);
  }
  EXPECT_EQ(seen, expected);
  for (const auto& e : events) {
    if (e.event == "confirm_render_queue") {
      EXPECT_EQ(e.control, RenderQueueView::confirmDestructiveID);
      EXPECT_EQ(e.kind, "destructive");
    }
    if (e.event == "cancel_confirmation") {
      EXPECT_EQ(e.control, RenderQueueView::confirmCancelID);
      EXPECT_EQ(e.kind, "cancel");
    }
    if (e.event == "delete_errors") {
      EXPECT_EQ(e.control, RenderQueueView::deleteErrorsID);
    }
    if (e.event == "delete_all_history") {
      EXPECT_EQ(e.control, RenderQueueView::deleteAllID);
    }
  }
}

TEST_F(RenderQueueViewTest, TheFilterNarrowsTheHistory) {
  library();
  insert(renderJob("ok", "completed", 1));
  insert(renderJob("bad", "failed", 2));
  insert(renderJob("wait", "waiting", 3));
  openLoaded();
  auto* box = find<QComboBox>(RenderQueueView::filterID);
  struct Case {
    const char* label;
    std::string value;
    std::vector<std::string> ids;
  };
  // With All renders the newest comes first: take 3, then 2, then 1. A waiting job counts as
  // active.
  for (const Case& c : std::vector<Case>{{"Errors", "errors", {"bad"}},
                                         {"Successful", "success", {"ok"}},
                                         {"Active", "active", {"wait"}},
                                         {"All renders", "all", {"wait", "bad", "ok"}}}) {
    SCOPED_TRACE(c.label);
    const int index = box->findText(c.label);
    ASSERT_GE(index, 0);
    // The filter is changed by arrow keys, as a user would, so that the usage event is recorded.
    // Entries passed on the way are selected too, so the checks wait for the loads to settle and
    // look at the last event.
    box->setFocus();
    while (box->currentIndex() < index) QTest::keyClick(box, Qt::Key_Down);
    while (box->currentIndex() > index) QTest::keyClick(box, Qt::Key_Up);
    ASSERT_TRUE(settled());
    EXPECT_EQ(view->filter(), c.value);
    std::vector<std::string> ids;
    for (const auto& job : view->history()) ids.push_back(job.id);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(events.back().event, "change_filter_render_history");
    EXPECT_EQ(events.back().control, RenderQueueView::filterID);
    EXPECT_EQ(events.back().selection, c.value);
  }
}

TEST_F(RenderQueueViewTest, RenderServersOpensTheSettingsWindow) {
  library();
  openLoaded();
  EXPECT_EQ(text("renderNoteText"),
            "comfy-bridge rendering \u00b7 20-second status checks \u00b7 long renders continue until the service "
            "reports an outcome.");
  // The fixture's callback notes the requested id, so no settings window has to exist.
  click(find<QPushButton>("renderServersLink"));
  EXPECT_EQ(opened, (std::vector<std::string>{"settings"}));
}

}  // namespace
}  // namespace vb

#include "RenderQueueViewTests.moc"
