/*
 * Opens the app's windows by id and remembers them through QPointers, because each window deletes
 * itself when it closes. open() sends "studio" to openStudio(), which makes another main window on
 * every call, and looks other ids up in windows() for openSingle(), which keeps one window per id.
 * Root factories run only while a single window is being built, so a root must be registered
 * before that. The database name lives in the user defaults, and databaseChanged carries a new
 * value to the bound fields.
 */
#include "Vellumbright/App/WindowRegistry.hpp"

#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>
#include <QWidget>
#include <nlohmann/json.hpp>

#include "Platform/UserDefaults.hpp"
#include "Vellumbright/App/AppDelegate.hpp"
#include "Vellumbright/App/MenuCommands.hpp"
#include "Vellumbright/MainWindow/StudioView.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"

namespace vb {

WindowRegistry::WindowRegistry(StudioModel& studio, AppDelegate* delegate, QObject* parent)
    : QObject(parent), studio_(studio), delegate_(delegate) {
  MenuSheets sheets;
  // The main window presents the sample projects sheet whenever the model asks for it.
  sheets.samples = [this] { studio_.setPresentingSamples(true); };
  commands_ = std::make_unique<MenuCommands>(studio_, [this](const std::string& id) { open(id); }, std::move(sheets));
}

// A window that has already closed has left a null QPointer, and deleting null does nothing.
WindowRegistry::~WindowRegistry() {
  // The windows go before the commands their menus hold.
  for (auto& [id, window] : open_) delete window.data();
  for (auto& window : studios_) delete window.data();
}

const std::vector<WindowRegistry::WindowSpec>& WindowRegistry::windows() {
  // openSingle() uses the height only when the width is above zero.
  static const std::vector<WindowSpec> all{
      {"studio", "Vellumbright", 1380, 880},
      {"costs", "Costs", 1100, 760},
      {"updates", "Software Updates", 0, 0},
      {"local-library", "Local Library", 0, 0},
      {"video-export", "Export Video", 820, 900},
      {"queue", "Render Queue", 1000, 820},
      {"vast", "Vast Servers", 1050, 780},
      {"dezezeriv-sign-in", "Sign In to DezeZeriv", 0, 0},
      {"settings", "Settings", 0, 0},
  };
  return all;
}

QWidget* WindowRegistry::open(const std::string& id) {
  if (id == "studio") return openStudio();
  for (const auto& spec : windows()) {
    if (spec.id == id) return openSingle(spec);
  }
  return nullptr;
}

// Replaces an earlier factory for the same id. With an empty one, openSingle() falls back to the
// label.
void WindowRegistry::registerRoot(const std::string& id, RootFactory factory) { roots_[id] = std::move(factory); }

void WindowRegistry::onStudioWindow(StudioHook hook) {
  for (auto* window : studioWindows()) hook(*window);
  studioHooks_.push_back(std::move(hook));
}

// None both for an id that was never opened and for a window that has closed since.
QWidget* WindowRegistry::window(const std::string& id) const {
  const auto found = open_.find(id);
  return found == open_.end() ? nullptr : found->second.data();
}

std::vector<StudioView*> WindowRegistry::studioWindows() const {
  std::vector<StudioView*> all;
  for (const auto& window : studios_) {
    if (window) all.push_back(window.data());
  }
  return all;
}

StudioView* WindowRegistry::openStudio() {
  auto* window = new StudioView(studio_, delegate_);
  window->setAttribute(Qt::WA_DeleteOnClose);
  commands_->install(*window);
  window->setOpenWindow([this](const std::string& id) { open(id); });
  // Closed main windows leave null entries behind; dropping them here keeps the list from growing
  // with every open.
  std::erase_if(studios_, [](const QPointer<StudioView>& kept) { return kept.isNull(); });
  studios_.emplace_back(window);
  // The hooks run before show(), so what they attach is in place when the window first appears.
  for (const auto& hook : studioHooks_) hook(*window);
  window->show();
  window->raise();
  window->activateWindow();
  return window;
}

QWidget* WindowRegistry::openSingle(const WindowSpec& spec) {
  // The reference stays valid even if the root factory opens another window, because std::map does
  // not move its elements on insertion.
  QPointer<QWidget>& kept = open_[spec.id];
  // Null on the first open and again after a close; in both cases the window is built anew.
  if (!kept) {
    auto* window = new QWidget;
    window->setObjectName(QString::fromStdString(spec.id));
    window->setWindowTitle(spec.title);
    window->setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(window);
    const auto root = roots_.find(spec.id);
    if (root != roots_.end() && root->second) {
      layout->setContentsMargins(0, 0, 0, 0);
      layout->addWidget(root->second(*this));
    } else {
      auto* line = new QLabel(notBuiltLine);
      line->setObjectName("notBuiltLine");
      line->setAlignment(Qt::AlignCenter);
      layout->addWidget(line);
    }
    if (spec.width > 0) {
      window->resize(spec.width, spec.height);
    } else {
      window->adjustSize();
    }
    kept = window;
  }
  kept->show();
  kept->raise();
  kept->activateWindow();
  return kept;
}

// ---- desktop.database

std::string WindowRegistry::database() const {
  // A missing value and a failed read both give the default name.
  try {
    return platform::UserDefaults::standard().string(databaseKey).value_or(defaultDatabase);
  } catch (...) {
    return defaultDatabase;
  }
}

void WindowRegistry::setDatabase(const std::string& name) {
  if (name == database()) return;
  // Unwritable preferences still carry the value to the open windows for this launch.
  platform::UserDefaults::standard().setIfWritable(databaseKey, name);
  emit databaseChanged(QString::fromStdString(name));
}

void WindowRegistry::bindDatabase(QLineEdit* field) {
  field->setText(QString::fromStdString(database()));
  // textEdited comes only from the user's typing, not from setText(), so an update from another
  // window is not written back.
  connect(field, &QLineEdit::textEdited, this, [this](const QString& text) { setDatabase(text.toStdString()); });
  connect(this, &WindowRegistry::databaseChanged, field, [field](const QString& name) {
    // setText() moves the cursor to the end, so the field being typed in, which already holds the
    // name, is left alone.
    if (field->text() != name) field->setText(name);
  });
}

}  // namespace vb
