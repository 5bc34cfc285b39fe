#pragma once
// The settings window: eight tabs, each one area of configuration. The window holds no state of
// its own; it makes every tab's view when it is made. A tab whose view comes from another
// feature is filled by the factory that feature registers; until then it says so. Each time a
// tab is shown (when the window first shows, and on every switch) its appearance event is
// recorded. Main thread only.
#include <functional>
#include <string>
#include <vector>

#include <QTabBar>
#include <QTabWidget>

class QIcon;

namespace vb {

class StudioModel;
class WindowRegistry;

// The window's tab row. Each tab carries a button, its icon, whose objectName is the tab's
// control id; a press on it is a press on the tab.
class SettingsTabBar : public QTabBar {
  Q_OBJECT
 public:
  explicit SettingsTabBar(QWidget* parent = nullptr);
  void setTabID(int index, const QString& id, const QIcon& icon);
  // The tab whose control id is `id`, or -1.
  int indexOf(const QString& id) const;
};

class DesktopSettings : public QTabWidget {
  Q_OBJECT
 public:
  struct Tab {
    const char* label;
    const char* symbol;     // the design's symbol name
    const char* themeIcon;  // the freedesktop icon of the same meaning
    const char* event;
    const char* id;
  };
  // Makes the content of one tab.
  using TabFactory = std::function<QWidget*(StudioModel& studio, WindowRegistry& windows)>;

  static constexpr const char* view = "desktop_settings";
  static constexpr const char* notBuiltLine = "This tab is not built yet.";
  enum Index { engineStorage, renderServers, vast, analytics, dataCosts, connections, vocalRemoval, about };

  static const std::vector<Tab>& tabs();
  // The view of tab `index` in every settings window made from now on; an empty factory puts the
  // placeholder back.
  static void registerTab(int index, TabFactory factory);
  // Opens "settings" and "local-library" with their views, and gives the main windows' library
  // buttons and "Settings…" links their actions.
  static void install(WindowRegistry& windows);

  // `studio` and `windows` outlive the window.
  DesktopSettings(StudioModel& studio, WindowRegistry& windows, QWidget* parent = nullptr);

  SettingsTabBar* settingsTabBar() const { return tabs_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void recordTab(int index) const;

  SettingsTabBar* tabs_;
  bool shown_ = false;
};

}  // namespace vb
