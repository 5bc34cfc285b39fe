#pragma once
// Every window of the studio app, opened by its id: "studio" (a new main window each time) and
// the single-instance windows "costs", "updates", "local-library", "video-export", "queue",
// "vast", "dezezeriv-sign-in" and "settings", which come forward when opened again. A window's
// objectName is its id. The views that fill the single-instance windows register their root
// view here; until then a window opens with its title and size and says that it is not built
// yet. Main thread only.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>

class QLineEdit;
class QWidget;

namespace vb {

class AppDelegate;
class MenuCommands;
class StudioModel;
class StudioView;

class WindowRegistry : public QObject {
  Q_OBJECT
 public:
  struct WindowSpec {
    std::string id;
    QString title;
    // A default size; zero: the window takes the size of its content.
    int width = 0;
    int height = 0;
  };
  // Makes the content of a single-instance window; the registry puts it into the window.
  using RootFactory = std::function<QWidget*(WindowRegistry& registry)>;
  // Work for every main window, told once for each one made (and for those already open when it
  // is added): where the overlays and the main window's first-shown work attach.
  using StudioHook = std::function<void(StudioView& window)>;

  static constexpr const char* databaseKey = "desktop.database";
  static constexpr const char* defaultDatabase = "vellumbright_desktop";
  static constexpr const char* notBuiltLine = "This window is not built yet.";

  // `studio` and `delegate` outlive the registry; the main windows hand quit requests to `delegate`.
  explicit WindowRegistry(StudioModel& studio, AppDelegate* delegate = nullptr, QObject* parent = nullptr);
  ~WindowRegistry() override;

  StudioModel& studio() { return studio_; }
  MenuCommands& commands() { return *commands_; }
  static const std::vector<WindowSpec>& windows();

  // Opens the window `id` (brings an open single-instance one forward); none for an unknown id.
  QWidget* open(const std::string& id);
  // The root view of window `id` from now on; a window already open keeps its content.
  void registerRoot(const std::string& id, RootFactory factory);
  void onStudioWindow(StudioHook hook);

  // The open single-instance window `id`, if any.
  QWidget* window(const std::string& id) const;
  std::vector<StudioView*> studioWindows() const;

  // ---- desktop.database: the library that Start Engine opens, shared live by every window
  std::string database() const;
  // Writes the setting; every window bound to it sees the new value at once.
  void setDatabase(const std::string& name);
  // Keeps `field` and the setting in step, both ways, for as long as the field lives.
  void bindDatabase(QLineEdit* field);

 signals:
  void databaseChanged(const QString& name);

 private:
  StudioView* openStudio();
  QWidget* openSingle(const WindowSpec& spec);

  StudioModel& studio_;
  QPointer<AppDelegate> delegate_;
  std::unique_ptr<MenuCommands> commands_;
  std::map<std::string, RootFactory> roots_;
  std::map<std::string, QPointer<QWidget>> open_;
  std::vector<QPointer<StudioView>> studios_;
  std::vector<StudioHook> studioHooks_;
};

}  // namespace vb
