#pragma once
// The main window's middle column: the header, the welcome or the selected chapter's workspace,
// then the error banner, the activity panel and the status footer.
#include <functional>
#include <string>
#include <vector>

#include <QWidget>

class QLabel;
class QPushButton;
class QStackedWidget;
class QButtonGroup;
class QProgressBar;
class QFrame;

namespace vb {

class ScriptGenerationBanner;
class ScriptGenerationButton;
class StudioModel;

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
  ScriptGenerationButton* scriptButton_;
  ScriptGenerationBanner* banner_;
  QFrame* bannerDivider_;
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
