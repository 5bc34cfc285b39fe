#pragma once
// The "Export Video" window: the selected chapter, or its whole book, joined into one MP4 or cut
// down in Movie Mode, with the book's earlier exports. The window holds the choices of one
// opening and the six choices it keeps between openings; the export itself runs in the studio
// model, so closing the window stops nothing. Three background loads follow the studio: the
// chapter's export choices (again whenever the selection or the engine changes), the history
// (whenever the studio's export counter moves) and, while an export runs, a fresh read of the
// history every second. Main thread only.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoro/QCoroTask>
#include <QStackedWidget>

#include "Platform/Clock.hpp"
#include "Vellumbright/StudioModel/FilePanels.hpp"
#include "VellumbrightCore/Finishing/VideoExportRecords.hpp"

class QLabel;

namespace vb {

class StudioModel;
class TaskControl;
class VideoExportForm;
class WindowRegistry;

class VideoExportView : public QStackedWidget {
  Q_OBJECT
 public:
  // The pages, in the order the window tests them.
  enum class Page { engineStopped, noChapter, form, unavailable, loading };

  static constexpr const char* view = "video_export_view";
  static constexpr const char* folderPanelID = "c_70595d23c66fe5d4";
  static constexpr const char* folderKey = "native.export.folder";
  static constexpr const char* audioSourceKey = "native.export.audioSource";
  static constexpr const char* equalizeKey = "native.export.equalize";
  static constexpr const char* aspectKey = "native.export.aspect";
  static constexpr const char* movieModelKey = "native.export.movieModel";
  static constexpr const char* movieRetentionKey = "native.export.movieRetention";

  // `studio` outlives the view. `now` gives the wall-clock time of default book file names
  // (seconds since 1970); empty: the system clock.
  explicit VideoExportView(StudioModel& studio, platform::NowFunction now = {}, QWidget* parent = nullptr);
  ~VideoExportView() override;

  // Fills the "video-export" window with this view from now on.
  static void install(WindowRegistry& windows);
  // The user's Downloads folder, else the home folder.
  static std::string defaultFolder();
  // "1:05.500", "1:02:05.250"; "—" for a value that is not finite or is too large for whole seconds.
  static std::string time(double seconds);

  StudioModel& studio() const { return studio_; }
  Page page() const;
  VideoExportForm* form() const { return form_; }

  // ---- The window's state
  const std::optional<NativeVideoExportOptions>& options() const { return options_; }
  const std::vector<NativeExportChapter>& order() const { return order_; }
  const std::vector<NativeVideoExportRecord>& history() const { return history_; }
  const std::optional<std::string>& error() const { return error_; }
  const std::optional<std::string>& notice() const { return notice_; }
  bool starting() const { return starting_; }
  const std::string& mode() const { return mode_; }
  const std::string& scope() const { return scope_; }
  std::int64_t start() const { return start_; }
  std::int64_t end() const { return end_; }
  const std::string& filename() const { return filename_; }
  const std::string& movieNotes() const { return movieNotes_; }
  // The stored choices, as their keys hold them (or their defaults).
  const std::string& folder() const { return folder_; }
  const std::string& audioSource() const { return audioSource_; }
  bool equalize() const { return equalize_; }
  const std::string& aspect() const { return aspect_; }
  const std::string& movieModel() const { return movieModel_; }
  std::int64_t movieRetention() const { return movieRetention_; }

  // The selected chapter among the loaded ones; none before a load or without a selection.
  std::optional<NativeExportChapter> chapter() const;
  // The studio runs an export, or the history shows one running.
  bool running() const;
  // A chapter export's take range lies within the chapter and runs forwards.
  bool rangeValid() const;
  // The start button may be pressed.
  bool canStart() const;
  // Some record of the history has ended, so clearing would hide something.
  bool canClear() const;

  // ---- What the controls write. A change of mode or scope puts the default file name back.
  void setMode(const std::string& mode);
  void setScope(const std::string& scope);
  void setRange(std::int64_t start, std::int64_t end);
  void setFilename(const std::string& filename);
  void setOrder(std::vector<NativeExportChapter> order);
  void setMovieNotes(const std::string& notes);
  // These also write their keys.
  void setFolder(const std::string& folder);
  void setAudioSource(const std::string& source);
  void setEqualize(bool on);
  void setAspect(const std::string& aspect);
  void setMovieModel(const std::string& model);
  void setMovieRetention(std::int64_t percent);
  // Replaces the history with records just read, newest first.
  void setHistory(std::vector<NativeVideoExportRecord> records);

  // ---- Actions
  // Reads the selected chapter's export choices; then the book's history.
  QCoro::Task<> load();
  QCoro::Task<> reloadHistory();
  // Hands the request the window describes to the studio; runs to its end even if the window closes.
  void startExport();
  // Hides the book's finished exports; the notice says how many.
  void clearHistory();
  // Asks for the output folder.
  QCoro::Task<> chooseFolder();
  // The default file name for the current chapter, scope and mode.
  void resetFilename();
  // Cancels the studio's export.
  void stopExport();
  // The request `startExport` hands over.
  NativeVideoExportRequest request() const;

 signals:
  void changed();

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void observe();
  void followRunning();
  void sync();
  void setError(std::optional<std::string> error);
  QCoro::Task<> runStart(NativeVideoExportRequest request);
  QCoro::Task<> runClear(std::string title);
  QCoro::Task<> refreshLoop(std::shared_ptr<TaskControl> control);
  QWidget* placeholder(const char* name, const QString& title, const char* symbol, const QString& description,
                       QLabel** descriptionLabel = nullptr);

  StudioModel& studio_;
  platform::NowFunction now_;
  FilePanels panels_;

  std::optional<NativeVideoExportOptions> options_;
  std::vector<NativeExportChapter> order_;
  std::vector<NativeVideoExportRecord> history_;
  std::optional<std::string> error_;
  std::optional<std::string> notice_;
  bool starting_ = false;
  std::string mode_ = "standard";
  std::string scope_ = "chapter";
  std::int64_t start_ = 1;
  std::int64_t end_ = 1;
  std::string filename_;
  std::string movieNotes_;
  std::string folder_;
  std::string audioSource_ = "video";
  bool equalize_ = true;
  std::string aspect_ = "16:9";
  std::string movieModel_;
  std::int64_t movieRetention_ = 50;

  // The keys of the three background loads as last seen. Every load and history read carries
  // the load generation it was started under and is dropped when a newer load began.
  std::optional<std::string> loadKey_;
  std::uint64_t loadGeneration_ = 0;
  std::optional<std::int64_t> seenRevision_;
  bool runningKey_ = false;
  std::shared_ptr<TaskControl> refresh_;

  QLabel* unavailableLine_ = nullptr;
  VideoExportForm* form_ = nullptr;
};

}  // namespace vb
