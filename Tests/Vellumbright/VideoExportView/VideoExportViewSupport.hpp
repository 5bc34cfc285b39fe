/*
 * Builds a small library on disk and drives the export window over it. SetUp puts its scripted
 * panels, credentials and text model in place before the base setup runs, then clears stored
 * choices, starts recording usage events and writes the library through an engine of its own. A
 * test then calls openLoaded, or open by itself, works the widgets through the find, click, pick
 * and typing helpers, and reads the results from activity, events and the panel records. Requests
 * to the text model block on a shared Hold until release is called, which TearDown does in every
 * case.
 */
#pragma once
// The export window over a real library: the book "My Book" with "Chapter 1" (takes 1 to 40,
// of which 1 and 2 have ffmpeg-made renders of one second) and "Chapter 2" (no takes), a
// folder to export into, file panels the test answers, a text model the test holds and
// answers, and the usage events recorded while sharing is on.
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <nlohmann/json.hpp>

#include "../StudioFixture.hpp"
#include "Platform/UserDefaults.hpp"
#include "Platform/Wait.hpp"
#include "TestSupport/ChapterLibrary.hpp"
#include "TestSupport/FinishingMedia.hpp"
#include "TestSupport/FloatWave.hpp"
#include "TestSupport/TempDir.hpp"
#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/StudioModel/VideoExports.hpp"
#include "Vellumbright/VideoExportView/MovieModeSettings.hpp"
#include "Vellumbright/VideoExportView/VideoExportForm.hpp"
#include "Vellumbright/VideoExportView/VideoExportView.hpp"
#include "VellumbrightCore/Books/Books.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"

namespace vb::test {

// Fixed ids let a test name a chapter without reading the library; each is also the name of the
// chapter's folder under the media root.
inline const char* const firstChapter = "c1a2b3c4-0000-4000-8000-000000000001";
inline const char* const secondChapter = "c1a2b3c4-0000-4000-8000-000000000002";

// One second of picture and tone, made once for the whole run and copied where needed.
inline const std::filesystem::path& oneSecondRender() {
  // Both statics are set up on the first call only. The folder must come before the path, whose
  // initialiser writes the clip into it, and it lasts until the program ends.
  static TempDir folder;
  static const std::filesystem::path made = [] {
    const auto file = folder.path() / "render.mp4";
    makeRenderedClip(file, 1.0, 440);
    return file;
  }();
  return made;
}

class VideoExportFixture : public StudioFixture {
 protected:
  void SetUp() override {
    presentPanel = [this](const FilePanel& panel, FilePanels::Answer answer) {
      shownPanels.push_back(panel);
      std::optional<std::filesystem::path> next;
      // Answers are used up in order, one per panel. With one path queued, the first panel gets it
      // and the second gets no path, just as if an empty optional had been queued.
      if (!panelAnswers.empty()) {
        next = panelAnswers.front();
        panelAnswers.pop_front();
      }
      answer(next);
    };
    reportPanel = [this](const std::string& control, const std::string& value) { panelReports.push_back(control + " " + value); };
    scriptCredentials = [](const std::string&) { return std::optional<std::string>("sk-test"); };
    // The Movie Mode model: held until the test lets it go, then it gives up as a stopped request does.
    scriptSend = [hold = hold](const platform::HttpRequest&) -> std::string {
      std::unique_lock<std::mutex> lock(hold->mutex);
      ++hold->asked;
      hold->changed.notify_all();
      // Waiting gives up the mutex, so release and modelAsked can take it meanwhile. The predicate
      // covers stray wake-ups, and also a request that arrives after the release, which passes
      // straight through to the throw.
      hold->changed.wait(lock, [&] { return hold->released; });
      throw platform::TaskCancelled();
    };
    StudioFixture::SetUp();
    clearStoredChoices();
    platform::UserDefaults::standard().set(VellumbrightAnalytics::consentKey, true);
    VellumbrightAnalytics::sink = [this](const std::string& event, const VellumbrightAnalytics::Parameters& p) {
      events.push_back(event);
      const auto selection = p.find("selection");
      // One entry is pushed per event, "-" when it carries no selection, so selections[i] belongs
      // to events[i].
      selections.push_back(selection == p.end() ? std::string("-") : std::get<std::string>(selection->second));
    };
    writeLibrary();
  }

  void TearDown() override {
    // The order matters: a request still held by the model is let go first, then the view is
    // dropped while the studio it refers to exists, and then running exports get time to stop. The
    // sink captures this fixture, so it is cleared before the fixture goes away.
    release();
    view.reset();
    if (studio) eventually([&] { return !studio->exports().running(); }, 30000);
    VellumbrightAnalytics::sink = nullptr;
    platform::UserDefaults::standard().remove(VellumbrightAnalytics::consentKey);
    clearStoredChoices();
    StudioFixture::TearDown();
  }

  // Runs in both SetUp and TearDown, so that no choice passes from one test to the next. A newly
  // stored export choice needs its key in this list.
  static void clearStoredChoices() {
    auto& defaults = platform::UserDefaults::standard();
    for (const char* key : {VideoExportView::folderKey, VideoExportView::audioSourceKey, VideoExportView::equalizeKey,
                            VideoExportView::aspectKey, VideoExportView::movieModelKey,
                            VideoExportView::movieRetentionKey}) {
      defaults.remove(key);
    }
  }

  static std::vector<std::string> storedExportKeys() {
    std::vector<std::string> found;
    for (const auto& key : platform::UserDefaults::standard().keys()) {
      // Matches by prefix instead of using the list above, so a key missing from that list still
      // shows up here.
      if (key.rfind("native.export.", 0) == 0) found.push_back(key);
    }
    return found;
  }

  // Writes the media files as it builds the document, and reads book, which must be set before the
  // call. copy_file throws if its target exists, so a chapter with renders can be built only once
  // per media root.
  nlohmann::json chapter(const std::string& id, const std::string& name, int takes, int rendered) {
    const std::filesystem::path media = mediaRoot() / id / "media";
    std::filesystem::create_directories(media);
    nlohmann::json document = chapterDocument(id, 0, name);
    document["title"] = "My Book";
    document["bookId"] = book;
    document["renderJobs"] = nlohmann::json::array();
    for (int number = 1; number <= takes; ++number) {
      const std::string n = std::to_string(number);
      // Takes are numbered from 1 but takeObject is given a count from 0. Take 3 gets id "t3",
      // start 2.0 and end 3.0.
      nlohmann::json take = takeObject(number - 1);
      take["id"] = "t" + n;
      take["mode"] = "DIALOGUE";
      take["start"] = (number - 1) * 1.0;
      take["end"] = number * 1.0;
      // Only the first takes get files and a completed job, tied to the take by shotId. With 40
      // takes and 2 rendered, t1 and t2 have jobs r1 and r2, and t3 to t40 have none.
      if (number <= rendered) {
        take["clip"] = "take-" + n + ".wav";
        writeFloatWave(media / ("take-" + n + ".wav"), sine(220, 1, 0.2f, 2));
        std::filesystem::copy_file(oneSecondRender(), media / ("render-" + n + ".mp4"));
        std::filesystem::copy_file(oneSecondRender(), media / ("render-" + n + "-raw.mp4"));
        document["renderJobs"].push_back({{"id", "r" + n}, {"shotId", "t" + n}, {"status", "completed"},
                                          {"file", "render-" + n + ".mp4"}, {"rawFile", "render-" + n + "-raw.mp4"},
                                          {"plan", {{"duration", 1.0}}}});
      }
      document["shots"].push_back(take);
    }
    return document;
  }

  void writeLibrary() {
    std::filesystem::create_directories(mediaRoot());
    std::filesystem::create_directories(out.path());
    NativeEngine writer("vellumbright_desktop", mediaRoot());
    writer.connect();
    // The book comes first, because chapter copies its id into each document.
    book = ensureBook(writer, "My Book").id;
    save(writer, chapter(firstChapter, "Chapter 1", 40, 2), 0);
    save(writer, chapter(secondChapter, "Chapter 2", 0, 0), 0);
    writer.close();
  }

  // Opens the window as the File menu would; `now` is the wall clock of default book names.
  void open(double now = 1741064767.0) {
    view = std::make_unique<VideoExportView>(*studio, [now] { return now; });
    view->resize(820, 900);
    view->show();
  }
  void reopen() {
    // Dropping the old view first keeps the two from overlapping; open alone would build the new
    // one before the assignment destroyed the old.
    view.reset();
    open();
  }

  // Engine running, chapter 1 selected, its export choices loaded, exports going to `out`.
  void openLoaded(const std::string& chapterID = firstChapter) {
    // A failed ASSERT returns from this helper only, and the calling test goes on.
    ASSERT_TRUE(startEngine());
    studio->setSelectedChapterID(chapterID);
    open();
    ASSERT_TRUE(eventually([&] { return view->page() == VideoExportView::Page::form; }));
    ASSERT_TRUE(settleShortCalls());
    view->setFolder(out.path().string());
  }

  template <class T = QWidget>
  T* find(const char* name) const {
    return view->findChild<T*>(name);
  }
  QPushButton* button(const char* id) const { return find<QPushButton>(id); }
  QString text(const char* name) const { return find<QLabel>(name)->text(); }
  QLabel* visiblePlaceholder(const char* name) const {
    // Several labels may share the name, so only the current page is searched and the first one
    // showing is returned, or null if none is.
    for (auto* label : view->currentWidget()->findChildren<QLabel*>(name)) {
      if (label->isVisible()) return label;
    }
    return nullptr;
  }

  static void click(QWidget* widget) {
    ASSERT_TRUE(widget);
    ASSERT_TRUE(widget->isVisible());
    QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
  }
  // Picks the entry labelled `label` as a user would, with the keyboard.
  static void pick(QComboBox* box, const QString& label) {
    ASSERT_TRUE(box);
    // findText gives -1 for an unknown label, which the next check turns into a failure. From
    // entry 0 to entry 2 the loops below press Down twice.
    const int index = box->findText(label);
    ASSERT_GE(index, 0) << label.toStdString();
    box->setFocus();
    while (box->currentIndex() < index) QTest::keyClick(box, Qt::Key_Down);
    while (box->currentIndex() > index) QTest::keyClick(box, Qt::Key_Up);
  }
  void typeFilename(const QString& name) {
    auto* field = find<QLineEdit>(VideoExportForm::filenameID);
    field->setFocus();
    // Selecting all and erasing removes the suggested name. Real key presses make the field emit
    // textEdited, which setText would not.
    field->selectAll();
    QTest::keyClick(field, Qt::Key_Backspace);
    QTest::keyClicks(field, name);
  }

  std::vector<std::string> activity(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const auto& line : studio->activity()) {
      if (line.rfind(prefix, 0) == 0) found.push_back(line);
    }
    return found;
  }

  // Lets the held text model go.
  void release() {
    std::lock_guard<std::mutex> lock(hold->mutex);
    // The flag is never set back, so later requests in the same test are not held either.
    hold->released = true;
    hold->changed.notify_all();
  }
  bool modelAsked() {
    return eventually([&] {
      std::lock_guard<std::mutex> lock(hold->mutex);
      // The count only grows, so this stays true after the model is released.
      return hold->asked > 0;
    }, 30000);
  }

  struct Hold {
    std::mutex mutex;
    std::condition_variable changed;
    int asked = 0;
    bool released = false;
  };

  // Shared with the scriptSend callback, which holds its own copy, so the mutex outlives the
  // fixture if that callback does.
  std::shared_ptr<Hold> hold = std::make_shared<Hold>();
  TempDir out;
  std::string book;
  std::vector<FilePanel> shownPanels;
  std::deque<std::optional<std::filesystem::path>> panelAnswers;
  std::vector<std::string> panelReports;
  std::vector<std::string> events;
  std::vector<std::string> selections;
  std::unique_ptr<VideoExportView> view;
};

}  // namespace vb::test
