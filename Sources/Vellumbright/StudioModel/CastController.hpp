#pragma once
// The cast of the selected chapter from the studio: character and object sheets rendered as the
// model's one cast job (after a cost question, stoppable between sheets), the paid object link
// scan, the sheet prompt preview and export, the cast edits with the reloads they need, and the
// deletion of a character or object. Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QCoro/QCoroTask>

#include "Vellumbright/StudioModel/FilePanels.hpp"
#include "VellumbrightCore/Cast/NativeCast.hpp"
#include "VellumbrightCore/Cast/NativeCastRecords.hpp"
#include "VellumbrightCore/Cast/NativeCharacterDesign.hpp"
#include "VellumbrightCore/Keyframes/NativeImageRequest.hpp"
#include "VellumbrightCore/ScriptPipeline/ScriptDriver.hpp"
#include "VellumbrightCore/Services/NativeScriptRequest.hpp"

namespace vb {

class NativeEngine;
class PaidJobRunner;
class StudioModel;
struct PaidJobOutcome;

// How sheet renders and link scans reach the image and text models.
struct CastServices {
  // A provider's key; default: the keyring.
  std::function<std::optional<std::string>(const std::string& provider)> credentials;
  // Sends one paid request once and returns the body; default: the core's provider sender.
  std::function<std::string(const platform::HttpRequest&)> send;
  // The providers' addresses; default: the settings.
  std::optional<NativeImageEndpoints> images;
  std::optional<NativeScriptEndpoints> text;
  // Pauses between repeated text requests; default: the standard wait.
  NativeScriptModels::Wait wait;
};

class CastController : public QObject {
  Q_OBJECT
 public:
  static constexpr const char* stoppingText = "Stopping after the current sheet\u2026";
  // An edit of the chapter's cast, run on the engine's short-call pool; throws its sentence.
  using Edit = std::function<void(NativeEngine& engine, const std::string& chapterID)>;

  // `studio` owns this controller and outlives it.
  CastController(StudioModel& studio, FilePanels panels);
  ~CastController() override;

  CastServices services;

  // ---- The cast job (announced by castJobChanged())
  // Price `count` sheets (none: one per name; at least one); return at once; ignored without an
  // engine and chapter or while a cast job runs.
  void generateCharacterSheets(const NativeSheetRequest& request, std::optional<std::int64_t> count = std::nullopt);
  void renderObjectSheets(const NativeSheetRequest& request, std::optional<std::int64_t> count = std::nullopt);
  // Stops the job after the current sheet; its status keeps saying so.
  void stop();
  std::optional<std::string> castJob() const;
  std::optional<PaidJobOutcome> castResult() const;
  // Raised whenever the chapter's cast may have changed; the cast views reload on it.
  std::int64_t castRevision() const;
  void raiseCastRevision();
  // A deletion runs (any number may overlap; true until the last ends).
  bool deletingAsset() const { return deletions_ > 0; }

  // ---- Link scan and sheet prompts
  // After the cost question, asks which takes show the object; none when the estimate failed
  // (the studio's error says why) or the question was declined. Throws the scan's sentence.
  QCoro::Task<std::optional<std::vector<NativeObjectLinkSuggestion>>> scanObjectLinks(
      std::string name, std::function<void(const std::string&)> progress = {});
  QCoro::Task<NativeSheetPromptPreview> sheetPromptPreview(std::string kind, std::string name);
  // Offers a save panel for the render prompt; failures go to the studio's error.
  QCoro::Task<> exportSheetPrompt(std::string kind, std::string name);
  // The name a render prompt is proposed under: "a/b:c", "character" -> "a-b-c character prompt.txt".
  static std::string promptFileName(const std::string& kind, const std::string& name);

  // ---- Cast edits (throw the engine's sentence; nothing is reloaded then)
  QCoro::Task<> castEdit(Edit edit);
  QCoro::Task<> setObjectLinks(std::string name, std::vector<std::string> takeIDs);
  QCoro::Task<> createCharacter(NativeCharacterDraft draft, std::optional<std::string> basedOn,
                                NativeCharacterLikeness likeness, std::optional<NativeSheetRequest> sheet = std::nullopt);
  // Deletes the character ("character") or object (any other kind); returns the engine's summary.
  QCoro::Task<std::string> deleteAsset(std::string kind, std::string name, bool rewritePrompts,
                                       std::function<void(const NativeScriptProgress&)> progress = {});

 signals:
  // castJob, castResult, castRevision or deletingAsset changed.
  void castJobChanged();

 private:
  void startSheets(const NativeSheetRequest& request, std::optional<std::int64_t> count, bool characters);
  void setDeletions(int deletions);
  QCoro::Task<> reloadTakes();

  StudioModel& studio_;
  FilePanels panels_;
  std::unique_ptr<PaidJobRunner> runner_;
  int deletions_ = 0;
};

}  // namespace vb
