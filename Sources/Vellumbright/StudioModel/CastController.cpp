/*
 * Runs the work on a chapter's characters and objects: sheet rendering, link scans, prompt preview
 * and export, character creation, link edits and asset deletion. Sheet jobs go to the
 * PaidJobRunner, which takes an estimate, the work and a follow-up step. The other operations are
 * coroutines that run engine calls on a pool and come back to record a summary, raise the
 * revisions that views watch and, for edits and deletions, reload the takes. After each wait the
 * controller may be gone, so its members are used only once that has been ruled out.
 */
#include "Vellumbright/StudioModel/CastController.hpp"

#include <algorithm>
#include <utility>

#include <QMetaObject>
#include <QPointer>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoro/QCoroFuture>

#include "Platform/AtomicFile.hpp"
#include "Platform/TaskContext.hpp"
#include "Platform/UserDefaults.hpp"
#include "Vellumbright/Costs/CostAnchors.hpp"
#include "Vellumbright/StudioModel/EngineCall.hpp"
#include "Vellumbright/StudioModel/PaidJobRunner.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"
#include "Vellumbright/StudioModel/TakeWindowController.hpp"
#include "VellumbrightCore/Billing/NativeMeter.hpp"
#include "VellumbrightCore/Billing/NativeRunEstimates.hpp"
#include "VellumbrightCore/Books/NativeAssetDeletion.hpp"
#include "VellumbrightCore/Books/NativeScriptModel.hpp"
#include "VellumbrightCore/Cast/CharacterSheets.hpp"
#include "VellumbrightCore/Cast/NativeCharacterDesign.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Services/NativeHTTP.hpp"
#include "VellumbrightCore/Services/NativeSecrets.hpp"

namespace vb {

namespace {

constexpr const char* exportControl = "c_b38a08ecbe8fe7a";

// Turns the failure of a pooled call back into an exception for the awaiting caller, with a
// general sentence when the call left no message.
[[noreturn]] void throwFailure(const std::optional<CallFailure>& failure) {
  throw NativeFailure(failure ? failure->message : std::string("The engine operation failed."));
}

// For operations whose caller awaits a result: once the controller is gone there is nothing to
// return, and its members must not be touched.
[[noreturn]] void throwDropped() { throw NativeFailure("The studio closed before the operation finished."); }

std::string takes(std::size_t count) { return std::to_string(count) + (count == 1 ? " take" : " takes"); }

// The sheet form's saved settings as the preview and the export read them.
bool savedPG13() {
  // A setting that is missing or cannot be read counts as off, so a preview or an export still
  // goes ahead.
  try {
    return platform::UserDefaults::standard().boolean("native.sheet.pg13").value_or(false);
  } catch (...) {
    return false;
  }
}

std::optional<std::string> savedText(const std::string& key) {
  try {
    // A failed read looks the same as no saved value, so callers keep their defaults.
    return platform::UserDefaults::standard().string(key);
  } catch (...) {
    return std::nullopt;
  }
}

NativeSheetLayout savedLayout() {
  // Only the exact text "3x1" selects three views; a missing or different value gives eight.
  return savedText("native.sheet.layout") == std::optional<std::string>("3x1") ? NativeSheetLayout::threeViews
                                                                              : NativeSheetLayout::eightViews;
}

// Builds the services for one sheet job or link scan. Each member set in CastServices replaces the
// default, so outside calls can be swapped one by one; endpoints and text settings that are not
// given keep the values NativeCastServices starts with.
NativeCastServices castServices(const CastServices& services, NativeImageCalls::Progress progress,
                                std::stop_token stop) {
  NativeCastServices made;
  made.credentials = services.credentials ? NativePG13::Credentials(services.credentials)
                                          : NativePG13::Credentials([](const std::string& account) {
                                              return NativeSecrets::read(account);
                                            });
  // A paid request goes out once: a temporary failure is reported, never sent again.
  made.send = services.send ? NativeImageCalls::Send(services.send)
                            : NativeImageCalls::Send([](const platform::HttpRequest& request) {
                                // The request arrives const, so the single-attempt flag is set on
                                // a copy.
                                platform::HttpRequest once = request;
                                once.singleAttempt = true;
                                return NativeHTTP::send(once);
                              });
  made.progress = std::move(progress);
  if (services.images) made.image.request.endpoints = *services.images;
  if (services.text) made.text = *services.text;
  made.wait = services.wait;
  made.stop = std::move(stop);
  return made;
}

std::vector<NativeObjectLinkSuggestion> scanUnder(NativeEngine& engine, const std::string& chapterID,
                                                 const std::string& name, const NativeMeterContext& context,
                                                 const NativeCastServices& services) {
  // The scope is opened inside the pooled call, so the context the user confirmed is in force on
  // the thread that does the scan and lasts until the scan returns.
  TaskContext::Scope scope(context);
  return scanObjectLinks(engine, chapterID, name, services);
}

NativeSheetPromptPreview previewNow(NativeEngine& engine, const std::string& chapterID, const std::string& kind,
                                    const std::string& name, const bool& pg13, const NativeSheetLayout& layout) {
  return sheetPromptPreview(engine, chapterID, kind, name, "", pg13, layout);
}

std::string exportNow(NativeEngine& engine, const std::string& chapterID, const std::string& kind,
                      const std::string& name, const NativeSheetRequest& request) {
  return sheetPromptExport(engine, chapterID, kind, name, request);
}

// Lets an edit built by a caller go through awaitEngine like the fixed calls, with the engine and
// chapter passed in when it runs.
void runEdit(NativeEngine& engine, const std::string& chapterID, const CastController::Edit& edit) {
  edit(engine, chapterID);
}

std::string createNow(NativeEngine& engine, const std::string& chapterID, const NativeCharacterDraft& draft,
                      const std::optional<std::string>& basedOn, const NativeCharacterLikeness& likeness) {
  return vb::createCharacter(engine, chapterID, draft, basedOn, likeness);
}

}  // namespace

CastController::CastController(StudioModel& studio, FilePanels panels)
    : studio_(studio), panels_(std::move(panels)), runner_(std::make_unique<PaidJobRunner>(studio, PaidJobKinds::castWork)) {
  // Sheet progress concerns both this controller's own listeners and those of the whole model, so
  // each runner change is passed on to both.
  connect(runner_.get(), &PaidJobRunner::changed, this, [this] {
    emit castJobChanged();
    emit studio_.changed();
  });
}

// The runner stops a sheet job still running and waits for its thread.
CastController::~CastController() = default;

std::optional<std::string> CastController::castJob() const {
  const auto status = runner_->status();
  if (!status) return std::nullopt;
  return status->text;
}

std::optional<PaidJobOutcome> CastController::castResult() const { return runner_->result(); }

std::int64_t CastController::castRevision() const { return runner_->revision(); }

void CastController::raiseCastRevision() { runner_->raiseRevision(); }

// Changes the count of deletions under way and announces it at once. Changing deletions_ directly
// would leave listeners with an old busy state.
void CastController::setDeletions(int deletions) {
  deletions_ = deletions;
  emit castJobChanged();
  emit studio_.changed();
}

// ---- Sheets

void CastController::generateCharacterSheets(const NativeSheetRequest& request, std::optional<std::int64_t> count) {
  startSheets(request, count, true);
}

void CastController::renderObjectSheets(const NativeSheetRequest& request, std::optional<std::int64_t> count) {
  startSheets(request, count, false);
}

// Shared by both kinds of sheet. It only describes the job and hands it over, so it returns before
// anything is rendered. The lambdas hold copies of the request and the services, because they run
// after this call has ended.
void CastController::startSheets(const NativeSheetRequest& request, std::optional<std::int64_t> count,
                                 bool characters) {
  PaidJobRunner::Job job;
  job.title = {characters ? "Preparing character sheets\u2026" : "Preparing object sheets\u2026", std::nullopt};
  // Each name becomes an anchor key such as "object:Lamp", the same form the link scan uses to
  // place its cost question.
  for (const auto& name : request.names) job.anchors.push_back((characters ? "character:" : "object:") + name);
  // The number of images to price: the given count, or one per name, and never less than 1. Three
  // names without a count give 3; a count of 0 gives 1. It feeds only the estimate, while the work
  // follows the request.
  const long long images = std::max<long long>(1, count.value_or(static_cast<std::int64_t>(request.names.size())));
  job.estimate = [title = std::string(characters ? "Character sheets" : "Object sheets"), images, model = request.model,
                  quality = request.quality](NativeEngine& engine, const std::string& chapterID) {
    return estimateImages(engine, chapterID, title, images, model, quality);
  };
  job.work = [request, characters, services = services](NativeEngine& engine, const std::string& chapterID,
                                                        const PaidJobProgress& progress, std::stop_token stop) {
    const NativeCastServices made = castServices(services, progress.text(), stop);
    // The vb:: prefix is needed: inside a member function the bare names would find this class's
    // own methods, which start jobs instead of doing the work.
    return characters ? vb::generateCharacterSheets(engine, chapterID, request, made)
                      : vb::renderObjectSheets(engine, chapterID, request, made);
  };
  QPointer<CastController> self(this);
  job.afterRun = [self](PaidJobEnd end) -> QCoro::Task<> {
    // The user may have moved to another chapter during the run. The revisions concern the chapter
    // on screen, so they are raised only if it is still the one the job worked on.
    if (!self || self->studio_.selectedChapterID() != end.chapterID) co_return;
    self->studio_.raiseCastRevision();
    self->studio_.raiseStoryboardRevision();
  };
  runner_->start(std::move(job));
}

void CastController::stop() {
  // Without a running job there is nothing to stop, and the stopping text would stay up with no
  // job to end it.
  if (!runner_->running()) return;
  runner_->stop();
  // Stopping is a request that the work sees through its stop token, so the status says so while
  // the job winds down.
  runner_->setStatus({}, {stoppingText, std::nullopt});
}

// ---- Link scan and sheet prompts

QCoro::Task<std::optional<std::vector<NativeObjectLinkSuggestion>>> CastController::scanObjectLinks(
    std::string name, std::function<void(const std::string&)> progress) {
  // The scan goes through estimate, question and paid call, in that order. A failed estimate is
  // shown through setError and returns none, as does a declined question; a failed scan is thrown
  // to the caller.
  auto [engine, chapterID] = studio_.connectedEngine();
  QPointer<CastController> self(this);
  auto estimating = co_await awaitEngine(this, studio_.pools().shortCalls, engine, &estimateObjectLinkScan, chapterID, name);
  if (estimating.dropped) throwDropped();
  if (!estimating.ok()) {
    studio_.setError(estimating.failure ? estimating.failure->message : std::string("The engine operation failed."));
    co_return std::nullopt;
  }
  const QRect anchor = CostAnchors::anchor({"object:" + name});
  // The estimate is moved into the question, so estimating.value must not be read after this line.
  auto confirming = studio_.costs.confirm(std::move(*estimating.value), true, anchor);
  const std::optional<NativeMeterContext> context = co_await confirming;
  if (!self) throwDropped();
  // No context means the cost was not accepted, so the scan is never sent.
  if (!context) co_return std::nullopt;

  // The caller hears the scan's progress on the main thread, while this controller lives.
  NativeImageCalls::Progress told;
  if (progress) {
    told = [self, progress](const std::string& text) {
      QMetaObject::invokeMethod(
          self.data(), [self, progress, text] { if (self) progress(text); }, Qt::QueuedConnection);
    };
  }
  // The empty stop token can never ask for a stop, so stop() has no effect on a scan; it reaches
  // only the runner's sheet jobs.
  const NativeCastServices made = castServices(services, told, {});
  // The estimate ran on the short-call pool; the scan itself goes to the pool for long jobs so
  // that it does not hold up quick engine calls.
  auto scanned = co_await awaitEngine(this, studio_.pools().longJobs, engine, &scanUnder, chapterID, name, *context, made);
  if (scanned.dropped) throwDropped();
  if (!scanned.ok()) throwFailure(scanned.failure);
  const auto& suggestions = *scanned.value;
  // The summary counts every take looked at and those marked as showing the object: 12 suggestions
  // with 3 that appear give "Scanned 12 takes for Lamp: 3 show it."
  const auto shown = std::count_if(suggestions.begin(), suggestions.end(), [](const auto& s) { return s.appears; });
  studio_.record("Scanned " + std::to_string(suggestions.size()) + " takes for " + name + ": " + std::to_string(shown) +
                 " show it.");
  // Moves the list that suggestions refers to, so the counting and the summary have to come first.
  co_return std::move(*scanned.value);
}

QCoro::Task<NativeSheetPromptPreview> CastController::sheetPromptPreview(std::string kind, std::string name) {
  auto [engine, chapterID] = studio_.connectedEngine();
  // The form's settings are read before the wait, so a change made while the preview is being
  // built does not affect it.
  const bool pg13 = savedPG13();
  const NativeSheetLayout layout = savedLayout();
  auto preview = co_await awaitEngine(this, studio_.pools().shortCalls, engine, &previewNow, chapterID, kind, name, pg13,
                                      layout);
  if (preview.dropped) throwDropped();
  if (!preview.ok()) throwFailure(preview.failure);
  co_return std::move(*preview.value);
}

std::string CastController::promptFileName(const std::string& kind, const std::string& name) {
  std::string safe = name;
  // Slashes, backslashes and colons would act as path separators or be refused in a file name, so
  // each becomes a dash: "Anna/Ben" of kind "character" gives "Anna-Ben character prompt.txt".
  std::replace_if(safe.begin(), safe.end(), [](char c) { return c == '/' || c == ':' || c == '\\'; }, '-');
  return safe + " " + kind + " prompt.txt";
}

QCoro::Task<> CastController::exportSheetPrompt(std::string kind, std::string name) {
  std::shared_ptr<NativeEngine> engine;
  std::string chapterID;
  // Unlike the preview, the export reports its failures through setError instead of throwing, and
  // that includes having no connected engine.
  try {
    std::tie(engine, chapterID) = studio_.connectedEngine();
  } catch (const NativeFailure& failure) {
    studio_.setError(failure.message);
    co_return;
  }
  NativeSheetRequest request;
  request.names = {name};
  // Each saved value replaces the request's own default only when there is one.
  if (auto value = savedText("native.sheet.model")) request.model = *value;
  if (auto value = savedText("native.sheet.quality")) request.quality = *value;
  if (auto value = savedText("native.sheet.fallbackModel")) request.fallbackModel = *value;
  if (auto value = savedText("native.sheet.fallbackQuality")) request.fallbackQuality = *value;
  // A fallback equal to the main model would only repeat it, so it is cleared. The comparison has
  // to follow both reads, since either value may come from the settings.
  if (request.fallbackModel == request.model) request.fallbackModel.clear();
  request.pg13 = savedPG13();
  request.textModel = savedText(NativeScriptModel::pg13Key).value_or(NativeScriptModel::defaultPG13);
  request.layout = savedLayout();

  QPointer<CastController> self(this);
  auto exported = co_await awaitEngine(this, studio_.pools().shortCalls, engine, &exportNow, chapterID, kind, name, request);
  // The controller is gone, so there is nowhere to show an error and the export ends silently.
  if (exported.dropped) co_return;
  if (!exported.ok()) {
    studio_.setError(exported.failure ? exported.failure->message : std::string("The engine operation failed."));
    co_return;
  }
  const std::string text = std::move(*exported.value);

  FilePanel panel;
  panel.kind = FilePanel::Kind::save;
  panel.title = "Export Render Prompt";
  panel.suggestedName = promptFileName(kind, name);
  panel.controlID = exportControl;
  panel.extensions = {"txt"};
  auto asking = panels_.ask(panel);
  const std::optional<std::filesystem::path> file = co_await asking;
  // No file means the panel was closed without a choice; that is not an error, and nothing is
  // written or recorded.
  if (!self || !file) co_return;
  try {
    platform::writeFileAtomically(*file, text);
  } catch (const std::exception& error) {
    studio_.setError(std::string(error.what()));
    co_return;
  }
  // Recorded only after the write has succeeded, and with the file's name rather than its full
  // path.
  studio_.record("Exported the render prompt for " + name + " to " + file->filename().string() + ".");
}

// ---- Cast edits

QCoro::Task<> CastController::reloadTakes() {
  QPointer<CastController> self(this);
  auto reload = studio_.takeWindow().reloadWindowAndScenes();
  co_await reload;
}

// The common path of cast edits: run the edit on the pool, raise both revisions, then reload the
// takes. A failed edit throws before any of this, so views are not told of a change that did not
// happen. The caller resumes once the reload has ended.
QCoro::Task<> CastController::castEdit(Edit edit) {
  auto [engine, chapterID] = studio_.connectedEngine();
  QPointer<CastController> self(this);
  auto edited = co_await awaitEngine(this, studio_.pools().shortCalls, engine, &runEdit, chapterID, edit);
  if (edited.dropped) throwDropped();
  if (!edited.ok()) throwFailure(edited.failure);
  studio_.raiseCastRevision();
  studio_.raiseStoryboardRevision();
  auto reload = reloadTakes();
  co_await reload;
}

QCoro::Task<> CastController::setObjectLinks(std::string name, std::vector<std::string> takeIDs) {
  QPointer<CastController> self(this);
  // The name and ids are copied into the edit because it runs on another thread, while this
  // coroutine still needs its own for the summary.
  Edit edit = [name, takeIDs](NativeEngine& engine, const std::string& chapterID) {
    vb::setObjectLinks(engine, chapterID, name, takeIDs);
  };
  auto editing = castEdit(std::move(edit));
  // A failure in castEdit passes straight through to the caller, so no summary is recorded for
  // links that were not saved.
  co_await editing;
  if (!self) co_return;
  studio_.record("Updated " + name + "'s take links: " + takes(takeIDs.size()) + ".");
}

QCoro::Task<> CastController::createCharacter(NativeCharacterDraft draft, std::optional<std::string> basedOn,
                                              NativeCharacterLikeness likeness, std::optional<NativeSheetRequest> sheet) {
  auto [engine, chapterID] = studio_.connectedEngine();
  QPointer<CastController> self(this);
  auto created =
      co_await awaitEngine(this, studio_.pools().shortCalls, engine, &createNow, chapterID, draft, basedOn, likeness);
  if (created.dropped) throwDropped();
  if (!created.ok()) throwFailure(created.failure);
  // From here on the name is the one the engine returned, not the one in the draft, so the summary
  // and the sheet request match what was stored.
  const std::string name = *created.value;
  studio_.record("Created the character " + name + (basedOn ? ", based on " + *basedOn : std::string()) + ".");
  studio_.raiseCastRevision();
  // The caller's sheet settings are kept, but the names are replaced by the new character alone
  // and the count of 1 prices a single image. This only starts the job: the coroutine ends without
  // waiting for the sheet, whose progress shows through castJob().
  if (sheet) {
    NativeSheetRequest one = *sheet;
    one.names = {name};
    one.overwrite = true;
    generateCharacterSheets(one, 1);
  }
}

QCoro::Task<std::string> CastController::deleteAsset(std::string kind, std::string name, bool rewritePrompts,
                                                     std::function<void(const NativeScriptProgress&)> progress) {
  // Runs the deletion on the long-job pool, since rewriting prompts can call a text model.
  // Credentials and sending come from the session's environment when it sets them, otherwise from
  // the stored secrets and the default sender.
  auto [engine, chapterID] = studio_.connectedEngine();
  QPointer<CastController> self(this);
  const auto& environment = studio_.session().environment();
  NativeScriptModels::Credentials credentials = environment.scriptCredentials;
  if (!credentials) credentials = [](const std::string& account) { return NativeSecrets::read(account); };
  NativeScriptModels::Send send = environment.scriptSend;
  if (!send) send = NativeScriptModels::makeDefaultSend();
  ScriptProgress told;
  if (progress) {
    told = [self, progress](const NativeScriptProgress& report) {
      QMetaObject::invokeMethod(
          self.data(), [self, progress, report] { if (self) progress(report); }, Qt::QueuedConnection);
    };
  }
  // The prompt rewrite is paid work sent without a question; its meter context names the chapter
  // so that the gate and the ledger know the book.
  NativeMeterContext context;
  context.chapterID = chapterID;
  // Taken here, on the calling thread, and opened again inside the call, because the pool thread
  // does not have this thread's context. Adding to the current context keeps whatever else it
  // already carries.
  const TaskContext carried = TaskContext::current().with(context);

  // Every deletion under way counts, so the model stays busy until the last one ends.
  setDeletions(deletions_ + 1);
  // Shared between the worker and this coroutine, so the worker still has a valid place for its
  // result if the controller goes away first. For the same reason the call captures copies and the
  // engine pointer, never this.
  auto outcome = std::make_shared<CallResult<std::string>>();
  std::function<std::string()> call = [engine, chapterID, kind, name, rewritePrompts, credentials, send, told,
                                       carried]() {
    TaskContext::Scope scope(carried);
    return vb::deleteAsset(*engine, chapterID, kind, name, rewritePrompts, credentials, send, told);
  };
  auto future = QtConcurrent::run(studio_.pools().longJobs, [call = std::move(call), outcome]() mutable {
    *outcome = callCaught(call);
  });
  co_await future;
  // Checked before anything else, because even lowering the deletion count would touch the
  // destroyed controller.
  if (!self) throwDropped();
  if (outcome->failure) {
    // The count goes down before the throw; otherwise the model would stay busy after a failed
    // deletion.
    setDeletions(deletions_ - 1);
    throwFailure(outcome->failure);
  }
  const std::string summary = outcome->value.value_or("");
  studio_.record(summary);
  studio_.raiseCastRevision();
  studio_.raiseStoryboardRevision();
  auto reload = reloadTakes();
  co_await reload;
  // The asset is already deleted at this point, so a controller that closed during the reload
  // still yields the summary instead of an error.
  if (!self) co_return summary;
  // Lowered only after the reload, so the model stays busy until the takes are up to date. With
  // two deletions at once the count goes 1, 2, 1, 0, and only the last step ends the busy state.
  setDeletions(deletions_ - 1);
  co_return summary;
}

}  // namespace vb
