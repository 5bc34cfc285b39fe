#pragma once
// Follows one chapter ZIP export as the studio runs it: working, finished with the archive's
// figures, or failed with the reason. It never starts, stops or repeats an export; closing it
// ("Hide" while working, "Done" otherwise) only stops showing it, and the outcome still reaches
// the activity list. A finished archive can be shown in the file manager. The main window
// presents it while the studio holds an export state. Main thread only.
#include <string>

#include <QDialog>

#include "Vellumbright/Shared/Reveal.hpp"
#include "VellumbrightCore/Books/NativeChapterSnapshot.hpp"

class QKeyEvent;
class QLabel;
class QPushButton;
class QWidget;

namespace vb {

class StudioModel;

class ChapterExportSheet : public QDialog {
  Q_OBJECT
 public:
  enum class Face { none, working, finished, failed };

  static constexpr const char* revealID = "c_7171c17d647d3ae7";
  static constexpr const char* closeID = "c_ac0698888f59b1c9";

  // `reveal` defaults to the desktop's file manager.
  explicit ChapterExportSheet(StudioModel& studio, QWidget* parent = nullptr, Reveal reveal = {});

  // "12 takes · 30 keyframes · 10 videos · 52 media files · 418 MB".
  static std::string summaryLine(const NativeChapterExportSummary& summary);

  Face face() const { return face_; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void refresh();

  StudioModel& studio_;
  Reveal reveal_;
  Face face_ = Face::none;

  QLabel* chapter_;
  QWidget* working_;
  QWidget* finished_;
  QLabel* summary_;
  QLabel* path_;
  QWidget* failed_;
  QLabel* failure_;
  QPushButton* show_;
  QPushButton* close_;
};

}  // namespace vb
