/*
 * Checks what a render job's card shows and what its buttons set off, up to the confirmation, the
 * save panel and the video sheet. Most tests put JSON job records into the library, open the queue
 * window on them, then find a card by its job ID and read its labels, tints and visible buttons.
 * Records have to be inserted before openLoaded, so that the window finds them when it loads.
 * Panel answers are queued before the click that needs them, while clicks, dialogs and player
 * calls are recorded in lists shared with the fixture. Cancelling and saving finish later than the
 * click, so their results are awaited with eventually.
 */
#include "Vellumbright/RenderViews/RenderJobCard.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <QProgressBar>
#include <QToolButton>

#include "Platform/DateText.hpp"
#include "Platform/NumberText.hpp"
#include "RenderQueueTestSupport.hpp"

namespace vb {
namespace {

using nlohmann::json;
using test::eventually;
using test::chapterA;
using test::chapterB;
using test::renderJob;

class RenderJobCardTest : public test::RenderQueueFixture {
 protected:
  std::filesystem::path media() const { return mediaRoot() / chapterA / "media"; }

  // A finished job of take 12 with its edited video and, unless told, its render as delivered.
  json finishedJob(const std::string& id, bool raw = true) {
    std::filesystem::create_directories(media());
    test::writeFile(media() / (id + ".mp4"), "edited video");
    json job = renderJob(id, "completed", 12);
    // The record holds the bare file name; the file itself lies in the chapter's media folder.
    job["file"] = id + ".mp4";
    job["serverID"] = "a";
    job["promptId"] = "p-12";
    // Without a raw render the record has no rawFile key at all, which is the case where the card
    // must not offer to save the original.
    if (raw) {
      test::writeFile(media() / (id + "-raw.mp4"), "raw render");
      job["rawFile"] = id + "-raw.mp4";
    }
    return job;
  }
};

TEST_F(RenderJobCardTest, CardsShowStatusServerTimingAndTheirButtons) {
  library();
  // Times are set relative to the fixture's clock: the last check was 90 seconds ago, and the next
  // one lies 20 seconds ahead or 5 seconds back.
  const double checked = clockNow - 90;
  struct Case {
    const char* name;
    json job;
    std::string status, statusTint, settings, contact, remote, note, noteTint;
    std::vector<std::string> buttons;
    // These two default to empty, so a row that leaves them out also checks that its card shows no
    // such line.
    std::string failover = "", killSwitch = "";
  };
  json archived = renderJob("archived", "running", 1);
  // The stored status stays "running"; the archive time alone must turn the card's status into
  // "archived" and take away the Cancel button.
  archived["archivedAt"] = 1700000100.0;
  archived["serverID"] = "a";
  json unknown = renderJob("unknown", "submission_unknown", 2);
  // No configured server has this ID, so the card has to say "Server unavailable" where a server's
  // name would stand.
  unknown["serverID"] = "gone";
  unknown["message"] = "The bridge never answered.";
  unknown["seed"] = 42;
  json cancelling = renderJob("cancelling", "cancel_requested", 3);
  // Cancellation has already been asked for, so this card must not offer Cancel Render a second
  // time, although the job has a bridge ID and is not finished.
  cancelling["cancelRequested"] = true;
  cancelling["serverID"] = "b";
  cancelling["promptId"] = "p-3";
  cancelling["failoverCancellation"] = "sent to Box A";
  cancelling["haltCancellation"] = "cancellation requested";
  // Has no serverID, unlike the job on "gone": a job without a server reads "Waiting for a
  // server".
  json waiting = renderJob("waiting", "waiting", 4);
  json running = renderJob("running", "running", 5);
  running["serverID"] = "a";
  running["promptId"] = "p-17";
  running["checkedAt"] = checked;
  running["nextCheckAt"] = clockNow + 20;
  running["message"] = "Rendering on the bridge.";
  json overdue = renderJob("overdue", "running", 6);
  overdue["serverID"] = "a";
  overdue["checkedAt"] = checked;
  // The next check is already past, so the card shows the last contact without a "Next check"
  // part. The running job, whose check is 20 seconds ahead, shows both.
  overdue["nextCheckAt"] = clockNow - 5;
  const std::string last = "Last contact: " + platform::DateText::abbreviatedDateAndStandardTime(checked);
  const std::string awaiting = "Last contact: Awaiting response";
  const std::vector<std::string> reconnectOnly = {"Reconnect / Link Remote Job\u2026"};
  const std::vector<std::string> reconnectCancel = {"Reconnect / Link Remote Job\u2026", "Cancel Render"};
  const std::vector<Case> cases = {
      {"archived", archived, "archived", "secondary", "Box A \u00b7 cast \u00b7 5.0s \u00b7 Seed pending", awaiting,
       "Not yet assigned a bridge job ID.", "", "", reconnectOnly},
      {"submission unknown", unknown, "submission unknown", "red", "Server unavailable \u00b7 cast \u00b7 5.0s \u00b7 Seed 42",
       awaiting, "Not yet assigned a bridge job ID.", "The bridge never answered.", "red", reconnectOnly},
      {"cancel requested", cancelling, "cancel requested", "orange", "Box B \u00b7 cast \u00b7 5.0s \u00b7 Seed pending",
       awaiting, "Bridge job: p-3", "", "", reconnectOnly, "Failover cancellation: sent to Box A",
       "Kill switch: cancellation requested"},
      {"waiting", waiting, "waiting", "accent", "Waiting for a server \u00b7 cast \u00b7 5.0s \u00b7 Seed pending", awaiting,
       "Not yet assigned a bridge job ID.", "", "", reconnectCancel},
      {"running", running, "running", "accent", "Box A \u00b7 cast \u00b7 5.0s \u00b7 Seed pending",
       last + " \u00b7 Next check " + platform::DateText::standardTime(clockNow + 20), "Bridge job: p-17",
       "Rendering on the bridge.", "secondary", reconnectCancel},
      {"check overdue", overdue, "running", "accent", "Box A \u00b7 cast \u00b7 5.0s \u00b7 Seed pending", last,
       "Not yet assigned a bridge job ID.", "", "", reconnectCancel},
  };
  for (const Case& c : cases) insert(c.job);
  openLoaded();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RenderJobCard* made = card(c.job["_id"].get<std::string>());
    ASSERT_TRUE(made);
    EXPECT_EQ(cardText(made, "jobTitle").toStdString(),
              "Take " + std::to_string(c.job["plan"]["number"].get<int>()) + " \u00b7 Arrival");
    EXPECT_EQ(cardText(made, "jobStatus").toStdString(), c.status);
    EXPECT_EQ(tint(made->findChild<QLabel*>("jobStatus")), c.statusTint);
    EXPECT_EQ(cardText(made, "jobSettings").toStdString(), c.settings);
    EXPECT_EQ(cardText(made, "jobContact").toStdString(), c.contact);
    EXPECT_EQ(cardText(made, "jobRemote").toStdString(), c.remote);
    EXPECT_EQ(cardText(made, "jobNote").toStdString(), c.note);
    // A job without a message has an empty note, whose tint does not matter.
    if (!c.note.empty()) {
      EXPECT_EQ(tint(made->findChild<QLabel*>("jobNote")), c.noteTint);
    }
    EXPECT_EQ(cardText(made, "jobFailover").toStdString(), c.failover);
    EXPECT_EQ(cardText(made, "jobKillSwitch").toStdString(), c.killSwitch);
    // The lists are compared whole, so a button too many, one missing or a different order fails.
    EXPECT_EQ(visibleButtons(made), c.buttons);
    EXPECT_FALSE(made->findChild<QPushButton*>(RenderJobCard::reconnectID)->isEnabled())
        << "the link sheet is not part of the window yet";
  }

  // The prompt and its settings open under the disclosure.
  RenderJobCard* first = card("waiting");
  // Qt takes a single ampersand in a button's text as the mark of a shortcut key, so the text has
  // to hold two for one to be seen.
  EXPECT_EQ(first->findChild<QToolButton*>("jobPromptDisclosure")->text(), "Submitted prompt && settings")
      << "the ampersand shows as itself";
  EXPECT_FALSE(first->findChild<QWidget*>("jobPromptBox")->isVisible());
  test::RenderQueueFixture::click(first->findChild<QToolButton*>("jobPromptDisclosure"));
  EXPECT_TRUE(first->findChild<QWidget*>("jobPromptBox")->isVisible());
  EXPECT_EQ(cardText(first, "jobPrompt"), "A ship arrives.");
  // The decimal separator depends on the locale, so the expected text is built with the same
  // formatter and not written out.
  EXPECT_EQ(cardText(first, "jobPromptSettings").toStdString(),
            "16:9 \u00b7 " + platform::NumberText::localeNumber(0.98) + " MP \u00b7 Lightning");

  // Cards follow the server configuration while they are shown.
  NativeRenderConfiguration renamed = studio->renderServers.configuration();
  renamed.servers.front().name = "Box Prime";
  // Nothing is reloaded by hand after this: persisting the configuration must by itself bring the
  // new name to the card, which is looked up afresh.
  studio->renderServers.persist(renamed);
  EXPECT_EQ(cardText(card("running"), "jobSettings").toStdString(),
            "Box Prime \u00b7 cast \u00b7 5.0s \u00b7 Seed pending");
}

TEST_F(RenderJobCardTest, FinishedVideosOfferPlayAndSaveAndHideTheRemoteLine) {
  library();
  insert(finishedJob("both"));
  json single = finishedJob("edited", false);
  // finishedJob makes every job take 12; this one becomes take 13 so that the two cards stand for
  // different takes.
  single["plan"]["number"] = 13;
  insert(single);
  openLoaded();
  EXPECT_EQ(visibleButtons(card("both")),
            (std::vector<std::string>{"Reconnect / Link Remote Job\u2026", "Play", "Save Edited MP4\u2026",
                                      "Save Original Render\u2026"}));
  EXPECT_EQ(visibleButtons(card("edited")),
            (std::vector<std::string>{"Reconnect / Link Remote Job\u2026", "Play", "Save Edited MP4\u2026"}));
  // finishedJob sets a promptId, so the line is empty because the job is completed and not for
  // want of an ID to show.
  EXPECT_EQ(cardText(card("both"), "jobRemote"), "");
  EXPECT_EQ(cardText(card("both"), "jobStatus"), "completed");
  EXPECT_EQ(tint(card("both")->findChild<QLabel*>("jobStatus")), "green");
}

TEST_F(RenderJobCardTest, CancellingANeverSubmittedJobAsksThenCancelsIt) {
  library();
  insert(renderJob("w3", "waiting", 3));
  openLoaded();
  // Taken before the click, so the test can tell that asking changes nothing and that the
  // confirmed cancellation raises the revision by exactly one.
  const auto revision = studio->queueRevision();
  click(card("w3")->findChild<QPushButton*>(RenderJobCard::cancelID));
  ASSERT_TRUE(view->confirm());
  EXPECT_EQ(view->confirmation()->text(), "Cancel the render for take 3?");
  EXPECT_EQ(view->confirmation()->informativeText(),
            "Cancellation is sent to the render server; a remote job may still finish or bill. A finished video is not "
            "attached after cancellation.");
  EXPECT_EQ(view->confirmation()->findChild<QPushButton*>(RenderQueueView::confirmDestructiveID)->text(),
            "Cancel Render");
  EXPECT_EQ(studio->queueRevision(), revision) << "nothing happens before the answer";
  answer(true);
  ASSERT_TRUE(eventually([&] { return studio->queueRevision() == revision + 1; }));
  ASSERT_TRUE(settled());
  // The card is looked up again, since the pointer used for the click may not outlive the reload.
  RenderJobCard* cancelled = card("w3");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cardText(cancelled, "jobStatus"), "cancelled");
  EXPECT_EQ(tint(cancelled->findChild<QLabel*>("jobStatus")), "orange");
  EXPECT_EQ(cardText(cancelled, "jobNote"), "Cancelled before submission.");
  EXPECT_EQ(tint(cancelled->findChild<QLabel*>("jobNote")), "secondary");
  EXPECT_EQ(visibleButtons(cancelled), (std::vector<std::string>{"Reconnect / Link Remote Job\u2026"}));
  EXPECT_FALSE(view->busy());
  EXPECT_FALSE(view->error());

  std::vector<std::string> names;
  // The click on the card and the answer in the dialog are separate events, in that order. The
  // control and kind are checked for the card's own event.
  for (const auto& e : events) {
    if (e.event == "cancel_render") {
      EXPECT_EQ(e.control, RenderJobCard::cancelID);
      EXPECT_EQ(e.kind, "button");
    }
    names.push_back(e.event);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"cancel_render", "confirm_render_queue"}));
}

TEST_F(RenderJobCardTest, CancellingAFinishedJobOrWithoutAnEngineShowsWhy) {
  library();
  insert(renderJob("w1", "waiting", 1));
  openLoaded();
  // The job finishes after the card was drawn.
  updateRender(*engine(), "w1", {{"status", "completed"}});
  // The test does not raise the queue revision after writing the new status, so the card still
  // offers Cancel. The refusal has to come from the stored record at the time of the answer, not
  // from what the card shows.
  click(card("w1")->findChild<QPushButton*>(RenderJobCard::cancelID));
  answer(true);
  ASSERT_TRUE(eventually([&] { return view->error().has_value(); }));
  EXPECT_EQ(view->error(), "This render has finished or was archived.");
  // Waited for separately, because the error may appear before the view stops being busy.
  EXPECT_TRUE(eventually([&] { return !view->busy(); }));
  EXPECT_EQ(text("errorText"), "This render has finished or was archived.");

  studio->session().stop();
  ASSERT_TRUE(eventually([&] { return !studio->isRunning(); }));
  // Hands the action straight to the view, so this half depends neither on a card's buttons nor on
  // the confirmation.
  RenderController::QueueAction work;
  work.kind = RenderController::QueueAction::Kind::cancel;
  work.jobID = "w1";
  view->run(work);
  // Compares the whole text, because the error from the first half is still set and has_value
  // alone would be true at once.
  ASSERT_TRUE(eventually([&] { return view->error() == std::optional<std::string>("Start the engine first."); }));
  EXPECT_FALSE(view->busy());
}

TEST_F(RenderJobCardTest, SavingReplacesTheChosenFileWholeOffTheWindowsThread) {
  library();
  insert(finishedJob("r12"));
  openLoaded();
  test::TempDir out;
  const auto target = out.path() / "take-12.mp4";
  // The old content has 46 characters and the new 12, so writing over it without truncating would
  // leave a tail and the comparison would fail.
  test::writeFile(target, "an older video that is longer than the new one");
  // Queued before the click, so that the panel finds its answer when it is asked for.
  panelAnswers.push_back(target);
  click(card("r12")->findChild<QPushButton*>(RenderJobCard::saveEditedID));
  ASSERT_TRUE(eventually([&] { return test::readFile(target) == "edited video"; }));
  ASSERT_EQ(shownPanels.size(), 1u);
  EXPECT_EQ(shownPanels[0].kind, FilePanel::Kind::save);
  EXPECT_EQ(shownPanels[0].suggestedName, "take-12.mp4");
  EXPECT_EQ(shownPanels[0].controlID, RenderQueueView::savePanelID);

  panelAnswers.push_back(out.path() / "take-12-original.mp4");
  click(card("r12")->findChild<QPushButton*>(RenderJobCard::saveOriginalID));
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(out.path() / "take-12-original.mp4"); }));
  EXPECT_EQ(test::readFile(out.path() / "take-12-original.mp4"), "raw render");
  EXPECT_EQ(shownPanels[1].suggestedName, "take-12-original.mp4");

  // Cancelling the panel copies nothing.
  panelAnswers.push_back(std::nullopt);
  click(card("r12")->findChild<QPushButton*>(RenderJobCard::saveEditedID));
  ASSERT_TRUE(eventually([&] { return shownPanels.size() == 3; }));
  // Gives a late copy or error the chance to arrive before the checks that there was none.
  test::processPendingEvents();
  EXPECT_FALSE(view->error());
  std::vector<std::string> answers;
  for (const auto& e : events) {
    if (e.event != "respond_to_native_dialog") continue;
    EXPECT_EQ(e.control, RenderQueueView::savePanelID);
    EXPECT_EQ(e.kind, "native_dialog");
    answers.push_back(e.selection);
  }
  // The dismissed panel is reported too, as "cancel", so three panels give three answers.
  EXPECT_EQ(answers, (std::vector<std::string>{"confirm", "confirm", "cancel"}));
  EXPECT_EQ(eventNames().front(), "open_save_edited_mp4_dialog");
  // The two files are take-12.mp4 and take-12-original.mp4. A temporary file left by a copy, or a
  // file made by the dismissed panel, would bring the count to three.
  int files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(out.path())) ++files;
  EXPECT_EQ(files, 2) << "no hidden copy is left behind";
}

TEST_F(RenderJobCardTest, AFailedSaveShowsTheErrorAndLeavesTheOldFile) {
  library();
  insert(finishedJob("r12"));
  openLoaded();
  test::TempDir out;
  const auto target = out.path() / "take-12.mp4";
  test::writeFile(target, "the user's own file");
  // The render went missing from the media folder after the card was drawn.
  std::filesystem::remove(media() / "r12.mp4");
  panelAnswers.push_back(target);
  click(card("r12")->findChild<QPushButton*>(RenderJobCard::saveEditedID));
  ASSERT_TRUE(eventually([&] { return view->error().has_value(); }));
  // The message names the chosen target, take-12.mp4, and not the missing source, r12.mp4.
  EXPECT_NE(view->error()->find("take-12.mp4"), std::string::npos) << *view->error();
  EXPECT_EQ(test::readFile(target), "the user's own file");

  // Root is not held back by permission bits, so for root the save would succeed and the check
  // would mean nothing.
  if (geteuid() != 0) {
    // A folder the user may not write to.
    test::writeFile(media() / "r12.mp4", "edited video");
    // The first failure's error is still set; without clearing it the next wait would end before
    // the second save had failed.
    view->setError(std::nullopt);
    ::chmod(out.path().c_str(), 0555);
    // Mode 0555 forbids new or renamed entries in the folder, but the target file itself stays
    // writable. A save that wrote straight into the file would therefore succeed and show no
    // error.
    panelAnswers.push_back(target);
    click(card("r12")->findChild<QPushButton*>(RenderJobCard::saveEditedID));
    // An EXPECT and not an ASSERT, so that a failure here still reaches the line that makes the
    // folder writable again, which removing the temporary folder needs.
    EXPECT_TRUE(eventually([&] { return view->error().has_value(); }));
    ::chmod(out.path().c_str(), 0755);
    EXPECT_EQ(test::readFile(target), "the user's own file");
  }
}

TEST_F(RenderJobCardTest, TheVideoSheetPlaysTheFinishedVideoAndPausesWhenItGoes) {
  library();
  insert(finishedJob("r12"));
  openLoaded();
  click(card("r12")->findChild<QPushButton*>(RenderJobCard::playID));
  ASSERT_TRUE(view->playing());
  RenderVideoSheet* sheet = view->videoSheet();
  ASSERT_TRUE(sheet);
  ASSERT_TRUE(eventually([&] { return sheet->isVisible(); }));
  // Either form of modality will do, as long as the sheet blocks the queue window behind it.
  EXPECT_TRUE(sheet->isModal() || sheet->windowModality() == Qt::WindowModal);
  EXPECT_GE(sheet->minimumWidth(), 720);
  EXPECT_GE(sheet->minimumHeight(), 480);
  EXPECT_EQ(sheet->findChild<QLabel*>("videoTitle")->text(), "Take 12 \u00b7 Arrival");
  // Each entry starts with the player's number. The order matters: the player is placed in the
  // sheet and its sound set before the file is loaded, and it plays last.
  EXPECT_EQ(players->calls,
            (std::vector<std::string>{"1 showIn", "1 playSound", "1 load r12.mp4", "1 play"}));
  EXPECT_FALSE(sheet->findChild<QProgressBar*>("videoProgress")->isVisible());
  EXPECT_TRUE(sheet->findChild<QWidget*>("videoView")->isVisible());

  click(sheet->findChild<QPushButton*>(RenderVideoSheet::doneID));
  // Checked without waiting: playback has to pause with the click itself, while the sheet may take
  // longer to go away.
  EXPECT_EQ(players->calls.back(), "1 pause");
  ASSERT_TRUE(eventually([&] { return !view->playing() && !view->videoSheet(); }));
  EXPECT_EQ(events.back().event, "done");
  EXPECT_EQ(events.back().control, RenderVideoSheet::doneID);
  EXPECT_EQ(events.back().kind, "button");

  // Again: a new player, from the start; Escape closes it as Done does.
  players->calls.clear();
  click(card("r12")->findChild<QPushButton*>(RenderJobCard::playID));
  sheet = view->videoSheet();
  ASSERT_TRUE(sheet);
  ASSERT_TRUE(eventually([&] { return sheet->isVisible(); }));
  // The number 2 shows that reopening makes a new player and does not resume the paused one.
  EXPECT_EQ(players->calls, (std::vector<std::string>{"2 showIn", "2 playSound", "2 load r12.mp4", "2 play"}));
  events.clear();
  QTest::keyClick(sheet, Qt::Key_Escape);
  EXPECT_EQ(players->calls.back(), "2 pause");
  ASSERT_TRUE(eventually([&] { return !view->playing(); }));
  // Escape reports the same event as the Done button, and reports it once.
  EXPECT_EQ(eventNames(), (std::vector<std::string>{"done"}));
}

TEST_F(RenderJobCardTest, AJobWithoutAVideoShowsOnlyTheProgressIndicator) {
  library();
  // Built by hand with no file name, and given to a sheet directly without the queue window, so
  // the sheet has nothing to load.
  NativeRenderJobRecord job;
  job.id = "none";
  job.takeNumber = 4;
  job.takeTitle = "Departure";
  RenderVideoSheet sheet(*studio, job);
  sheet.show();
  ASSERT_TRUE(eventually([&] { return sheet.isVisible(); }));
  EXPECT_EQ(sheet.findChild<QLabel*>("videoTitle")->text(), "Take 4 \u00b7 Departure");
  EXPECT_TRUE(sheet.findChild<QProgressBar*>("videoProgress")->isVisible());
  EXPECT_FALSE(sheet.findChild<QWidget*>("videoPlayerArea")->isVisible());
  // No player may even be created for such a job, which the empty call list confirms from the
  // player's side.
  EXPECT_FALSE(sheet.player());
  EXPECT_TRUE(players->calls.empty());
  click(sheet.findChild<QPushButton*>(RenderVideoSheet::doneID));
  EXPECT_FALSE(sheet.isVisible());
}

}  // namespace
}  // namespace vb
