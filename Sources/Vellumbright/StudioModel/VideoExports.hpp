#pragma once
// Chapter and book videos going out: the export history of a book, one export run at a time on
// a thread of its own, and the selected take's video saved where the user chooses. Main thread
// only. Asynchronous actions that throw pass on a NativeFailure with a finished sentence.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QObject>
#include <QCoro/QCoroTask>

#include "Vellumbright/StudioModel/FilePanels.hpp"
#include "VellumbrightCore/Finishing/VideoExportRecords.hpp"
#include "VellumbrightCore/Services/NativeScriptRequest.hpp"

class QThreadPool;

namespace vb {

class NativeEngine;
class StudioModel;
struct StudioEnvironment;

class VideoExports : public QObject {
  Q_OBJECT
 public:
  // `studio` owns this controller and outlives it.
  VideoExports(StudioModel& studio, const StudioEnvironment& environment, FilePanels panels = FilePanels());
  // Stops the export under way and waits for its thread.
  ~VideoExports() override;

  // Raised whenever the export list changed: a start, an end, a cleared history.
  std::int64_t exportRevision() const { return exportRevision_; }
  // An export runs (the model's `exportTask`).
  bool running() const { return task_ != nullptr; }
  // Cancels the export under way: it stops between its steps, and its line says "stopped".
  void stopExport();

  // The book's exports, newest first. "Start the engine first." without a connected engine.
  QCoro::Task<std::vector<NativeVideoExportRecord>> videoExports(std::string title);
  // Returns once the export is recorded and running; the engine's refusal is thrown as it is.
  QCoro::Task<> startVideoExport(NativeVideoExportRequest request);
  // Hides the book's finished exports and returns how many.
  QCoro::Task<std::int64_t> clearVideoExportHistory(std::string title);
  // Asks where to save the selected take's video, then copies it there off the main thread; a
  // failure goes to `error` and leaves the destination as it was.
  QCoro::Task<> downloadVideo();

 signals:
  void exportRevisionChanged();

 private:
  struct Task;

  std::shared_ptr<NativeEngine> connectedEngineOrThrow() const;
  void raiseRevision();
  QCoro::Task<> runExport(std::shared_ptr<NativeEngine> engine, std::string id, std::string filename,
                          std::shared_ptr<Task> task);

  StudioModel& studio_;
  FilePanels panels_;
  NativeScriptModels::Credentials credentials_;
  NativeScriptModels::Send send_;
  // The export run's own thread, so it never holds up the short calls.
  QThreadPool* exportThread_;
  std::shared_ptr<Task> task_;
  std::int64_t exportRevision_ = 0;
};

}  // namespace vb
