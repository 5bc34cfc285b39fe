#pragma once
// A chapter's voices: the single voice job (automatic voice selection and voice changes by
// speech to speech, each estimated and confirmed through the cost gate, on a thread of its own)
// and the short voice actions (search, traits, choosing, typing, inheriting and copying voices,
// keeping or discarding voice changes, reverting a character, test lines and samples). Main
// thread only; the players are the take media controller's.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QCoro/QCoroTask>

#include "Vellumbright/StudioModel/PaidJobRunner.hpp"
#include "VellumbrightCore/Cast/SubjectSwaps.hpp"
#include "VellumbrightCore/ScriptPipeline/ScriptDriver.hpp"
#include "VellumbrightCore/Voices/NativeVoiceAPI.hpp"
#include "VellumbrightCore/Voices/NativeVoiceCasting.hpp"
#include "VellumbrightCore/Voices/NativeVoiceSelection.hpp"

class QThreadPool;

namespace vb {

class StudioModel;
struct EnginePools;
struct StudioEnvironment;

// The closing sentence of an automatic voice selection.
std::string voiceSelectionSentence(const std::vector<NativeVoiceSelection>& entries);

class VoiceController : public QObject {
  Q_OBJECT
 public:
  // `studio` owns this controller and outlives it.
  VoiceController(StudioModel& studio, const StudioEnvironment& environment, EnginePools pools);
  ~VoiceController() override;

  // ---- State (voiceWorkChanged())
  // The running voice job's progress; none while no job runs.
  std::optional<NativeScriptProgress> voiceWork() const;
  // The last voice job's outcome; cleared when a job starts.
  std::optional<PaidJobOutcome> voiceWorkResult() const;
  // The model's voiceRevision; raising it also announces voiceWorkChanged(). Changes to the cast's
  // voice data raise the model's castRevision as well.
  std::int64_t voiceRevision() const;
  void raiseVoiceRevision();
  // Views raise it to have the cast screen open the voice-change review, and clear it when it opens.
  bool voiceReviewRequested() const { return voiceReviewRequested_; }
  void setVoiceReviewRequested(bool requested);
  // The file the test player plays (the take media controller's).
  const std::optional<std::filesystem::path>& playingAudio() const;

  // ---- The voice job: each returns at once; a second job while one runs is ignored.
  void autoSelectVoices(std::vector<std::string> names, bool overwrite);
  void convertVoices(std::vector<std::string> names);
  void convertTakesVoice(std::vector<std::string> takeIDs, std::vector<std::string> roles);
  // Ends the job after the current take.
  void stopVoiceWork();
  // Converts the takes a subject swap gave a new speaker; the outcome of that voice job.
  QCoro::Task<PaidJobOutcome> convertSwappedVoices(NativeSubjectSwapResult result);

  // ---- Direct actions: each throws NativeFailure, and then nothing is recorded or reloaded.
  QCoro::Task<> decideVoiceChanges(std::vector<std::string> itemIDs, bool keep);
  QCoro::Task<> revertVoice(std::string name);
  QCoro::Task<> chooseVoice(std::string name, NativeVoice voice);
  QCoro::Task<> setVoiceID(std::string name, std::string voiceID);
  QCoro::Task<> inheritVoice(std::string name, std::string fromChapterID, std::string character);
  QCoro::Task<std::int64_t> copyVoices(std::string fromChapterID, bool overwrite);
  QCoro::Task<NativeVoiceTraits> voiceTraits(std::string name, bool refresh);
  QCoro::Task<NativeVoiceSearch> searchVoices(NativeVoiceFilters filters);
  QCoro::Task<> testVoice(std::string name, std::optional<std::string> voiceID, std::optional<std::string> text);
  // Plays a voice's sample; only an https address is played.
  void playVoiceSample(const std::string& url);

  PaidJobRunner& runner() { return runner_; }

 signals:
  void changed();
  void voiceWorkChanged();

 private:
  void startVoiceWork(std::string title, std::vector<std::string> anchors, PaidJobRunner::Estimate estimate,
                      PaidJobRunner::Work work);
  QCoro::Task<> afterVoiceWork();
  QCoro::Task<> reloadWindowAndScenes();
  void announce();

  StudioModel& studio_;
  QThreadPool* shortCalls_;
  NativeVoiceAPI::Credentials credentials_;
  NativeVoiceAPI::Send send_;
  NativeVoiceAPI::Send modelSend_;
  PaidJobRunner runner_;
  bool voiceReviewRequested_ = false;
};

}  // namespace vb
