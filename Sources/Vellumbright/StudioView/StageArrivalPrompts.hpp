#pragma once
// What follows work published by Vellumbright Stage, over the studio window: the arrival alert
// that offers to make the takes' keyframes from their 3-D scenes, the keyframe sheet for the
// arrival the user chose to review, and the question whether takes going back to the storyboard
// get their earlier keyframes again. Each follows one request of the studio's stage link: a
// request set opens it, a request replaced rebuilds it, a request cleared by code closes it, and
// every way of closing it clears the request. The stage video sheet is the window's own.
// Main thread only.
#include <functional>
#include <optional>
#include <string>

#include <QObject>
#include <QDialog>
#include <QMessageBox>
#include <QPointer>

#include "Vellumbright/StudioModel/StageLink.hpp"

class QPushButton;
class QWidget;

namespace vb {

class StudioModel;

class StageArrivalPrompts : public QObject {
  Q_OBJECT
 public:
  // Makes the keyframe sheet for an arrival under review (takes, publish, withVideo), parented to
  // the window; null opens nothing.
  using KeyframeSheet =
      std::function<QDialog*(StudioModel& studio, const StageLink::StageArrival& arrival, QWidget* window)>;

  static constexpr const char* alertTitle = "3D Scenes from Vellumbright Stage";
  static constexpr const char* switchTitle = "Switch to storyboard mode";
  static constexpr const char* reviewID = "c_f7a89d7b530f2dbf";
  static constexpr const char* notNowID = "c_81b80953211c19e7";
  static constexpr const char* restoreID = "c_bf5e8d255daca4a2";
  static constexpr const char* keepID = "c_9ede3e4641320ec8";
  static constexpr const char* cancelID = "c_311d427353842b4d";

  // The keyframe sheet every new prompts object starts with; none until the sheet exists.
  static KeyframeSheet& defaultKeyframeSheet();

  // Follows `studio` over `window` for as long as the window lives.
  StageArrivalPrompts(StudioModel& studio, QWidget* window);
  ~StageArrivalPrompts() override;

  // The keyframe sheet this window opens.
  void setKeyframeSheet(KeyframeSheet sheet);

  // The texts the alert and the dialog show.
  static std::string arrivalMessage(const StageLink::StageArrival& arrival);
  static std::string reviewTitle(const StageLink::StageArrival& arrival);
  static std::string switchMessage(const StageLink::StoryboardSwitch& change);

  // On screen now, if anything.
  QMessageBox* arrivalAlert() const { return alert_; }
  QDialog* keyframeSheet() const { return sheet_; }
  QMessageBox* switchDialog() const { return switchBox_; }

 private:
  void sync();
  void showArrival(const StageLink::StageArrival& arrival);
  void showSheet(const StageLink::StageArrival& arrival);
  void showSwitch(const StageLink::StoryboardSwitch& change);

  StudioModel& studio_;
  QPointer<QWidget> window_;
  KeyframeSheet keyframeSheet_;
  bool syncing_ = false;
  bool again_ = false;

  QPointer<QMessageBox> alert_;
  std::optional<StageLink::StageArrival> shownArrival_;
  QPushButton* review_ = nullptr;

  QPointer<QDialog> sheet_;
  std::optional<std::string> sheetArrival_;
  // The sheet factory made nothing for this arrival: not asked again until another comes.
  std::optional<std::string> sheetRefused_;

  QPointer<QMessageBox> switchBox_;
  std::optional<StageLink::StoryboardSwitch> shownSwitch_;
  QPushButton* restore_ = nullptr;
  QPushButton* keep_ = nullptr;
};

}  // namespace vb
