#pragma once
// The take toolbar's two menus over the selected takes. "Revise" asks for the script revision
// sheet, the keyframe batch and storyboard sheets and the keyframe review; "Tools" chooses a take
// tool, opens the audio and subject-swap sheets, runs the audio batches and render-reference
// changes at once, and asks before moving takes to the trash. Neither keeps state: labels and
// enabled states follow the studio whenever it changes and each time a menu opens, and an item
// whose sheet is not registered stays disabled.
#include <string>
#include <vector>

#include <QToolButton>

class QAction;
class QMenu;

namespace vb {

class StudioModel;
class TakeFilterBar;
class TakeSheetRegistry;

class ReviseMenu : public QToolButton {
  Q_OBJECT
 public:
  static constexpr const char* id = "reviseMenu";

  ReviseMenu(StudioModel& studio, TakeFilterBar& bar, TakeSheetRegistry& sheets, QWidget* parent = nullptr);

  QAction* item(const char* controlID) const;
  void refresh();

 private:
  QAction* add(const char* controlID, const QString& label);

  StudioModel& studio_;
  TakeFilterBar& bar_;
  TakeSheetRegistry& sheets_;
  QMenu* menu_;
  std::vector<std::string> ids_;
};

class ToolsMenu : public QToolButton {
  Q_OBJECT
 public:
  static constexpr const char* id = "toolsMenu";

  ToolsMenu(StudioModel& studio, TakeFilterBar& bar, TakeSheetRegistry& sheets, QWidget* parent = nullptr);

  QAction* item(const char* controlID) const;
  void refresh();

 private:
  QAction* add(const char* controlID, const QString& label, const QString& help = {});

  StudioModel& studio_;
  TakeFilterBar& bar_;
  TakeSheetRegistry& sheets_;
  QMenu* menu_;
  // The selection as a list, as the items last built saw it; the actions act on these.
  std::vector<std::string> ids_;
};

}  // namespace vb
