#pragma once
// The Movie Mode rows of the export form: the model that plans the cut, the target length as a
// share of the source, and free editing directions. The model and the length are kept between
// openings by the window; the directions last one opening. Each time the rows come on screen,
// a stored model that has been retired is replaced by its successor.
#include <QWidget>

class QComboBox;
class QLabel;
class QPlainTextEdit;
class QSlider;

namespace vb {

class VideoExportView;

class MovieModeSettings : public QWidget {
  Q_OBJECT
 public:
  static constexpr const char* modelID = "c_48315e979214cb0c";
  static constexpr const char* retentionID = "c_21be40f11a2e1843";
  static constexpr const char* notesID = "c_e00e77c5c006effc";
  static constexpr const char* chapterModelLabel = "Chapter script model";

  // `window` owns the rows and outlives them.
  explicit MovieModeSettings(VideoExportView& window, QWidget* parent = nullptr);

  void sync();
  // The rows came on screen: the stored model goes through its successor table.
  void appear();

 private:
  VideoExportView& window_;
  QComboBox* model_;
  QSlider* retention_;
  QLabel* retentionText_;
  QPlainTextEdit* notes_;
};

}  // namespace vb
