// The export window as a user meets it: its pages, the choices it keeps, the default names,
// the start button's rules, real exports that finish, are refused or are stopped, the history
// clearing and the folder panel; over a real library whose takes have ffmpeg-made renders.
#include <algorithm>
#include <limits>
#include <tuple>

#include <QGroupBox>
#include <QStandardPaths>

#include "VideoExportViewSupport.hpp"
#include "Vellumbright/Shared/ProminentButtonStyle.hpp"
#include "VellumbrightCore/Finishing/VideoExportRecords.hpp"

namespace vb {
namespace {

namespace fs = std::filesystem;
using test::eventually;
using Page = VideoExportView::Page;

class VideoExportViewTest : public test::VideoExportFixture {};

// The page is driven through its states in one opening: engine stopped, no chapter, loading, form
// and unavailable. The first check has a chapter already selected, so a stopped engine must win
// over the selection.
TEST_F(VideoExportViewTest, ShowsWhyNothingCanBeExportedUntilTheChapterLoads) {
  studio->setSelectedChapterID(test::firstChapter);
  open();
  EXPECT_EQ(view->page(), Page::engineStopped);
  EXPECT_EQ(visiblePlaceholder("placeholderTitle")->text(), "Engine not running");
  EXPECT_EQ(visiblePlaceholder("placeholderDescription")->text(), "Start the engine to export video.");
  EXPECT_GE(view->minimumWidth(), 720);
  EXPECT_GE(view->minimumHeight(), 640);

  // The selection is cleared before the engine starts; otherwise the view would go on to load the
  // first chapter and the no-chapter page would not be seen.
  studio->setSelectedChapterID(std::nullopt);
  ASSERT_TRUE(startEngine());
  EXPECT_EQ(view->page(), Page::noChapter);
  EXPECT_EQ(visiblePlaceholder("placeholderTitle")->text(), "No chapter selected");
  EXPECT_EQ(visiblePlaceholder("placeholderDescription")->text(),
            "Select a chapter in the main window, then choose File \u2192 Export Video\u2026.");

  {
    // The engine busy with other work: the load waits its turn.
    auto busy = studio->session().engine()->serialise();
    // The lock is held to the end of this block, so the load cannot finish and the loading page
    // stays up long enough to be checked.
    studio->setSelectedChapterID(test::firstChapter);
    test::processPendingEvents();
    EXPECT_EQ(view->page(), Page::loading);
    EXPECT_EQ(visiblePlaceholder("loadingLine")->text(), "Loading chapters\u2026");
  }
  // The lock went with the block above, so the waiting load can now end and bring the form.
  ASSERT_TRUE(eventually([&] { return view->page() == Page::form; }));
  EXPECT_EQ(text("exportTitle"), "Export Video \u00b7 My Book");
  ASSERT_EQ(view->options()->chapters.size(), 2u);

  // A slow load for the chapter left behind never lands over the one chosen after it: both wait
  // for the engine, and the earlier one ends first.
  {
    auto busy = studio->session().engine()->serialise();
    studio->setSelectedChapterID(test::secondChapter);
    // Events run after each selection so that each one starts its own load. Without this the view
    // might see only the last choice, and no stale load would exist to test.
    test::processPendingEvents();
    studio->setSelectedChapterID("no-such-chapter");
    test::processPendingEvents();
  }
  ASSERT_TRUE(eventually([&] { return view->page() == Page::unavailable; }));
  // The page is checked again once outstanding calls have ended. A late answer for the second
  // chapter would turn the page back to the form here, which the wait above alone could miss.
  ASSERT_TRUE(settleShortCalls());
  EXPECT_EQ(view->page(), Page::unavailable);
  EXPECT_FALSE(view->options());
  EXPECT_EQ(visiblePlaceholder("placeholderTitle")->text(), "Export unavailable");
  EXPECT_EQ(visiblePlaceholder("placeholderDescription")->text(), "Chapter not found.");
}

// Three openings: one with the fixture's folder, one with no stored choices to show the defaults,
// and one after every choice was changed by hand.
TEST_F(VideoExportViewTest, KeepsTheSixChoicesBetweenOpeningsAndWritesNoneByOpening) {
  openLoaded();
  EXPECT_EQ(storedExportKeys(), std::vector<std::string>{"native.export.folder"}) << "set by the fixture";
  // The folder set by the fixture would hide the default, so it is removed before the view opens
  // again.
  test::VideoExportFixture::clearStoredChoices();
  reopen();
  ASSERT_TRUE(eventually([&] { return view->page() == Page::form; }));
  ASSERT_TRUE(settleShortCalls());
  // Checked only after the form is up and the calls have settled, so that a write made by the load
  // would show as well as one made by the opening.
  EXPECT_TRUE(storedExportKeys().empty());
  // value(0) gives an empty string when the system names no download folder, so the comparison
  // still works there and expects an empty folder.
  EXPECT_EQ(view->folder(), QStandardPaths::standardLocations(QStandardPaths::DownloadLocation).value(0).toStdString());
  EXPECT_EQ(find<QLabel>("exportFolder")->toolTip().toStdString(), view->folder());
  EXPECT_EQ(find<QComboBox>(VideoExportForm::audioSourceID)->currentText(), "Video audio");
  EXPECT_TRUE(find<QCheckBox>(VideoExportForm::equalizeID)->isChecked());
  EXPECT_EQ(find<QComboBox>(VideoExportForm::aspectID)->currentText(), "Landscape \u00b7 1280 \u00d7 720");
  EXPECT_FALSE(find<QWidget>("movieModeSettings")->isVisible());
  pick(find<QComboBox>(VideoExportForm::modeID), "Movie Mode \u00b7 condensed visual story");
  EXPECT_TRUE(find<QWidget>("movieModeSettings")->isVisible());
  EXPECT_EQ(find<QComboBox>(MovieModeSettings::modelID)->currentText(), "Chapter script model");
  EXPECT_EQ(text("movieRetentionText"), "50% of the original");
  EXPECT_EQ(find<QSlider>(MovieModeSettings::retentionID)->value(), 50);

  // The panel's answer is queued before the click that asks for it.
  panelAnswers.push_back(out.path());
  click(button(VideoExportForm::chooseFolderID));
  ASSERT_TRUE(eventually([&] { return view->folder() == out.path().string(); }));
  pick(find<QComboBox>(VideoExportForm::audioSourceID), "Original audio");
  find<QCheckBox>(VideoExportForm::equalizeID)->setFocus();
  // The box starts checked, as seen above, so one press of Space must store false.
  QTest::keyClick(find<QCheckBox>(VideoExportForm::equalizeID), Qt::Key_Space);
  pick(find<QComboBox>(VideoExportForm::aspectID), "Portrait \u00b7 720 \u00d7 1280");
  pick(find<QComboBox>(MovieModeSettings::modelID), "Claude Sonnet 5");
  auto* slider = find<QSlider>(MovieModeSettings::retentionID);
  slider->setFocus();
  // One arrow key moves a whole step of five, so the default 50 becomes 55.
  QTest::keyClick(slider, Qt::Key_Right);
  EXPECT_EQ(view->movieRetention(), 55);

  reopen();
  // These values are read right after the opening, before the form is waited for: they come from
  // the stored choices and do not depend on the chapter's load.
  EXPECT_EQ(view->folder(), out.path().string());
  EXPECT_EQ(view->audioSource(), "original");
  EXPECT_FALSE(view->equalize());
  EXPECT_EQ(view->aspect(), "9:16");
  EXPECT_EQ(view->movieModel(), "claude-sonnet-5");
  EXPECT_EQ(view->movieRetention(), 55);
  EXPECT_EQ(view->mode(), "standard") << "the mode lasts one opening";
  ASSERT_TRUE(eventually([&] { return view->page() == Page::form; }));
  EXPECT_EQ(find<QComboBox>(VideoExportForm::audioSourceID)->currentText(), "Original audio");
  EXPECT_FALSE(find<QCheckBox>(VideoExportForm::equalizeID)->isChecked());
  EXPECT_EQ(find<QComboBox>(VideoExportForm::aspectID)->currentText(), "Portrait \u00b7 720 \u00d7 1280");

  // Every picker sends the value picked; the folder button and its panel's answer say only that they were used.
  for (const auto& [event, selection] : std::vector<std::pair<std::string, std::string>>{
           {"change_export_mode", "movie"},
           {"open_choose_dialog", "-"},
           {"respond_to_native_dialog", "confirm"},
           {"change_audio_source", "original"},
           {"change_equalize_voice_loudness", "false"},
           {"change_output_format", "9:16"},
           {"change_editing_model", "claude-sonnet-5"},
           {"change_binding_get_double_movie_260c49d4", "-"}}) {
    SCOPED_TRACE(event);
    // The last report of each control: the keyboard passes other entries on its way.
    const auto at = std::find(events.rbegin(), events.rend(), event);
    // This must stop the test, not just report: with no match the index below would be 0 - 1,
    // which wraps to a huge number when cast.
    ASSERT_NE(at, events.rend());
    // Turns the reverse iterator into a forward index, since both lists run in step. With five
    // events and the match at index 3, rend() - at is 4, and less 1 gives 3.
    EXPECT_EQ(selections[static_cast<std::size_t>(events.rend() - at - 1)], selection);
  }
}

// Follows the file name through typing, a mode change and a scope change, then checks what the
// request takes from the same choices.
TEST_F(VideoExportViewTest, LoadSetsTheRangeAndDefaultNamesFollowModeAndScope) {
  openLoaded();
  EXPECT_EQ(view->start(), 1);
  EXPECT_EQ(view->end(), 40);
  // Of the 40 takes in the range 38 are listed as missing, which leaves two that can be joined.
  EXPECT_EQ(view->chapter()->missing.size(), 38u);
  EXPECT_EQ(view->filename(), "My_Book_Chapter_1_export.mp4");
  EXPECT_EQ(find<QLineEdit>(VideoExportForm::filenameID)->text(), "My_Book_Chapter_1_export.mp4");
  EXPECT_EQ(button(VideoExportForm::startExportID)->text(), "Export Joined Video");

  typeFilename("mine.mp4");
  EXPECT_EQ(view->filename(), "mine.mp4");
  // The typing is reported once it pauses, without the text.
  EXPECT_EQ(std::count(events.begin(), events.end(), "edit_video_filename"), 0);
  // The test moves the timers itself, so the pause after typing passes at once and without real
  // waiting. The count of 0 above shows that nothing was sent before it.
  timers->advance(0.8);
  test::processPendingEvents();
  ASSERT_EQ(std::count(events.begin(), events.end(), "edit_video_filename"), 1);
  // A search from the front is enough here, because the count just above proved that the event is
  // there exactly once.
  EXPECT_EQ(selections[static_cast<std::size_t>(std::find(events.begin(), events.end(), "edit_video_filename") -
                                                events.begin())],
            "-");
  // A change of mode puts the default name back over the typed one, both in the view and in the
  // field.
  pick(find<QComboBox>(VideoExportForm::modeID), "Movie Mode \u00b7 condensed visual story");
  EXPECT_EQ(view->filename(), "My_Book_Chapter_1_movie_export.mp4");
  EXPECT_EQ(find<QLineEdit>(VideoExportForm::filenameID)->text(), "My_Book_Chapter_1_movie_export.mp4");
  EXPECT_EQ(button(VideoExportForm::startExportID)->text(), "Create Movie Mode Export");

  // A name is typed again so that the scope change below has something to replace; the default
  // alone could not show this.
  typeFilename("mine.mp4");
  EXPECT_EQ(find<QGroupBox>("exportChapters")->title(), "Chapter");
  pick(find<QComboBox>(VideoExportForm::scopeID), "Whole book");
  // The book's name holds a time, and the expected text is fixed, so this relies on the test's
  // clock standing at that moment.
  EXPECT_EQ(view->filename(), "My-Book-book-2025-03-04T05-06-07Z-movie.mp4");
  EXPECT_EQ(find<QGroupBox>("exportChapters")->title(), "Chapter order");

  // The request: a whole book joins `order`'s chapters with no range; a chapter carries its range.
  auto reordered = view->order();
  // The order is turned round so that it differs from the one the view offered; a request that
  // ignored setOrder would then fail.
  std::reverse(reordered.begin(), reordered.end());
  view->setOrder(reordered);
  NativeVideoExportRequest book = view->request();
  EXPECT_EQ(book.scope, "book");
  EXPECT_EQ(book.chapterIDs, (std::vector<std::string>{test::secondChapter, test::firstChapter}));
  EXPECT_FALSE(book.takeStart);
  EXPECT_FALSE(book.takeEnd);
  EXPECT_EQ(book.mode, "movie");
  EXPECT_EQ(book.folder, out.path().string());
  pick(find<QComboBox>(VideoExportForm::scopeID), "This chapter");
  // Set after the return to chapter scope, with numbers other than 1 and 40, so the request must
  // carry the chosen range and not the whole chapter.
  view->setRange(3, 7);
  NativeVideoExportRequest one = view->request();
  EXPECT_EQ(one.chapterIDs, std::vector<std::string>{test::firstChapter});
  EXPECT_EQ(one.takeStart, std::optional<std::int64_t>(3));
  EXPECT_EQ(one.takeEnd, std::optional<std::int64_t>(7));
  EXPECT_EQ(one.movieRetention, 50);
  EXPECT_TRUE(one.equalizeAudio);
}

// The button needs a valid range, a name, a running engine and no export under way. The table
// covers range and name, and the end of the test covers the engine.
TEST_F(VideoExportViewTest, TheStartButtonFollowsRangeNameConnectionAndWork) {
  openLoaded();
  struct Case {
    const char* name;
    const char* scope;
    std::int64_t start;
    std::int64_t end;
    const char* filename;
    bool rangeValid;
    bool enabled;
  };
  // The chapter's takes run from 1 to 40. A range is valid when it starts at 1 or later, ends at
  // 40 or earlier and does not run backwards, so 7 to 7 is one take. Only an empty name blocks the
  // start; three spaces count as a name. Range and name are judged apart, which is why "no name"
  // has a valid range and a button that is off.
  const std::vector<Case> cases{
      {"whole chapter", "chapter", 1, 40, "a.mp4", true, true},
      {"one take", "chapter", 7, 7, "a.mp4", true, true},
      {"a name of spaces", "chapter", 1, 40, "   ", true, true},
      {"before the first take", "chapter", 0, 10, "a.mp4", false, false},
      {"past the last take", "chapter", 5, 41, "a.mp4", false, false},
      {"backwards", "chapter", 12, 11, "a.mp4", false, false},
      {"no name", "chapter", 1, 40, "", true, false},
      {"a book ignores the range", "book", 12, 11, "a.mp4", true, true},
      {"a book needs a name", "book", 1, 40, "", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row sets scope, range and name anew, so no row depends on the one before it.
    view->setScope(c.scope);
    view->setRange(c.start, c.end);
    view->setFilename(c.filename);
    EXPECT_EQ(view->rangeValid(), c.rangeValid);
    EXPECT_EQ(button(VideoExportForm::startExportID)->isEnabled(), c.enabled);
    // The prominent look has to go with the enabled state, or a button that cannot be pressed
    // would still stand out.
    EXPECT_EQ(ProminentButtonStyle::prominent(button(VideoExportForm::startExportID)), c.enabled);
  }
  // Return presses the start button only while it can be pressed.
  view->setScope("chapter");
  // The last row left the range at 1 to 40, which is valid for a chapter, so the empty name is the
  // only thing that holds the button back.
  view->setFilename("");
  find<QLineEdit>(VideoExportForm::filenameID)->setFocus();
  QTest::keyClick(find<QLineEdit>(VideoExportForm::filenameID), Qt::Key_Return);
  EXPECT_FALSE(view->starting());
  EXPECT_TRUE(activity("Video export started").empty());

  // Without the engine the button stays off, whatever the rest says.
  view->setFilename("a.mp4");
  // Proves the button was on just before the engine stops, so the change below can only come from
  // the stop.
  ASSERT_TRUE(button(VideoExportForm::startExportID)->isEnabled());
  studio->session().stop();
  ASSERT_TRUE(eventually([&] { return !studio->isRunning(); }));
  EXPECT_FALSE(view->canStart());
  EXPECT_EQ(view->page(), Page::engineStopped);
}

// One real export from click to file. It checks that the form is locked meanwhile, that each
// activity line is written once, and that the reading of the history ends with the export.
TEST_F(VideoExportViewTest, ExportJoinedVideoRunsToAFileAndRefreshesTheHistoryWhileItRuns) {
  openLoaded();
  auto* start = button(VideoExportForm::startExportID);
  ASSERT_TRUE(start->isEnabled());
  EXPECT_FALSE(button(VideoExportForm::stopExportID)->isVisible());
  click(start);
  // Checked straight after the click, before any wait: the view must lock the button and the
  // settings at once so that a second press cannot start another export.
  EXPECT_TRUE(view->starting());
  EXPECT_FALSE(start->isEnabled());
  EXPECT_FALSE(find<QWidget>("exportSettings")->isEnabled());
  ASSERT_TRUE(eventually([&] { return !view->starting(); }, 30000));
  // The message is evaluated only when the check fails, so the empty optional is not dereferenced
  // on success.
  EXPECT_FALSE(view->error()) << *view->error();
  ASSERT_EQ(activity("Video export started").size(), 1u);
  EXPECT_EQ(activity("Video export started").front(), "Video export started: My_Book_Chapter_1_export.mp4");

  // Read each second until the export ends; then the loop stops asking.
  ASSERT_TRUE(eventually([&] {
    // Each try moves the timers on by one second, which lets the view's next read take place.
    // Without it the view would not learn that the export had ended.
    timers->advance(1.0);
    return !view->running();
  }, 60000));
  EXPECT_EQ(activity("Video export finished"),
            std::vector<std::string>{"Video export finished: My_Book_Chapter_1_export.mp4"});
  // The activity line can come before the last read of the history, so that read is allowed to
  // finish first.
  ASSERT_TRUE(settleShortCalls());
  ASSERT_EQ(view->history().size(), 1u);
  EXPECT_EQ(view->history().front().status, "completed");
  EXPECT_TRUE(find<QWidget>("exportSettings")->isEnabled());
  EXPECT_FALSE(button(VideoExportForm::stopExportID)->isVisible());
  // Nothing runs now: a later change of the record is not read until something asks again.
  updateVideoExport(*studio->session().engine(), view->history().front().id, {{"message", "Changed later"}});
  // Three seconds pass, and calls are settled after each, so a read that was still being made
  // would have landed before the check below.
  for (int second = 0; second < 3; ++second) {
    timers->advance(1.0);
    ASSERT_TRUE(settleShortCalls());
  }
  EXPECT_NE(view->history().front().message, "Changed later");
  const auto probe = test::probeMedia(out.path() / "My_Book_Chapter_1_export.mp4");
  // The joined file should last about two seconds; the margin allows for encoders rounding to
  // whole frames. A missing duration reads as 0 and fails the check without an exception.
  EXPECT_NEAR(std::stod(probe["format"].value("duration", "0")), 2.0, 0.15);
}

// Two refusals that the engine itself makes: a file name in use, and directions that are too long.
// Neither may leave the form locked.
TEST_F(VideoExportViewTest, EngineRefusalsShowInRedUnderTheButtons) {
  openLoaded();
  // The file lies in the export folder under the name typed next, so the clash is found on disk by
  // the engine and the button stays enabled until then.
  test::writeFile(out.path() / "taken.mp4", "already here");
  typeFilename("taken.mp4");
  // Return in the name field is the window's default key: it presses the start button.
  QTest::keyClick(find<QLineEdit>(VideoExportForm::filenameID), Qt::Key_Return);
  EXPECT_TRUE(view->starting());
  ASSERT_TRUE(eventually([&] { return !view->starting(); }, 30000));
  // Stops the test when there is no error, because the next line dereferences it.
  ASSERT_TRUE(view->error());
  EXPECT_EQ(*view->error(), "That filename already exists. Choose a different name.");
  auto* line = find<QLabel>("exportError");
  EXPECT_TRUE(line->isVisible());
  EXPECT_EQ(line->text(), "That filename already exists. Choose a different name.");
  EXPECT_EQ(line->palette().color(QPalette::WindowText), QColor(215, 0, 21));
  EXPECT_TRUE(line->textInteractionFlags() & Qt::TextSelectableByMouse);
  // A refused start counts as no export at all: it leaves no activity line and no history record.
  EXPECT_TRUE(activity("Video export started").empty());
  EXPECT_TRUE(view->history().empty());
  EXPECT_TRUE(find<QWidget>("exportSettings")->isEnabled());

  // The change of mode also replaces "taken.mp4" with a default name, so the next refusal can only
  // concern the directions.
  pick(find<QComboBox>(VideoExportForm::modeID), "Movie Mode \u00b7 condensed visual story");
  auto* notes = find<QPlainTextEdit>(MovieModeSettings::notesID);
  // One character over the limit of 4,000.
  notes->setPlainText(QString(4001, 'x'));
  EXPECT_EQ(view->movieNotes().size(), 4001u) << "the editor itself refuses nothing";
  click(button(VideoExportForm::startExportID));
  EXPECT_FALSE(line->isVisible()) << "a new start clears the last refusal";
  ASSERT_TRUE(eventually([&] { return !view->starting(); }, 30000));
  EXPECT_EQ(view->error(), std::optional<std::string>("Movie editing directions must be at most 4,000 characters."));
  EXPECT_EQ(line->text(), "Movie editing directions must be at most 4,000 characters.");
}

// A Movie Mode export is used because it waits for a model's answer, which the test holds back.
// That keeps the export running while its state is checked.
TEST_F(VideoExportViewTest, StopExportEndsTheExportAndClearingKeepsRunningRecords) {
  openLoaded();
  EXPECT_FALSE(button(VideoExportForm::clearHistoryID)->isEnabled()) << "an empty history";
  pick(find<QComboBox>(VideoExportForm::modeID), "Movie Mode \u00b7 condensed visual story");
  click(button(VideoExportForm::startExportID));
  // The export has to reach its model request before anything else is checked, so that it is
  // surely waiting there and not still being prepared.
  ASSERT_TRUE(modelAsked());
  ASSERT_TRUE(eventually([&] { return !view->starting(); }));
  ASSERT_TRUE(settleShortCalls());
  ASSERT_EQ(view->history().size(), 1u);
  EXPECT_EQ(view->history().front().status, "running");
  EXPECT_FALSE(button(VideoExportForm::clearHistoryID)->isEnabled()) << "only a running record";
  auto* stop = button(VideoExportForm::stopExportID);
  EXPECT_TRUE(stop->isVisible());
  EXPECT_FALSE(find<QWidget>("exportSettings")->isEnabled());

  // The history is read again each second while the export runs.
  updateVideoExport(*studio->session().engine(), view->history().front().id, {{"message", "Halfway there"}});
  timers->advance(1.0);
  ASSERT_TRUE(eventually([&] { return view->history().front().message == "Halfway there"; }));

  // Stop is pressed while the model's answer is still held. If release() came first, the export
  // could go on and end in another way.
  click(stop);
  EXPECT_EQ(std::count(events.begin(), events.end(), "stop_export"), 1);
  release();
  ASSERT_TRUE(eventually([&] { return !view->running(); }, 30000));
  EXPECT_EQ(activity("Video export stopped"),
            std::vector<std::string>{"Video export stopped: My_Book_Chapter_1_movie_export.mp4"});
  EXPECT_TRUE(find<QWidget>("exportSettings")->isEnabled());
  EXPECT_FALSE(stop->isVisible());
  ASSERT_TRUE(settleShortCalls());
  ASSERT_EQ(view->history().size(), 1u);
  // The record says "cancelled" where the activity line says "stopped"; both words are checked
  // because they are separate texts for one result.
  EXPECT_EQ(view->history().front().status, "cancelled");

  auto* clear = button(VideoExportForm::clearHistoryID);
  ASSERT_TRUE(clear->isEnabled());
  click(clear);
  ASSERT_TRUE(eventually([&] { return view->notice().has_value(); }));
  EXPECT_EQ(text("exportNotice"), "Cleared 1 export log. Exported files kept.");
  ASSERT_TRUE(settleShortCalls());
  EXPECT_TRUE(view->history().empty());
  EXPECT_FALSE(clear->isEnabled());
  // The button is off for an empty history, so the method is called directly. Zero records give a
  // notice with the plural "logs", where one record gave "log".
  view->clearHistory();
  ASSERT_TRUE(eventually([&] { return view->notice() == "Cleared 0 export logs. Exported files kept."; }));
}

// Covers the settings of Movie Mode: a stored model that has to be replaced, the steps of the
// slider, and directions that last for one opening only.
TEST_F(VideoExportViewTest, MovieModeKeepsWholeStepsAndTheCurrentModel) {
  platform::UserDefaults::standard().set(VideoExportView::movieModelKey, "gpt-6-sol");
  openLoaded();
  EXPECT_EQ(platform::UserDefaults::standard().string(VideoExportView::movieModelKey), "gpt-6-sol")
      << "unchanged until Movie Mode comes on screen";
  pick(find<QComboBox>(VideoExportForm::modeID), "Movie Mode \u00b7 condensed visual story");
  EXPECT_EQ(platform::UserDefaults::standard().string(VideoExportView::movieModelKey), "gpt-6.1-sol");
  EXPECT_EQ(find<QComboBox>(MovieModeSettings::modelID)->currentText(), "GPT-6.1 Sol");
  auto* model = find<QComboBox>(MovieModeSettings::modelID);
  ASSERT_EQ(model->count(), 11);
  EXPECT_EQ(model->itemText(0), "Chapter script model");
  // The first entry stands for no model of its own and is stored as an empty string, which is what
  // the view reports after the reopening below.
  pick(model, "Chapter script model");
  EXPECT_EQ(platform::UserDefaults::standard().string(VideoExportView::movieModelKey), "");

  auto* slider = find<QSlider>(MovieModeSettings::retentionID);
  EXPECT_EQ(slider->minimum(), 20);
  EXPECT_EQ(slider->maximum(), 90);
  EXPECT_LE(slider->maximumWidth(), 260);
  slider->setFocus();
  // End and Home take the slider to its two limits, and the stored number and the text beside it
  // must both follow.
  for (const auto& [key, stored, line] : std::vector<std::tuple<Qt::Key, int, const char*>>{
           {Qt::Key_End, 90, "90% of the original"}, {Qt::Key_Home, 20, "20% of the original"}}) {
    SCOPED_TRACE(line);
    QTest::keyClick(slider, key);
    EXPECT_EQ(platform::UserDefaults::standard().number(VideoExportView::movieRetentionKey), stored);
    EXPECT_EQ(text("movieRetentionText"), line);
  }
  // A drag that lands between two steps keeps the nearer whole step.
  slider->setValue(37);
  EXPECT_EQ(slider->value(), 35);
  EXPECT_EQ(platform::UserDefaults::standard().number(VideoExportView::movieRetentionKey), 35);

  auto* notes = find<QPlainTextEdit>(MovieModeSettings::notesID);
  notes->setFocus();
  QTest::keyClicks(notes, "Keep the storm");
  // In the name field Return presses the start button; here it must add a line break and start
  // nothing.
  QTest::keyClick(notes, Qt::Key_Return);
  EXPECT_EQ(view->movieNotes(), "Keep the storm\n") << "Return goes into the directions";
  EXPECT_FALSE(view->starting());
  EXPECT_EQ(view->request().movieNotes, "Keep the storm\n");
  reopen();
  // The directions are empty after reopening, while retention and model come back from the stored
  // choices.
  EXPECT_EQ(view->movieNotes(), "");
  EXPECT_EQ(view->movieRetention(), 35);
  EXPECT_EQ(view->movieModel(), "");
}

// The panel is opened twice, first cancelled and then answered with a folder, and its report is
// compared with the folder the view holds.
TEST_F(VideoExportViewTest, TheFolderPanelRecordsItsAnswerBeforeTheFolderIsStored) {
  openLoaded();
  const std::string before = view->folder();
  // An empty answer stands for a cancelled panel.
  panelAnswers.push_back(std::nullopt);
  click(button(VideoExportForm::chooseFolderID));
  // The wait is for the report because a cancel changes nothing else that could be waited for.
  ASSERT_TRUE(eventually([&] { return panelReports.size() == 1; }));
  EXPECT_EQ(panelReports.back(), "c_70595d23c66fe5d4 cancel");
  EXPECT_EQ(view->folder(), before);
  ASSERT_EQ(shownPanels.size(), 1u);
  EXPECT_EQ(shownPanels.front().kind, FilePanel::Kind::folder);
  EXPECT_EQ(shownPanels.front().title, "Choose video export folder");
  EXPECT_EQ(shownPanels.front().directory, before);

  const fs::path chosen = out.path() / "Exports";
  fs::create_directories(chosen);
  panelAnswers.push_back(chosen);
  click(button(VideoExportForm::chooseFolderID));
  ASSERT_TRUE(eventually([&] { return panelReports.size() == 2; }));
  EXPECT_EQ(panelReports.back(), "c_70595d23c66fe5d4 confirm");
  // Read without a further wait: once the answer is reported, the folder must already be in the
  // view, the store and the label.
  EXPECT_EQ(view->folder(), chosen.string());
  EXPECT_EQ(platform::UserDefaults::standard().string(VideoExportView::folderKey), chosen.string());
  EXPECT_EQ(find<QLabel>("exportFolder")->toolTip().toStdString(), chosen.string());
  const auto respond = std::find(events.begin(), events.end(), "respond_to_native_dialog");
  const auto opened = std::find(events.begin(), events.end(), "open_choose_dialog");
  // Needed for the comparison below: if the answer's event were absent, respond would be end() and
  // any opening event would pass as earlier. A missing opening event fails by itself, since end()
  // is not less than respond.
  ASSERT_NE(respond, events.end());
  EXPECT_LT(opened, respond) << "the button records before it acts";
}

TEST(VideoExportViewTime, FormatsDurations) {
  // Hours appear only from 3600 seconds, and the minutes get two digits only behind an hour.
  // 3725.25 is 1 hour, 2 minutes and 5.25 seconds, so 1:02:05.250. The fractions .5 and .25 are
  // exact in binary, so rounding cannot disturb the result.
  const std::vector<std::pair<double, std::string>> cases{
      {0, "0:00.000"},         {65.5, "1:05.500"},       {3600, "1:00:00.000"},
      {3725.25, "1:02:05.250"}, {125.25, "2:05.250"},    {36000.5, "10:00:00.500"},
  };
  for (const auto& [seconds, text] : cases) {
    SCOPED_TRACE(seconds);
    EXPECT_EQ(VideoExportView::time(seconds), text);
  }
  // Two of these are not finite. 1e300 is finite but far too large for any integer type, so it has
  // to be caught before a conversion; all three give a dash.
  for (double odd : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), 1e300}) {
    SCOPED_TRACE(odd);
    EXPECT_EQ(VideoExportView::time(odd), "\u2014");
  }
}

}  // namespace
}  // namespace vb
