#pragma once
// The main window's middle column: the header, the welcome or the selected chapter's workspace,
// then the error banner, the activity panel and the status footer.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QPointer>
#include <QWidget>

#include "VellumbrightCore/Library/LibraryRecords.hpp"

class QLabel;
class QPushButton;
class QStackedWidget;
class QButtonGroup;
class QProgressBar;
class QFrame;
class QVBoxLayout;

namespace vb {

class FilteredTakeGrid;
class ScriptGenerationBanner;
class ScriptGenerationButton;
class StudioModel;
class TakeCard;
class VirtualTakeGrid;

class ContentColumn : public QWidget {
  Q_OBJECT
 public:
  ContentColumn(StudioModel& studio, std::function<std::string()> database, QWidget* parent = nullptr);

  // "Takes", "Assets" or "Storyboards".
  const std::string& workspace() const { return workspace_; }
  void setWorkspace(const std::string& workspace);
  bool showActivity() const { return showActivity_; }
  void setShowActivity(bool show);
  void reload();

  // The window's take card builder, which the take grids draw their cards with.
  using CardBuilder = std::function<TakeCard*(const Take&, std::optional<std::filesystem::path>, QWidget*)>;
  void setCardBuilder(CardBuilder builder) { cardBuilder_ = std::move(builder); }
  const CardBuilder& cardBuilder() const { return cardBuilder_; }
  // The take list's last row, below the take toolbar and its divider: the place of the grid.
  QWidget* takeGridPlace() const { return takeGridPlace_; }
  // The grid in that place: the filtered one while a filter result exists, else the selected
  // chapter's windowed grid (each chapter a grid of its own, so it starts at the top).
  VirtualTakeGrid* takeGrid() const;
  FilteredTakeGrid* filteredGrid() const;

 private:
  QWidget* buildHeader();
  QWidget* buildWelcome();
  QWidget* buildWorkspace();
  QWidget* buildEmptyState();
  QWidget* buildTakeList();
  QWidget* buildErrorBanner();
  QWidget* buildActivity();
  QWidget* buildFooter();
  void reloadWelcome();
  void reloadWorkspace();
  // The window holds one script generation button, so each of its control ids names one
  // control: the banner's, which the empty state borrows while it shows the chapter.
  void placeScriptButton(const std::optional<Chapter>& chapter);
  void placeBanner(const std::optional<Chapter>& chapter);
  void placeTakeGrid(const std::optional<Chapter>& chapter);

  StudioModel& studio_;
  std::function<std::string()> database_;
  std::string workspace_ = "Takes";
  bool showActivity_ = true;
  bool workspaceShown_ = false;

  QLabel* headerTitle_;
  QLabel* headerSubtitle_;
  QStackedWidget* area_;
  QWidget* welcome_;
  QWidget* workspacePage_;
  QLabel* welcomeIcon_;
  QLabel* welcomeTitle_;
  QLabel* welcomeDescription_;
  QPushButton* welcomeImport_;
  QPushButton* welcomeLibrary_;
  QPushButton* welcomeStart_;
  QWidget* picker_;
  QButtonGroup* pickerGroup_;
  QStackedWidget* screens_;
  QWidget* emptyState_;
  QWidget* takeList_;
  QWidget* assetsScreen_;
  QWidget* storyboardsScreen_;
  QLabel* emptyIcon_;
  QLabel* emptyTitle_;
  QLabel* emptyDescription_;
  QProgressBar* emptyProgress_;
  QLabel* emptyNote_;
  QVBoxLayout* emptyActions_;
  ScriptGenerationBanner* banner_;
  QFrame* bannerDivider_;
  QWidget* takeGridPlace_;
  CardBuilder cardBuilder_;
  QPointer<VirtualTakeGrid> takeGrid_;
  std::string gridChapter_;
  QPointer<FilteredTakeGrid> filteredGrid_;
  QWidget* errorBanner_;
  QLabel* errorText_;
  QPushButton* errorLibrary_;
  QFrame* activityDivider_;
  QWidget* activity_;
  QProgressBar* activityProgress_;
  std::vector<QLabel*> jobRows_;
  std::vector<QLabel*> activityRows_;
  QLabel* footerIcon_;
  QLabel* footerStatus_;
};

}  // namespace vb
