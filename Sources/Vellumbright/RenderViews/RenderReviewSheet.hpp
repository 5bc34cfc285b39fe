#pragma once
// The sheet in which the chosen takes are looked over before they are rendered: the saved
// render choices, the rendering target (which can become the default), a review of every take's
// workflow and prompt 0.3 s after the last change, and the footer that queues the takes after
// the cost question or writes one folder per take for a model. A window-modal dialog; main
// thread only. The later rows of the settings pane, the reference choices and the take cards
// plug into the slots below.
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
#include <QDialog>
#include <QPointer>

#include "Vellumbright/RenderViews/RenderReviewRules.hpp"
#include "Vellumbright/Shared/Reveal.hpp"
#include "VellumbrightCore/CloudProviders/NativeDezeZeriv.hpp"
#include "VellumbrightCore/CloudProviders/NativeHiggsfieldModel.hpp"

class QComboBox;
class QGridLayout;
class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace vb {

class NativeEngine;
class StudioModel;
class TaskControl;

class RenderReviewSheet : public QDialog {
  Q_OBJECT
 public:
  static constexpr const char* view = "render_review_sheet";
  static constexpr const char* targetPickerID = "c_7c5cd0ba365530d3";
  static constexpr const char* setDefaultID = "c_2019f9ab99b472e6";
  static constexpr const char* openQueueID = "c_3b76bcc5727fcfaa";
  static constexpr const char* cancelID = "c_752e77ff7eb91387";
  static constexpr const char* exportID = "c_e7de5a1b6539ddc5";
  static constexpr const char* exportPanelID = "c_c2cbfaebd797b5ce";
  static constexpr const char* reviewID = "c_b2cd32b3676d62db";
  static constexpr const char* startID = "c_8eb26303256734b8";
  static constexpr const char* browserLoginFirst = "Click Connect Browser Login above before rendering Seedance 2.5.";
  static constexpr const char* exportMessage =
      "Choose a folder. A folder named for the book and chapter is made inside it, with a folder for each take.";

  // The outside calls of the sheet; empty ones take the engine's preview, the studio model's sound
  // directions, the desktop's file manager and no window opener.
  struct Calls {
    std::function<std::vector<NativeRenderPreview>(NativeEngine&, const std::string& chapterID,
                                                   const std::vector<NativeRenderItem>&, const NativeRenderOptions&)>
        preview;
    Reveal reveal;
    std::function<void(const std::string& windowID)> openWindow;
  };

  // Where the parts other views supply go. `card` makes the card of one reviewed take (its item
  // is `items()[index]`); none leaves the take's row empty.
  struct Extensions {
    std::function<void(RenderReviewSheet&, QGridLayout& grid)> settingsRows;
    std::function<void(RenderReviewSheet&, QVBoxLayout& column)> lowerBlock;
    std::function<void(RenderReviewSheet&, QVBoxLayout& box)> references;
    std::function<QWidget*(RenderReviewSheet&, std::size_t index, const NativeRenderPreview&)> card;
  };
  static Extensions& extensions();

  // `takeIDs`: the reviewed takes in the chapter's order, never empty.
  RenderReviewSheet(StudioModel& studio, std::vector<std::string> takeIDs, bool preferStage, Calls calls = {},
                    QWidget* parent = nullptr);
  ~RenderReviewSheet() override;

  StudioModel& studio() const { return studio_; }
  const std::vector<std::string>& takeIDs() const { return takeIDs_; }
  bool preferStage() const { return preferStage_; }

  // ---- Saved choices, written to their keys at once
  const RenderReviewSettings& settings() const { return settings_; }
  void changeSettings(const std::function<void(RenderReviewSettings&)>& edit);
  // Chooses a picker entry: stores the target and switches a cloud service it names on.
  void chooseTarget(const std::string& target);

  // ---- Review state
  const std::string& basis() const { return basis_; }
  void setBasis(std::string basis);
  const std::set<std::string>& stageTakes() const { return stageTakes_; }
  const std::set<std::string>& stageBasis() const { return stageBasis_; }
  bool vocalRemovalReady() const { return vocalRemovalReady_; }
  const std::vector<NativeRenderItem>& items() const { return items_; }
  void setItem(std::size_t index, NativeRenderItem item);
  const std::map<std::string, NativeRenderPreview>& previews() const { return previews_; }
  bool loading() const { return loading_; }
  bool submitting() const { return submitting_; }
  bool exporting() const { return exporting_; }
  const std::optional<std::string>& error() const { return error_; }
  const std::optional<std::string>& message() const { return message_; }

  // ---- Derived, read afresh each time
  std::string effectiveTarget() const;
  std::vector<std::string> threeDTakes() const;
  std::optional<NativeHiggsfieldModel> cloudModel() const;
  std::optional<NativeHiggsfieldModel> falChoice() const;
  std::optional<NativeDezeZerivVideoModel> dezeZerivChoice() const;
  bool uses(const char* providerTarget) const { return effectiveTarget() == providerTarget; }
  bool usesHiggsfield() const;
  NativeRenderOptions options() const;
  std::vector<const NativeRenderPreview*> failing() const;
  RenderReviewStatus status() const;
  bool canStart() const;

  // ---- Target
  std::string label(const std::string& target) const;
  void selectUsableTarget();
  void enableCloud(const std::string& target);
  void setDefault();

  // ---- Passes and actions
  // One review of every item with the options in force; writes only while no newer pass began.
  QCoro::Task<> review();
  void start();
  QCoro::Task<> exportTakes();

 protected:
  void showEvent(QShowEvent* event) override;
  void reject() override;

 private:
  QWidget* buildHeader();
  QWidget* buildBody();
  QWidget* buildFooter();
  void refresh();
  void rebuildTargetPicker();
  void rebuildCards();
  void scheduleReview();
  QCoro::Task<> debounced(std::shared_ptr<TaskControl> control);
  QCoro::Task<> runReview(std::shared_ptr<TaskControl> control);
  QCoro::Task<> stagePass();
  QCoro::Task<> submit(std::vector<NativeRenderItem> items, NativeRenderOptions options, std::string target);
  void fitToScreen();

  StudioModel& studio_;
  std::vector<std::string> takeIDs_;
  bool preferStage_;
  Calls calls_;
  RenderReviewSettings settings_;
  std::string basis_ = "take";
  std::set<std::string> stageTakes_;
  std::set<std::string> stageBasis_;
  bool vocalRemovalReady_ = false;
  std::vector<NativeRenderItem> items_;
  std::map<std::string, NativeRenderPreview> previews_;
  bool loading_ = true;
  bool submitting_ = false;
  bool exporting_ = false;
  std::optional<std::string> error_;
  std::optional<std::string> message_;

  // The identity the waiting review was scheduled for, its wait, and the number of the newest pass.
  std::optional<RenderReviewKey> scheduledKey_;
  std::shared_ptr<TaskControl> waiting_;
  std::uint64_t passes_ = 0;
  bool refreshing_ = false;

  QLabel* caption_ = nullptr;
  QLabel* title_ = nullptr;
  QGridLayout* grid_ = nullptr;
  QComboBox* targetPicker_ = nullptr;
  QPushButton* setDefault_ = nullptr;
  QVBoxLayout* lower_ = nullptr;
  QVBoxLayout* references_ = nullptr;
  QWidget* progressLine_ = nullptr;
  QVBoxLayout* cards_ = nullptr;
  std::map<std::string, QPointer<QWidget>> cardRows_;
  QWidget* statusBusy_ = nullptr;
  QLabel* statusIcon_ = nullptr;
  QLabel* statusText_ = nullptr;
  QPushButton* export_ = nullptr;
  QPushButton* review_ = nullptr;
  QPushButton* start_ = nullptr;
};

}  // namespace vb
