#pragma once
// The inspector, the right pane of the timeline window: the current take's number and lock, its
// title and framing, where it lies in the chapter recording, its render state, its opening and
// closing keyframes, whether a new render waits for review, which rendered version plays (and
// making that one the primary), the rows of buttons that act on the take, and its book text,
// visual direction and render prompt. Without a current take it shows "Select a take".
//
// It keeps no state of its own: it reads the player model, the studio and the window's state,
// and acts through model operations or by setting the window's request fields. Its widgets are
// made once and updated in place, and only when something it shows changed, so a playback tick
// (which moves only the play head) costs a comparison and its scroll position and focus survive
// playback. While hidden it does nothing and catches up when shown.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QWidget>

#include "VellumbrightCore/Library/NativeTimeline.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderReports.hpp"

class QAction;
class QComboBox;
class QFrame;
class QLabel;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace vb {

class NativeTimelineModel;
class NativeTimelineView;
class TakeFramingSection;
class TakeRenderBadge;
class TakeThumbnail;
class TakeThumbnailDecoder;

class TimelineInspector : public QWidget {
  Q_OBJECT
 public:
  // The render badge of the current take while it has a render state.
  TakeRenderBadge* renderBadge() const { return badge_; }

  // Control ids (the closing keyframe's and the voice-over's are shorter than the others).
  static constexpr const char* lockID = "c_3e7379e8518eb21e";
  static constexpr const char* keyframeID = "c_5e5f3d30362503d9";
  static constexpr const char* closingKeyframeID = "c_61b607e8140fde";
  static constexpr const char* markReviewedID = "c_46d0700abcfb95c8";
  static constexpr const char* versionID = "c_f8bd6fd7f1a68a5d";
  static constexpr const char* usePrimaryID = "c_15cf93fd81e1e3c8";
  static constexpr const char* voiceOverID = "c_88dec18f37270ed";
  static constexpr const char* videoAudioID = "c_f2cae5e30c04e4c2";
  static constexpr const char* musicID = "c_47a5d58da1fbbd18";
  static constexpr const char* editScriptID = "c_2dbb024f331f3884";
  static constexpr const char* reviseID = "c_2001747691a72070";
  static constexpr const char* editTakeID = "c_72d0b0cb74ad9711";
  static constexpr const char* keyframeEditorID = "c_4860f51d15281bb9";
  static constexpr const char* renderNowID = "c_f7b0ae417945b69a";
  static constexpr const char* retryID = "c_e93cca386e713977";
  static constexpr const char* downloadID = "c_734c27d94ca9fa95";
  static constexpr const char* replaceID = "c_60086b428f0ebfdf";

  // One option of the version picker: its text and its value ("latest" or a version's id).
  struct VersionOption {
    std::string label;
    std::string value;
    bool operator==(const VersionOption&) const = default;
  };

  // `decoder` decodes the keyframes (the shared one unless given).
  explicit TimelineInspector(NativeTimelineView& view, QWidget* parent = nullptr,
                             TakeThumbnailDecoder* decoder = nullptr);
  ~TimelineInspector() override;

  // Brings what is shown in line with the model, the studio and the window; does nothing when
  // nothing it shows changed.
  void refresh();
  // How many times the widgets were updated (a refresh that found a change); tests and the
  // benchmark watch it.
  std::uint64_t updates() const { return updates_; }

  // ---- Rules, without a window
  // "Source 00:12.5–00:18.0 · status"; with a render state the line ends after the end time.
  static std::string sourceLine(const NativeTimelineTake& item, bool hasRenderState);
  // "Latest · Version N" first, then one option per version from the oldest; exactly one of
  // them ends in " · Primary" when the take has versions.
  static std::vector<VersionOption> versionOptions(const NativeTimelineTake& item);
  // Whether the picker's choice differs from what the take uses now, on an unlocked take while
  // no operation runs and the library is connected.
  static bool usePrimaryEnabled(const NativeTimelineTake& item, const std::string& renditionID,
                                const std::optional<NativeTimelineVersion>& currentVersion, bool busy, bool connected);
  // The whole selection when it holds the current take, else the current take alone.
  static std::vector<std::string> audioTargets(const std::string& takeID, const std::set<std::string>& selection);
  // " (N takes)" for two or more, else nothing.
  static std::string countSuffix(std::size_t count);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  struct Shown;

  QWidget* buildEmptyState();
  QWidget* buildContent();
  QWidget* buildHeader();
  QWidget* buildKeyframes();
  QWidget* buildReviewBanner();
  QWidget* buildAudioRows();
  QWidget* buildActionRow();
  QWidget* buildVersions();
  QWidget* buildPlaybackRow();
  QWidget* buildTexts();
  void update(const Shown& shown);
  void updateBadge(const Shown& shown);
  // Pauses, then makes the take the studio's selected take with its details in front.
  void focusStudio(const Take& take);
  void switchAudio(int which);

  NativeTimelineView& view_;
  NativeTimelineModel& model_;
  TakeThumbnailDecoder* decoder_;
  std::uint64_t updates_ = 0;
  bool dirty_ = true;
  std::unique_ptr<Shown> shown_;

  QWidget* empty_ = nullptr;
  QWidget* content_ = nullptr;
  QVBoxLayout* column_ = nullptr;
  QLabel* number_ = nullptr;
  QToolButton* lock_ = nullptr;
  QLabel* title_ = nullptr;
  QWidget* framingSlot_ = nullptr;
  TakeFramingSection* framing_ = nullptr;
  Take framedTake_;
  QLabel* source_ = nullptr;
  QWidget* badgeSlot_ = nullptr;
  TakeRenderBadge* badge_ = nullptr;
  bool badgeCancels_ = false;
  QPushButton* keyframe_ = nullptr;
  TakeThumbnail* keyframeThumbnail_ = nullptr;
  QPushButton* closing_ = nullptr;
  TakeThumbnail* closingThumbnail_ = nullptr;
  QFrame* reviewBanner_ = nullptr;
  QPushButton* markReviewed_ = nullptr;
  QPushButton* voiceOver_ = nullptr;
  QPushButton* videoAudio_ = nullptr;
  QPushButton* music_ = nullptr;
  QWidget* actionRow_ = nullptr;
  QToolButton* reviseScript_ = nullptr;
  QAction* editScript_ = nullptr;
  QAction* revise_ = nullptr;
  QPushButton* editTake_ = nullptr;
  QPushButton* keyframeEditor_ = nullptr;
  QPushButton* renderNow_ = nullptr;
  QWidget* versionRow_ = nullptr;
  QComboBox* version_ = nullptr;
  QPushButton* usePrimary_ = nullptr;
  QPushButton* retry_ = nullptr;
  QPushButton* download_ = nullptr;
  QPushButton* replace_ = nullptr;
  QLabel* bookText_ = nullptr;
  QLabel* visualHeading_ = nullptr;
  QLabel* visual_ = nullptr;
  QLabel* promptHeading_ = nullptr;
  QLabel* prompt_ = nullptr;
};

}  // namespace vb
