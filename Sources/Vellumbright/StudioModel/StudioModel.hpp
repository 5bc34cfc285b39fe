#pragma once
// The studio app's one model: what every view shares (the library lists, the selection, the
// error and activity lines) and the controllers that own the rest, one per group of views.
// Main thread only. Every write that changes a value emits `changed()`; a write of the value
// already held emits nothing. A controller's own changes are announced through the model's
// `changed()` as well.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <QObject>
#include <QCoro/QCoroTask>

#include "Vellumbright/Costs/CostModel.hpp"
#include "Vellumbright/Settings/RenderServerModel.hpp"
#include "Vellumbright/Vast/VastModel.hpp"
#include "Vellumbright/StudioModel/SessionController.hpp"
#include "Vellumbright/StudioModel/ScriptRevisionRequest.hpp"
#include "Vellumbright/StudioModel/SessionTimers.hpp"
#include "Vellumbright/StoryboardViews/StoryboardDraft.hpp"
#include "VellumbrightCore/Bridge/NativeRenderJobs.hpp"
#include "VellumbrightCore/Library/ChapterAssets.hpp"
#include "VellumbrightCore/Library/LibraryRecords.hpp"
#include "VellumbrightCore/Library/NativeSceneMap.hpp"
#include "VellumbrightCore/Storyboards/NativeLinkedTakes.hpp"

class QThreadPool;

namespace vb {

class CastController;
class GuideController;
class KeyframeController;
class LibraryActions;
class MediaFolder;
class NativeEngine;
class NativeTimelineModel;
class RenderController;
class RevisionController;
class ScriptController;
class SignInRequests;
class StageLink;
class StoryboardController;
class TakeActions;
class TakeWindowController;
class VideoExports;
class VideoPlayer;
class TakeMedia;
class AudioBatches;
class VoiceController;
class EngineWait;

class StudioModel : public QObject {
  Q_OBJECT
 public:
  struct CastFilter {
    std::vector<std::string> characters;
    std::vector<std::string> objects;
    bool matchAll = false;
    bool speakingOnly = false;
    bool operator==(const CastFilter&) const = default;
    // Every character as ("character", name), then every object as ("object", name), in order:
    // the form the engine's cast match takes. (TakeActions.cpp)
    std::vector<NativeLinkedAsset> assets() const;
    // The take toolbar's line for the filter, such as "Ada, Ben, Lamp · any"; empty without names.
    std::string summary() const;
  };
  // What the detail pane shows: a character, an object or the selected take.
  struct DetailFocus {
    enum class Kind { character, object, take };
    Kind kind = Kind::take;
    std::string name;
    bool operator==(const DetailFocus&) const = default;
  };

  explicit StudioModel(StudioEnvironment environment = {}, QObject* parent = nullptr);
  ~StudioModel() override;

  // ---- Controllers
  CostModel costs;
  // The render targets in force; made before any library opens.
  RenderServerModel renderServers;
  VastModel vast;
  SessionController& session() { return *session_; }
  const SessionController& session() const { return *session_; }
  // Include LibraryActions.hpp to use it; its chapter-export state brings the JSON library along.
  LibraryActions& library() { return *library_; }
  const LibraryActions& library() const { return *library_; }
  TakeWindowController& takeWindow() { return *takeWindow_; }
  // Include TakeActions.hpp to use it.
  TakeActions& takeActions() { return *takeActions_; }
  // Include RenderController.hpp to use it.
  RenderController& renders() { return *renders_; }
  // Include StageLink.hpp / SignInRequests.hpp to use them.
  StageLink& stage() { return *stage_; }
  SignInRequests& signIn() { return *signIn_; }
  // Include GuideController.hpp / MediaFolder.hpp to use them.
  GuideController& guide() { return *guide_; }
  MediaFolder& mediaFolder() { return *mediaFolder_; }
  // Why an update must not install now (an operation runs that it would cut short); none otherwise.
  std::optional<std::string> updateBusyReason() const;
  // Include ScriptController.hpp / VideoExports.hpp to use them.
  ScriptController& scripts() { return *scripts_; }
  VideoExports& exports() { return *exports_; }
  // Raised when a chapter's cast or storyboard changed underneath their views, so they reload.
  // The cast counter is the cast job's own (CastController), so views read one number.
  std::int64_t castRevision() const;
  std::int64_t storyboardRevision() const { return storyboardRevision_; }
  void raiseCastRevision();
  void raiseStoryboardRevision();
  // Include KeyframeController.hpp to use it.
  KeyframeController& keyframes() { return *keyframes_; }
  // Include StoryboardController.hpp to use it.
  StoryboardController& storyboards() { return *storyboards_; }
  // Include RevisionController.hpp / CastController.hpp to use them.
  RevisionController& revisions() { return *revisions_; }
  CastController& cast() { return *cast_; }
  const CastController& cast() const { return *cast_; }
  // Include TakeMedia.hpp / AudioBatches.hpp / VoiceController.hpp to use them.
  TakeMedia& media() { return *media_; }
  AudioBatches& audio() { return *audio_; }
  VoiceController& voices() { return *voices_; }
  // Include Overlays/EngineWait.hpp to use it: tells the windows when a working user waits on the
  // engine; it always probes the engine the session holds.
  EngineWait& engineWait() { return *engineWait_; }

  // ---- What every view reads
  bool isConnected() const { return session_->isConnected(); }
  bool isRunning() const { return session_->isRunning(); }
  // An operation runs that a stop or a quit must wait for.
  bool busy() const;
  const std::optional<std::string>& error() const { return error_; }
  void setError(std::optional<std::string> error);
  const std::vector<std::string>& activity() const { return activity_; }
  // Logs `message` and keeps it among the last hundred activity lines.
  void record(const std::string& message);
  bool working() const { return working_; }
  void setWorking(bool working);
  const std::optional<std::string>& serverProblem() const { return serverProblem_; }
  void setServerProblem(std::optional<std::string> problem);

  // ---- Library
  const std::string& mediaDirectory() const { return mediaDirectory_; }
  void setMediaDirectory(const std::string& path);  // saved as native.mediaDirectory
  bool relocatingMedia() const { return relocatingMedia_; }
  void setRelocatingMedia(bool relocating);
  const std::vector<Book>& books() const { return books_; }
  void setBooks(std::vector<Book> books);
  const std::vector<Chapter>& chapters() const { return chapters_; }
  void setChapters(std::vector<Chapter> chapters);
  const std::vector<NativeRenderJob>& renderJobs() const { return renderJobs_; }
  void setRenderJobs(std::vector<NativeRenderJob> jobs);
  // Chapter id -> the progress sentence of the script job running for it.
  const std::map<std::string, std::string>& scriptJobMessages() const { return scriptJobMessages_; }

  // ---- Selection
  const std::optional<std::string>& selectedBookID() const { return selectedBookID_; }
  const std::optional<std::string>& selectedChapterID() const { return selectedChapterID_; }
  const std::optional<std::string>& selectedTakeID() const { return selectedTakeID_; }
  void setSelectedBookID(std::optional<std::string> id);
  void setSelectedChapterID(std::optional<std::string> id);
  void setSelectedTakeID(std::optional<std::string> id);
  std::optional<Book> selectedBook() const;
  // The book whose data and cost settings are open; none closes them.
  const std::optional<Book>& costSettingsBook() const { return costSettingsBook_; }
  void setCostSettingsBook(std::optional<Book> book);
  // The book whose working-folder sheet is open; none closes it.
  const std::optional<Book>& workingFolderBook() const { return workingFolderBook_; }
  void setWorkingFolderBook(std::optional<Book> book);
  // The chapter whose deletion sheet is open; none closes it.
  const std::optional<Chapter>& deletingChapter() const { return deletingChapter_; }
  void setDeletingChapter(std::optional<Chapter> chapter);
  // While true the new-book sheet is open.
  bool presentingNewBook() const { return presentingNewBook_; }
  void setPresentingNewBook(bool presenting);
  // While true the sample-projects sheet is open.
  bool presentingSamples() const { return presentingSamples_; }
  void setPresentingSamples(bool presenting);
  // Set by the sample-projects sheet after an import: the guided tour is wanted once the sample
  // is loaded.
  bool sampleWalkthroughPending() const { return sampleWalkthroughPending_; }
  void setSampleWalkthroughPending(bool pending);
  // While set, the script revision sheet is open for its takes; none closes it.
  const std::optional<ScriptRevisionRequest>& revisionRequest() const { return revisionRequest_; }
  void setRevisionRequest(std::optional<ScriptRevisionRequest> request);
  // The selected chapter's record in `chapters`, if listed.
  std::optional<Chapter> selectedChapter() const;
  // The engine and the selected chapter id, or NativeFailure "Start the engine and select a chapter first."
  std::pair<std::shared_ptr<NativeEngine>, std::string> connectedEngine() const;
  // The same, or none, for the actions that do nothing at all without them.
  std::optional<std::pair<std::shared_ptr<NativeEngine>, std::string>> connectedEngineIfAny() const;
  // Number of takes in the chapter whose take window is prepared.
  std::int64_t totalTakes() const { return totalTakes_; }
  // Prepares the selected chapter's take window and loads it with the scene map, the assets
  // and the selected take's record; clears the take state without an engine or a chapter.
  QCoro::Task<> loadTakes();
  // Loads the selected take's keyframe and video and makes a player for the video (not started).
  QCoro::Task<> loadVideo();
  // The selected chapter's title, " · ", and its chapter label ("Timeline" when it is not listed).
  std::string makeTimelineTitle() const;
  // The timeline model of the selected chapter; none without an engine or a selected chapter.
  // Include NativeTimeline/NativeTimelineModel.hpp to use it.
  std::unique_ptr<NativeTimelineModel> makeTimeline();

  // ---- Take window (changes announced by takesChanged())
  const std::optional<std::string>& loadedChapterID() const { return loadedChapterID_; }
  const std::vector<Take>& takes() const { return takes_; }
  std::int64_t takeWindowStart() const { return takeWindowStart_; }
  std::int64_t desiredTakeStart() const { return desiredTakeStart_; }
  std::int64_t desiredTakeCount() const { return desiredTakeCount_; }
  bool loading() const { return loading_; }
  const std::optional<std::string>& takeWindowError() const { return takeWindowError_; }
  const std::map<std::string, std::filesystem::path>& takeKeyframes() const { return takeKeyframes_; }
  const std::map<std::string, std::filesystem::path>& takeEndKeyframes() const { return takeEndKeyframes_; }
  // The selected take in the window, else its saved copy.
  std::optional<Take> selectedTake() const;
  const std::optional<Take>& selectedTakeSnapshot() const { return selectedTakeSnapshot_; }
  const DetailFocus& detailFocus() const { return detailFocus_; }
  // A view's writes; each also emits its own signal (the take window's loads emit only changed()).
  void setSelectedTakeSnapshot(std::optional<Take> take);
  void setDetailFocus(DetailFocus focus);
  // Makes `take` the selected take with its detail pane in front: the copy, its id, then the
  // focus, in that order, so a view reacting to the id already finds the copy.
  void selectTake(const Take& take);
  // assetsChanged()
  const std::vector<NativeAsset>& assets() const { return assets_; }
  // sceneMapChanged()
  const NativeSceneMap& sceneMap() const { return sceneMap_; }
  bool detectingScenes() const { return detectingScenes_; }
  const std::map<std::string, std::filesystem::path>& filteredKeyframes() const { return filteredKeyframes_; }
  const std::map<std::string, std::filesystem::path>& filteredEndKeyframes() const { return filteredEndKeyframes_; }
  // mediaChanged()
  const std::optional<std::filesystem::path>& videoURL() const { return videoURL_; }
  const std::optional<std::filesystem::path>& keyframeURL() const { return keyframeURL_; }
  VideoPlayer* player() const { return player_.get(); }
  // Pauses the selected take's video and lets its player go.
  void releasePlayer();
  // stageSetsChanged()
  const std::set<std::string>& stageTakeIDs() const { return stageTakeIDs_; }
  const std::set<std::string>& staleStageTakeIDs() const { return staleStageTakeIDs_; }
  const std::set<std::string>& stageBasisIDs() const { return stageBasisIDs_; }

  const std::string& takeFilter() const { return takeFilter_; }
  void setTakeFilter(const std::string& filter);
  const std::optional<std::vector<Take>>& filteredTakes() const { return filteredTakes_; }
  void setFilteredTakes(std::optional<std::vector<Take>> takes);
  const std::set<std::string>& selectedTakeIDs() const { return selectedTakeIDs_; }
  void setSelectedTakeIDs(std::set<std::string> ids);
  const std::optional<CastFilter>& castFilter() const { return castFilter_; }
  void setCastFilter(std::optional<CastFilter> filter);

  // ---- Storyboard settings as the storyboard screen last left them, by chapter id; never saved
  const std::map<std::string, StoryboardDraft>& storyboardDrafts() const { return storyboardDrafts_; }
  void setStoryboardDrafts(std::map<std::string, StoryboardDraft> drafts);
  // The chapter's kept draft, else a fresh one from the saved settings (not kept).
  StoryboardDraft storyboardDraft(const std::string& chapterID) const;

  // ---- Work handed between controllers
  // The new chapter whose first script generation waits to start.
  const std::optional<std::string>& pendingScriptChapter() const { return pendingScriptChapter_; }
  void setPendingScriptChapter(std::optional<std::string> chapterID);
  // Raised when the render queue changed, so that the queue views read it again.
  std::int64_t queueRevision() const { return queueRevision_; }
  void raiseQueueRevision();
  // Raised when a take's recording changed underneath the voice views, so they reload.
  std::int64_t voiceRevision() const { return voiceRevision_; }
  void raiseVoiceRevision();

  // ---- Pools and time every controller shares
  const EnginePools& pools() const { return pools_; }
  std::shared_ptr<SessionTimers> sharedTimers() const { return session_->sharedTimers(); }

 signals:
  void changed();
  void selectedChapterIDChanged();
  void selectedTakeIDChanged();
  void selectedTakeSnapshotChanged();
  void detailFocusChanged();
  void takesChanged();
  void assetsChanged();
  void sceneMapChanged();
  void mediaChanged();
  void stageSetsChanged();
  void renderStatesChanged();
  void queueRevisionChanged();
  void serverProblemChanged();
  // Emitted on every write, equal or not, so a sheet opens again for the same request.
  void renderReviewChanged();
  void renderJobsChanged();

 private:
  friend class TakeWindowController;
  friend class TakeActions;
  friend class ScriptController;

  template <class T>
  void assign(T& field, T value) {
    if (field == value) return;
    field = std::move(value);
    emit changed();
  }

  EnginePools pools_;
  // Made after the pools and given back before them.
  std::unique_ptr<SessionController> session_;
  std::unique_ptr<LibraryActions> library_;
  std::unique_ptr<TakeWindowController> takeWindow_;
  std::unique_ptr<StageLink> stage_;
  std::unique_ptr<SignInRequests> signIn_;
  std::unique_ptr<RenderController> renders_;
  std::unique_ptr<GuideController> guide_;
  std::unique_ptr<MediaFolder> mediaFolder_;
  std::unique_ptr<ScriptController> scripts_;
  std::unique_ptr<VideoExports> exports_;
  std::int64_t storyboardRevision_ = 0;
  std::unique_ptr<KeyframeController> keyframes_;
  std::unique_ptr<TakeActions> takeActions_;
  std::unique_ptr<StoryboardController> storyboards_;
  std::unique_ptr<RevisionController> revisions_;
  std::unique_ptr<CastController> cast_;
  std::unique_ptr<TakeMedia> media_;
  std::unique_ptr<AudioBatches> audio_;
  std::unique_ptr<VoiceController> voices_;
  std::unique_ptr<EngineWait> engineWait_;

  std::optional<std::string> error_;
  std::vector<std::string> activity_;
  bool working_ = false;
  std::optional<std::string> serverProblem_;

  std::string mediaDirectory_;
  bool relocatingMedia_ = false;
  std::vector<Book> books_;
  std::vector<Chapter> chapters_;
  std::vector<NativeRenderJob> renderJobs_;
  std::map<std::string, std::string> scriptJobMessages_;

  std::optional<std::string> selectedBookID_;
  std::optional<std::string> selectedChapterID_;
  std::optional<std::string> selectedTakeID_;
  std::optional<Book> costSettingsBook_;
  std::optional<Book> workingFolderBook_;
  std::optional<Chapter> deletingChapter_;
  bool presentingNewBook_ = false;
  bool presentingSamples_ = false;
  bool sampleWalkthroughPending_ = false;
  std::optional<ScriptRevisionRequest> revisionRequest_;
  std::optional<std::string> loadedChapterID_;
  std::int64_t totalTakes_ = 0;
  std::vector<Take> takes_;
  std::int64_t takeWindowStart_ = 0;
  std::int64_t desiredTakeStart_ = 0;
  std::int64_t desiredTakeCount_ = 96;
  bool loading_ = false;
  std::optional<std::string> takeWindowError_;
  std::map<std::string, std::filesystem::path> takeKeyframes_;
  std::map<std::string, std::filesystem::path> takeEndKeyframes_;
  std::optional<Take> selectedTakeSnapshot_;
  DetailFocus detailFocus_;
  std::vector<NativeAsset> assets_;
  NativeSceneMap sceneMap_;
  bool detectingScenes_ = false;
  std::map<std::string, std::filesystem::path> filteredKeyframes_;
  std::map<std::string, std::filesystem::path> filteredEndKeyframes_;
  std::optional<std::filesystem::path> videoURL_;
  std::optional<std::filesystem::path> keyframeURL_;
  std::unique_ptr<VideoPlayer> player_;
  std::set<std::string> stageTakeIDs_;
  std::set<std::string> staleStageTakeIDs_;
  std::set<std::string> stageBasisIDs_;
  std::string takeFilter_;
  std::optional<std::vector<Take>> filteredTakes_;
  std::set<std::string> selectedTakeIDs_;
  std::optional<CastFilter> castFilter_;
  std::map<std::string, StoryboardDraft> storyboardDrafts_;
  std::optional<std::string> pendingScriptChapter_;
  std::int64_t queueRevision_ = 0;
  std::int64_t voiceRevision_ = 0;
};

}  // namespace vb
