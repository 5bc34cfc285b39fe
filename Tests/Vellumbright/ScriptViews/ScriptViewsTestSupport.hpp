#pragma once
// The script views over a real library: the spoken chapters of the script run suites, the main
// window that places the views, and ways to find, press and read them as a user would.
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QLabel>
#include <QPushButton>

#include "../StudioModel/ScriptRunSupport.hpp"
#include "Vellumbright/MainWindow/SheetPresenter.hpp"
#include "Vellumbright/MainWindow/StudioView.hpp"
#include "Vellumbright/ScriptViews/ScriptProgressSheet.hpp"

namespace vb::test {

inline const char* const stoppedStatus = "Stopped. Completed work is saved; choose Resume Script Generation to continue.";
inline const char* const startingMessage = "Starting chapter analysis\u2026";
inline const char* const stoppingMessage = "Stopping after the current step\u2026";

class ScriptViewsFixture : public ScriptRunFixture {
 protected:
  void TearDown() override {
    view.reset();
    ScriptRunFixture::TearDown();
  }

  // The main window over the studio, shown.
  StudioView& window() {
    if (!view) {
      view = std::make_unique<StudioView>(*studio);
      view->show();
    }
    return *view;
  }

  // A spoken chapter of the book with `takes` takes and `status` as its job message.
  void writeChapter(NativeEngine& writer, const std::string& id, int takes, const std::string& status,
                    nlohmann::json extra = nlohmann::json::object()) {
    extra["shots"] = chapterDocument(id, takes)["shots"];
    extra["job"] = {{"message", status}};
    spoken(writer, id, extra);
  }

  // Starts the chapter's run and leaves it at its cost question, still under way.
  void holdAtQuestion(const std::string& chapterID) {
    scripts().generateScript(chapterID);
    ASSERT_EQ(scripts().scriptJobs().count(chapterID), 1u);
    ASSERT_TRUE(eventually([] { return promptPanel() != nullptr; })) << studio->error().value_or("");
  }
  // Declines the question: the run ends "Cancelled before anything was sent.".
  void decline(const std::string& chapterID) {
    answer(cancelControl);
    ASSERT_TRUE(ended(chapterID));
    settle();
  }
  // Reports progress for a run under way, as its pipeline does.
  void report(const std::string& chapterID, NativeScriptProgress progress) {
    scripts().scriptProgress(chapterID, std::move(progress));
    settle();
  }

  ScriptProgressSheet* shownSheet() const {
    if (!view) return nullptr;
    return qobject_cast<ScriptProgressSheet*>(view->sheets().sheet(SheetBinding::scriptModal));
  }

  template <class T = QWidget>
  static T* child(QWidget* in, const char* name) {
    return in ? in->findChild<T*>(name) : nullptr;
  }
  static void press(QWidget* in, const char* id) {
    auto* button = child<QPushButton>(in, id);
    ASSERT_TRUE(button) << id;
    ASSERT_TRUE(button->isVisible()) << id;
    ASSERT_TRUE(button->isEnabled()) << id;
    QTest::mouseClick(button, Qt::LeftButton);
  }

  std::unique_ptr<StudioView> view;
};

}  // namespace vb::test
