#pragma once
// The "queue" window: the render queue of the whole library while the engine runs. Its Status
// tab shows the counts and each server's slots, and the render history of the selected chapter
// or of all chapters as job cards, a page at a time; the Queued Takes tab counts the jobs that
// wait for a slot. The window does not poll: it loads when it is shown and again whenever its
// key changes (the studio's queue revision, the chapter scope, the filter, the row limit, the
// selected chapter). Every engine-changing control goes through `run`, which hands the work to
// the studio's queue action; a control that stops or hides work asks first. Main thread only.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoro/QCoroTask>
#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include "Platform/Clock.hpp"
#include "Vellumbright/RenderViews/RenderVideoSheet.hpp"
#include "Vellumbright/StudioModel/FilePanels.hpp"
#include "Vellumbright/StudioModel/RenderController.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderJobs.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderReports.hpp"

class QButtonGroup;
class QComboBox;
class QLabel;
class QPushButton;
class QStackedLayout;
class QVBoxLayout;

namespace vb {

class RenderJobCard;
class StudioModel;
class WindowRegistry;

class RenderQueueView : public QWidget {
  Q_OBJECT
 public:
  static constexpr const char* view = "render_queue_view";
  static constexpr const char* windowID = "queue";
  // Control ids.
  static constexpr const char* tabsID = "c_c2f8324e0782868f";
  static constexpr const char* confirmDestructiveID = "c_f2be489ca43aae4a";
  static constexpr const char* confirmDefaultID = "c_f03a5c794271b207";
  static constexpr const char* confirmCancelID = "c_8a8d1187bf992894";
  static constexpr const char* chaptersID = "c_39e473027a3c28ec";
  static constexpr const char* filterID = "c_604f88174fae7872";
  static constexpr const char* deleteErrorsID = "c_ec4095d065255e5f";
  static constexpr const char* deleteAllID = "c_a80e378cf5dbb930";
  static constexpr const char* showMoreID = "c_465cbbd3d0cf40fd";
  static constexpr const char* savePanelID = "c_567af3f2c57f082f";
  static constexpr int pageSize = 60;

  // A question the window asks before it stops or hides work.
  struct QueueConfirmation {
    std::string id;
    std::string title;
    std::string detail;
    std::string button;
    bool destructive = false;
    std::function<void()> action;
  };

  // The three reads of a load. Empty ones read through the studio model.
  struct Reads {
    std::function<QCoro::Task<NativeQueueStatus>()> status;
    std::function<QCoro::Task<std::vector<NativeRenderJobRecord>>(bool allChapters, std::string filter)> history;
    std::function<QCoro::Task<std::vector<NativeRenderJobRecord>>()> queued;
  };

  // `studio` outlives the view. `openWindow` opens a window of the registry by id ("settings");
  // `now` is the clock of the cards' next-check times (empty: the system clock).
  explicit RenderQueueView(StudioModel& studio, std::function<void(const std::string&)> openWindow = {},
                           platform::NowFunction now = {}, Reads reads = {}, QWidget* parent = nullptr);
  ~RenderQueueView() override;

  // Fills the "queue" window with this view from now on.
  static void install(WindowRegistry& windows);

  StudioModel& studio() const { return studio_; }
  double now() const { return now_(); }

  // ---- The window's state
  const std::optional<NativeQueueStatus>& status() const { return status_; }
  const std::vector<NativeRenderJobRecord>& history() const { return history_; }
  bool allChapters() const { return allChapters_; }
  const std::string& filter() const { return filter_; }
  std::int64_t limit() const { return limit_; }
  const std::optional<std::string>& error() const { return error_; }
  const std::optional<QueueConfirmation>& confirm() const { return confirm_; }
  const std::optional<NativeRenderJobRecord>& linking() const { return linking_; }
  const std::optional<NativeRenderJobRecord>& playing() const { return playing_; }
  bool busy() const { return busy_; }
  const std::vector<NativeRenderJobRecord>& queued() const { return queued_; }
  const std::set<std::string>& moving() const { return moving_; }
  const std::string& moveTarget() const { return moveTarget_; }
  const std::optional<std::string>& moveMessage() const { return moveMessage_; }
  const std::string& queueTab() const { return queueTab_; }

  void setAllChapters(bool all);
  void setFilter(const std::string& filter);
  void setLimit(std::int64_t limit);
  void setQueueTab(const std::string& tab);
  void setMoving(std::set<std::string> ids);
  void setError(std::optional<std::string> error);
  // Shows the confirmation dialog; none closes it.
  void setConfirm(std::optional<QueueConfirmation> confirmation);
  // Opens the video sheet for the job; none closes it.
  void setPlaying(std::optional<NativeRenderJobRecord> job);
  void setLinking(std::optional<NativeRenderJobRecord> job);

  // ---- Loading and actions
  // Reads status, history and waiting jobs, in that order; a failure stops at its step.
  QCoro::Task<> reload();
  // Writes what one complete load read, as `reload` does step by step.
  void applyLoaded(NativeQueueStatus status, std::vector<NativeRenderJobRecord> history,
                   std::vector<NativeRenderJobRecord> queued);
  // Runs one queue action: `busy` while it runs; a failure becomes the window's error.
  void run(RenderController::QueueAction action);
  // Asks before hiding the selected chapter's "errors" or "all" history.
  void confirmDelete(const std::string& scope);
  // Offers a save panel named `name` and copies `source` there; nothing without a source.
  QCoro::Task<> save(std::optional<std::filesystem::path> source, std::string name);

  // ---- Labels
  // "Default target", "Group · Farm", "fal · cloud API", "Server · Box A", "Unavailable target".
  std::string targetName(const std::string& target) const;
  // "Waiting for a server", a configured server's name, or "Server unavailable".
  std::string serverName(const std::optional<std::string>& id) const;
  // "1 Running Task", "0 Running Tasks".
  static std::string summaryTitle(const NativeQueueStatus& status);

  // ---- The parts, for tests and for the parts of the window that fill them later
  QMessageBox* confirmation() const { return confirmation_; }
  RenderVideoSheet* videoSheet() const { return videoSheet_; }
  // The cards shown, in list order.
  std::vector<RenderJobCard*> cards() const;
  QWidget* bridgeServersSlot() const { return bridgeSlot_; }
  QWidget* speedSlot() const { return speedSlot_; }
  QWidget* haltSlot() const { return haltSlot_; }
  QWidget* queuedTakesSlot() const { return queuedSlot_; }

 signals:
  void changed();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  struct LoadKey {
    std::int64_t revision = 0;
    bool allChapters = false;
    std::string filter;
    std::int64_t limit = 0;
    std::optional<std::string> chapter;
    bool operator==(const LoadKey&) const = default;
  };

  void buildEmptyState();
  void buildTabs();
  QWidget* buildStatusTab();
  QWidget* buildHistorySection();
  void observe();
  void startLoad();
  void writeStatus(NativeQueueStatus status);
  void writeHistory(std::vector<NativeRenderJobRecord> history);
  void writeQueued(std::vector<NativeRenderJobRecord> queued);
  QCoro::Task<> runAction(RenderController::QueueAction action);
  void showConfirmation();
  void answerConfirmation(bool confirmed);
  void syncPage();
  void syncError();
  void syncTabs();
  void syncSummary();
  void syncHistory();
  void syncHistoryControls();
  void syncServerNames();

  StudioModel& studio_;
  std::function<void(const std::string&)> openWindow_;
  platform::NowFunction now_;
  Reads reads_;
  std::shared_ptr<FilePanels> panels_;

  std::optional<NativeQueueStatus> status_;
  std::vector<NativeRenderJobRecord> history_;
  bool allChapters_ = false;
  std::string filter_ = "all";
  std::int64_t limit_ = pageSize;
  std::optional<std::string> error_;
  std::optional<QueueConfirmation> confirm_;
  std::optional<NativeRenderJobRecord> linking_;
  std::optional<NativeRenderJobRecord> playing_;
  bool busy_ = false;
  std::vector<NativeRenderJobRecord> queued_;
  std::set<std::string> moving_;
  std::string moveTarget_;
  std::optional<std::string> moveMessage_;
  std::string queueTab_ = "status";

  // The key of the last load started; each load carries its number and writes only while no
  // newer one has begun.
  std::optional<LoadKey> loadKey_;
  std::uint64_t loadNumber_ = 0;
  bool shown_ = false;

  QStackedLayout* pages_ = nullptr;
  QButtonGroup* tabs_ = nullptr;
  QPushButton* queuedTabButton_ = nullptr;
  QStackedLayout* tabPages_ = nullptr;
  QLabel* statusError_ = nullptr;
  QLabel* queuedError_ = nullptr;
  QWidget* statusRow_ = nullptr;
  QLabel* summaryTitle_ = nullptr;
  QLabel* summaryCounts_ = nullptr;
  QLabel* summarySlots_ = nullptr;
  QVBoxLayout* serverLines_ = nullptr;
  std::vector<QWidget*> serverLineWidgets_;
  QLabel* noServers_ = nullptr;
  QWidget* haltedLine_ = nullptr;
  QLabel* unconfirmedLine_ = nullptr;
  QWidget* bridgeSlot_ = nullptr;
  QWidget* speedSlot_ = nullptr;
  QWidget* haltSlot_ = nullptr;
  QWidget* queuedSlot_ = nullptr;
  QButtonGroup* chapters_ = nullptr;
  QComboBox* filterBox_ = nullptr;
  QPushButton* deleteErrors_ = nullptr;
  QPushButton* deleteAll_ = nullptr;
  QLabel* emptyHistory_ = nullptr;
  QVBoxLayout* cardColumn_ = nullptr;
  QPushButton* showMore_ = nullptr;
  // The cards by job id, reused across loads; at most `limit` exist.
  std::map<std::string, RenderJobCard*> cardsByID_;
  std::vector<RenderJobCard*> cardOrder_;
  QPointer<QMessageBox> confirmation_;
  QPointer<RenderVideoSheet> videoSheet_;
};

}  // namespace vb
