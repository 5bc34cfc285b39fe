/*
 * Builds the settings window and hooks it into the app. A fixed tab table drives the constructor,
 * which makes a page per entry, either built in, from a registered factory or a placeholder; the
 * same entry supplies the icon, control id and analytics event. Factories live in a map shared by
 * the whole process, and a window reads it only while being made, so a factory must be registered
 * before that. install() registers the windows with the registry and connects the main windows'
 * buttons to them.
 */
#include "Vellumbright/DesktopSettings/DesktopSettings.hpp"

#include <map>

#include <QApplication>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/App/WindowRegistry.hpp"
#include "Vellumbright/DesktopSettings/EngineStorageSettings.hpp"
#include "Vellumbright/DesktopSettings/LocalLibraryButton.hpp"
#include "Vellumbright/DesktopSettings/LocalLibraryView.hpp"
#include "Vellumbright/DesktopSettings/DezeZerivSignInWindow.hpp"
#include "Vellumbright/DesktopSettings/NativeConnections.hpp"
#include "Vellumbright/Shared/SettingsLink.hpp"
#include "Vellumbright/DesktopSettings/SettingsForm.hpp"
#include "Vellumbright/MainWindow/StudioView.hpp"
#include "Vellumbright/MainWindow/Symbols.hpp"

namespace vb {

namespace {

constexpr int tabIconPixels = 16;

// A function-local static is created on first use, so registerTab() works even when called during
// static initialisation. No lock guards the map, so it has to stay on one thread.
std::map<int, DesktopSettings::TabFactory>& factories() {
  static std::map<int, DesktopSettings::TabFactory> all;
  return all;
}

// The desktop theme's icon where there is one; else the studio's own picture of the symbol, else
// the style's nearest standard icon (a session without an icon theme, offscreen ones included).
QIcon iconOf(const DesktopSettings::Tab& tab) {
  const QString theme = tab.themeIcon;
  if (QIcon::hasThemeIcon(theme)) return QIcon::fromTheme(theme);
  if (QIcon drawn = symbolIcon(tab.symbol); !drawn.isNull()) return drawn;
  static const std::map<std::string, QStyle::StandardPixmap> standard{
      {"internaldrive", QStyle::SP_DriveHDIcon},
      {"network", QStyle::SP_ComputerIcon},
      {"chart.bar", QStyle::SP_FileDialogDetailedView},
      {"key", QStyle::SP_DialogOkButton},
      {"waveform.badge.minus", QStyle::SP_MediaVolumeMuted},
      {"info.circle", QStyle::SP_MessageBoxInformation},
  };
  // Two of the table's symbols, server.rack and dollarsign.circle, have no entry here and end with
  // an empty icon when neither the theme nor symbolIcon() has one.
  const auto found = standard.find(tab.symbol);
  return found == standard.end() ? QIcon() : QApplication::style()->standardIcon(found->second);
}

QWidget* notBuilt(const DesktopSettings::Tab& tab) {
  auto* page = new QWidget;
  auto* column = new QVBoxLayout(page);
  // Stretches of 1 above and 2 below put the block higher than the middle: of 300 spare pixels,
  // 100 go above it and 200 below.
  column->addStretch(1);
  auto* icon = new QLabel;
  icon->setPixmap(iconOf(tab).pixmap(32, 32));
  icon->setAlignment(Qt::AlignCenter);
  column->addWidget(icon);
  QLabel* title = settingsForm::text(tab.label, "notBuiltTitle");
  title->setAlignment(Qt::AlignCenter);
  QFont bold = title->font();
  bold.setWeight(QFont::DemiBold);
  title->setFont(bold);
  column->addWidget(title);
  QLabel* line = settingsForm::caption(DesktopSettings::notBuiltLine, "notBuiltLine");
  line->setAlignment(Qt::AlignCenter);
  column->addWidget(line);
  column->addStretch(2);
  return page;
}

QWidget* aboutPage() {
  auto* page = new QWidget;
  QVBoxLayout* column = settingsForm::column(page);

  QFormLayout* header = settingsForm::section(column, QString(), "aboutHeader");
  auto* row = new QWidget;
  auto* items = new QHBoxLayout(row);
  items->setContentsMargins(0, 0, 0, 0);
  items->setSpacing(16);
  auto* logo = new QLabel;
  logo->setObjectName("aboutLogo");
  logo->setAccessibleName("Vellumbright application logo");
  logo->setFixedSize(72, 72);
  logo->setAlignment(Qt::AlignCenter);
  const QIcon appIcon = QApplication::windowIcon();
  // Without an application icon the label stays empty but keeps its 72 by 72 box, so the title
  // does not move.
  if (!appIcon.isNull()) logo->setPixmap(appIcon.pixmap(72, 72));
  items->addWidget(logo, 0, Qt::AlignVCenter);
  QLabel* title = settingsForm::text("Vellumbright for Linux", "aboutTitle");
  QFont font = title->font();
  font.setPointSizeF(font.pointSizeF() * 1.55);
  font.setWeight(QFont::DemiBold);
  title->setFont(font);
  title->setWordWrap(false);
  items->addWidget(title, 1, Qt::AlignVCenter);
  settingsForm::line(header, row);

  QFormLayout* native = settingsForm::section(column, "Implemented natively", "implementedSection");
  settingsForm::line(native, settingsForm::text("Web chapter ZIP import/export, take editing, character descriptions, "
                                                "asset viewing, and take video playback/download.",
                                                "implementedText"));
  QFormLayout* coming = settingsForm::section(column, "Still in development", "developmentSection");
  QLabel* later = settingsForm::text("Additional rendering providers, complete timeline editing, storyboard splitting, "
                                     "voice workflows and full web feature parity.",
                                     "developmentText");
  QPalette secondary = later->palette();
  // Without a colour group, setColor() sets the role for all groups, so the label is drawn in the
  // theme's disabled text colour while staying enabled.
  secondary.setColor(QPalette::WindowText, secondary.color(QPalette::Disabled, QPalette::WindowText));
  later->setPalette(secondary);
  settingsForm::line(coming, later);
  column->addStretch(1);
  return page;
}

}  // namespace

// ---- The tab row

SettingsTabBar::SettingsTabBar(QWidget* parent) : QTabBar(parent) {
  setObjectName("settingsTabs");
  // No elision, no scroll arrows and no stretching: the row asks for the full width of its tabs,
  // and the window has to be wide enough for it.
  setElideMode(Qt::ElideNone);
  setUsesScrollButtons(false);
  setExpanding(false);
}

// The tab must already exist at this index, since Qt ignores tab data and buttons for an index out
// of range. The id is stored twice: as tab data for indexOf() and as the icon's object name.
void SettingsTabBar::setTabID(int index, const QString& id, const QIcon& icon) {
  setTabData(index, id);
  auto* button = new QLabel;
  button->setObjectName(id);
  button->setPixmap(icon.pixmap(tabIconPixels, tabIconPixels));
  button->setFixedSize(tabIconPixels, tabIconPixels);
  // A press on the icon is a press on its tab.
  button->setAttribute(Qt::WA_TransparentForMouseEvents);
  setTabButton(index, QTabBar::LeftSide, button);
}

int SettingsTabBar::indexOf(const QString& id) const {
  for (int index = 0; index < count(); ++index) {
    if (tabData(index).toString() == id) return index;
  }
  return -1;
}

// ---- The window

const std::vector<DesktopSettings::Tab>& DesktopSettings::tabs() {
  // The order must match the Index enum, because entries are picked by position: position 0 is
  // engineStorage and position 7 is about.
  static const std::vector<Tab> all{
      {"Engine & Storage", "internaldrive", "drive-harddisk", "view_engine_storage", "c_af71577121afbfbf"},
      {"Render Servers", "network", "network-workgroup", "view_render_servers", "c_4c432aa4b7649d54"},
      {"Vast", "server.rack", "network-server", "view_vast", "c_88f72bc6912584c5"},
      {"Analytics", "chart.bar", "utilities-system-monitor", "view_analytics", "c_e90908b74e4e19a1"},
      {"Data & Costs", "dollarsign.circle", "accessories-calculator", "view_data_costs", "c_31fd766c9aef5c56"},
      {"Connections", "key", "dialog-password", "view_connections", "c_670911ae457951ac"},
      {"Vocal Removal", "waveform.badge.minus", "audio-volume-muted", "view_vocal_removal", "c_12b386028832f377"},
      {"About", "info.circle", "help-about", "view_about", "c_b573186723c8ac5c"},
  };
  return all;
}

void DesktopSettings::registerTab(int index, TabFactory factory) {
  if (factory) {
    factories()[index] = std::move(factory);
  } else {
    factories().erase(index);
  }
}

DesktopSettings::DesktopSettings(StudioModel& studio, WindowRegistry& windows, QWidget* parent) : QTabWidget(parent) {
  setObjectName("desktopSettings");
  tabs_ = new SettingsTabBar;
  // Has to come before the first addTab(); Qt does not define what happens when the tab bar is
  // replaced after that.
  setTabBar(tabs_);
  setDocumentMode(false);
  for (int index = 0; index < static_cast<int>(tabs().size()); ++index) {
    const Tab& tab = tabs()[static_cast<std::size_t>(index)];
    QWidget* page = nullptr;
    // The two built-in pages are tested first, so a factory registered for engineStorage or about
    // is never called.
    if (index == engineStorage) {
      page = new EngineStorageSettings(studio, windows);
    } else if (index == about) {
      page = aboutPage();
    } else if (const auto made = factories().find(index); made != factories().end()) {
      page = made->second(studio, windows);
    }
    // Covers both a tab with no factory and a factory that returned null, so each table entry gets
    // a page and page indexes stay equal to table indexes.
    if (!page) page = notBuilt(tab);
    page->setObjectName(tab.id);
    // The content is 780 by 620 at least; the window widens where the tab row needs more, so
    // that no tab's title is cut.
    page->setMinimumSize(780, 620);
    // A tab label is shown as written: its ampersand is no mnemonic marker.
    addTab(page, QString(tab.label).replace("&", "&&"));
    tabs_->setTabID(index, tab.id, iconOf(tab));
  }
  setCurrentIndex(engineStorage);
  // Connected once every tab is in, so building the row records nothing.
  connect(this, &QTabWidget::currentChanged, this, [this](int index) {
    // A switch made before the window is first shown records nothing; showEvent() then records
    // whichever tab is current.
    if (shown_) recordTab(index);
  });
}

void DesktopSettings::showEvent(QShowEvent* event) {
  QTabWidget::showEvent(event);
  // Later show events, such as the one after a hide, stop here, so showing the same window again
  // adds no record.
  if (shown_) return;
  shown_ = true;
  recordTab(currentIndex());
}

void DesktopSettings::recordTab(int index) const {
  // currentChanged carries -1 when no tab is current, and that must not index the table.
  if (index < 0 || index >= static_cast<int>(tabs().size())) return;
  const Tab& tab = tabs()[static_cast<std::size_t>(index)];
  VellumbrightAnalytics::record(tab.event, view, tab.id, "tab_item");
}

// ---- Where the windows and buttons come from

void DesktopSettings::install(WindowRegistry& windows) {
  NativeConnections::install();
  DezeZerivSignInWindow::install(windows);
  // The handler holds a guarded pointer, so it does nothing once the registry is gone.
  settingsLink::install([registry = QPointer<WindowRegistry>(&windows)] {
    if (registry) registry->open("settings");
  });
  windows.registerRoot("settings", [](WindowRegistry& registry) -> QWidget* {
    return new DesktopSettings(registry.studio(), registry);
  });
  windows.registerRoot("local-library", [](WindowRegistry& registry) -> QWidget* {
    return new LocalLibraryView(registry.studio(), registry);
  });
  // The callback searches the window it is given for the library and settings buttons, so they
  // must exist by then. It keeps a reference to the registry, which therefore has to outlive these
  // connections.
  windows.onStudioWindow([&windows](StudioView& window) {
    const auto open = [&windows](const std::string& id) { windows.open(id); };
    for (auto* button : window.findChildren<QPushButton*>(LocalLibraryButton::controlID)) {
      LocalLibraryButton::adopt(button, open);
    }
    for (auto* link : window.findChildren<QPushButton*>("settingsLink")) {
      link->setEnabled(true);
      // The link is also the connection's context, so the connection ends with it.
      QObject::connect(link, &QPushButton::clicked, link, [open] { open("settings"); });
    }
  });
}

}  // namespace vb
