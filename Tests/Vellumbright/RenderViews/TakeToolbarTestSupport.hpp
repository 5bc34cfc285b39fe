#pragma once
// What the take toolbar's suites share: the usage events recorded while sharing is on, a studio
// on a real library with two chapters, the toolbar over it with a registry of its own, and ways
// to press what a user presses (buttons, menu items, message boxes).
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <nlohmann/json.hpp>

#include "../StudioFixture.hpp"
#include "../StudioTasks.hpp"
#include "Platform/UserDefaults.hpp"
#include "TestSupport/ChapterLibrary.hpp"
#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/RenderViews/TakeFilterBar.hpp"
#include "Vellumbright/RenderViews/TakeToolbarSheets.hpp"
#include "Vellumbright/StudioModel/TakeActions.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"

namespace vb::test {

// Usage events while sharing is on: the name and every parameter.
struct ToolbarEvents {
  ToolbarEvents() {
    platform::UserDefaults::standard().set(VellumbrightAnalytics::consentKey, true);
    VellumbrightAnalytics::sink = [this](const std::string& event, const VellumbrightAnalytics::Parameters& parameters) {
      seen.push_back({event, parameters});
    };
  }
  ~ToolbarEvents() {
    VellumbrightAnalytics::sink = nullptr;
    platform::UserDefaults::standard().remove(VellumbrightAnalytics::consentKey);
  }
  // One view's events, as "event control".
  std::vector<std::string> names(const std::string& view = "take_filter_bar") const {
    std::vector<std::string> all;
    for (const auto& [event, parameters] : seen) {
      if (std::get<std::string>(parameters.at("view_name")) != view) continue;
      all.push_back(event + " " + std::get<std::string>(parameters.at("control_id")));
    }
    return all;
  }
  std::vector<std::pair<std::string, VellumbrightAnalytics::Parameters>> seen;
};

// "take-6" is take 7.
inline std::string takeID(int number) { return "take-" + std::to_string(number - 1); }

// The visible top-level window of that name, if any.
template <class T = QWidget>
T* shownWindow(const char* name) {
  for (auto* widget : QApplication::topLevelWidgets()) {
    if (widget->objectName() == name && widget->isVisible()) return qobject_cast<T*>(widget);
  }
  return nullptr;
}

// Opens a tool button's menu as a click would, without the nested loop an instant popup runs.
inline QMenu* openMenu(QToolButton* button) {
  QMenu* menu = button->menu();
  if (!menu) return nullptr;
  menu->popup(button->mapToGlobal(QPoint(0, button->height())));
  processPendingEvents();
  return menu;
}

// Chooses a menu's item with the mouse; false when it is not there, hidden or disabled.
inline bool choose(QMenu* menu, const char* itemID) {
  QAction* action = menu->findChild<QAction*>(itemID);
  if (!action || !action->isVisible() || !action->isEnabled() || !menu->isVisible()) return false;
  QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(action).center());
  processPendingEvents();
  return true;
}

class TakeToolbarFixture : public StudioFixture {
 protected:
  // Chapter ids are UUIDs, as the media folders want them.
  static inline const char* const chapterA = vb::test::chapterA;
  static inline const char* const chapterB = vb::test::chapterB;

  void TearDown() override {
    bar.reset();
    for (auto* widget : QApplication::topLevelWidgets()) {
      if (widget->objectName().startsWith("cost")) delete widget;
    }
    StudioFixture::TearDown();
  }

  // A started studio with chapter A of `count` takes selected and loaded, after `edit` changed
  // its document; chapter B has `others` takes.
  void library(int count = 12, int others = 3, const std::function<void(nlohmann::json&)>& edit = {}) {
    ASSERT_TRUE(startEngine());
    nlohmann::json chapter = chapterDocument(chapterA, count);
    if (edit) edit(chapter);
    save(*engine(), chapter, 0);
    save(*engine(), chapterDocument(chapterB, others, "Chapter 2"), 0);
    ASSERT_TRUE(tasks::finish(studio->session().refresh()).value);
    studio->setSelectedChapterID(std::string(chapterA));
    ASSERT_TRUE(tasks::finish(studio->loadTakes()).value);
    ASSERT_TRUE(settleShortCalls());
  }

  // The toolbar on screen over `sheets`.
  void showBar() {
    bar = std::make_unique<TakeFilterBar>(*studio, nullptr, &sheets);
    bar->resize(1500, 90);
    bar->show();
    processPendingEvents();
    ASSERT_TRUE(settleShortCalls());
  }

  // A sheet that is only a dialog, remembering what it was made with.
  void registerStandIn(TakeToolbarSheet sheet) {
    sheets.add(sheet, [this](const TakeSheetInput& input, QWidget* parent) {
      made.push_back(input.takeIDs);
      auto* dialog = new QDialog(parent);
      dialog->setObjectName("standInSheet");
      return dialog;
    });
  }

  // Changes chapter A as stored.
  void change(const std::function<void(nlohmann::json&)>& edit, const char* chapterID = chapterA) {
    auto stored = vb::load(*engine(), chapterID);
    edit(stored.project);
    save(*engine(), stored.project, stored.revision);
  }

  nlohmann::json stored(const char* chapterID = chapterA) { return vb::load(*engine(), chapterID).project; }

  // The stored takes' ids in their order.
  std::vector<std::string> storedTakeIDs(const char* chapterID = chapterA) {
    std::vector<std::string> ids;
    const nlohmann::json document = stored(chapterID);
    for (const auto& shot : document["shots"]) ids.push_back(shot["id"].get<std::string>());
    return ids;
  }

  std::map<std::string, std::vector<nlohmann::json>> collections() {
    std::map<std::string, std::vector<nlohmann::json>> all;
    for (const char* name : {"native_projects", "native_parts", "native_take_rows", "native_render_jobs"}) {
      auto rows = engine()->find(name, nlohmann::json::object());
      std::sort(rows.begin(), rows.end(),
                [](const nlohmann::json& a, const nlohmann::json& b) { return a.dump() < b.dump(); });
      all[name] = rows;
    }
    return all;
  }

  template <class T = QWidget>
  T* inBar(const char* name) const {
    T* found = bar->findChild<T*>(name);
    EXPECT_TRUE(found) << name;
    return found;
  }

  std::shared_ptr<NativeEngine> engine() { return studio->session().engine(); }
  TakeActions& takes() { return studio->takeActions(); }

  TakeSheetRegistry sheets;
  std::vector<std::vector<std::string>> made;
  std::unique_ptr<TakeFilterBar> bar;
};

}  // namespace vb::test
