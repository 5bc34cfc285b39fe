/*
 * Prepares and clears the process-wide state that the settings windows use: user defaults, the
 * analytics sink and a window registry. SetUp removes stored defaults before it builds the
 * registry on the studio; TearDown takes the sink away before it closes the windows, so that their
 * closing is not recorded into `events`. Tests open a window through the registry, find controls
 * by object name and read `events` afterwards.
 */
#pragma once
// A studio on a real library in a temporary folder, its window registry with the settings
// windows installed, and the usage events recorded while sharing is on.
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <nlohmann/json.hpp>

#include "../StudioFixture.hpp"
#include "Platform/UserDefaults.hpp"
#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/App/WindowRegistry.hpp"
#include "Vellumbright/DesktopSettings/DesktopSettings.hpp"
#include "Vellumbright/DesktopSettings/LocalLibraryView.hpp"

namespace vb::test {

struct SettingsEvent {
  std::string event;
  VellumbrightAnalytics::Parameters parameters;
  // Gives an empty string for a parameter that was not sent. A parameter of another type than
  // string makes std::get throw.
  std::string text(const char* name) const {
    const auto found = parameters.find(name);
    return found == parameters.end() ? std::string() : std::get<std::string>(found->second);
  }
  // Compares the name alone, so a recorded list can be searched for an event whatever its
  // parameters.
  bool operator==(const std::string& name) const { return event == name; }
};

class SettingsFixture : public StudioFixture {
 protected:
  void SetUp() override {
    StudioFixture::SetUp();
    auto& defaults = platform::UserDefaults::standard();
    defaults.remove(WindowRegistry::databaseKey);
    defaults.remove(LocalLibraryView::addressKey);
    defaults.set(VellumbrightAnalytics::consentKey, true);
    VellumbrightAnalytics::sink = [this](const std::string& event, const VellumbrightAnalytics::Parameters& p) {
      events.push_back({event, p});
    };
    registry = std::make_unique<WindowRegistry>(*studio);
    DesktopSettings::install(*registry);
  }
  void TearDown() override {
    VellumbrightAnalytics::sink = nullptr;
    VellumbrightAnalytics::editTimers = nullptr;
    registry.reset();
    auto& defaults = platform::UserDefaults::standard();
    defaults.remove(VellumbrightAnalytics::consentKey);
    defaults.remove(WindowRegistry::databaseKey);
    defaults.remove(LocalLibraryView::addressKey);
    defaults.remove("native.mediaDirectory");
    StudioFixture::TearDown();
  }

  // Null if the registry opens no window or the window holds no such view; callers must check.
  DesktopSettings* openSettings() {
    QWidget* window = registry->open("settings");
    return window ? window->findChild<DesktopSettings*>() : nullptr;
  }
  LocalLibraryView* openLocalLibrary() {
    QWidget* window = registry->open("local-library");
    return window ? window->findChild<LocalLibraryView*>() : nullptr;
  }

  std::vector<std::string> names() const {
    std::vector<std::string> all;
    for (const auto& recorded : events) all.push_back(recorded.event);
    return all;
  }

  // Searches all descendants, not just direct children, and passes a null parent on as null.
  template <class T = QWidget>
  static T* in(QWidget* parent, const char* name) {
    return parent ? parent->findChild<T*>(name) : nullptr;
  }

  // The assertion ends only this helper: after a missing widget the test is marked as failed but
  // goes on.
  static void click(QWidget* widget) {
    ASSERT_TRUE(widget);
    QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
  }

  // Visible top-level windows with this object name.
  static int windowsNamed(const char* name) {
    int count = 0;
    for (auto* widget : QApplication::topLevelWidgets()) {
      if (widget->objectName() == name && widget->isVisible()) ++count;
    }
    return count;
  }

  std::vector<SettingsEvent> events;
  std::unique_ptr<WindowRegistry> registry;
};

}  // namespace vb::test
