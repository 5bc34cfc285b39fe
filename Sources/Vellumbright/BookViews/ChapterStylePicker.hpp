#pragma once
// The chapter style picker: one chapter of the book at a time, its style images as a grid of
// tiles to tick, and a main button that hands the ticked ones back to the new-chapter form as
// they came, in the chapter's order. It keeps to the room the form has left, offers no image the
// form already holds, copies no file and calls nothing in the studio. The grid is a list view
// over a model, so only the tiles on screen are drawn, and each asks for its thumbnail only when
// first drawn. Main thread only.
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QDialog>

#include "VellumbrightCore/Books/BookStyles.hpp"
#include "VellumbrightCore/Books/NewChapter.hpp"

class QComboBox;
class QLabel;
class QListView;
class QPushButton;

namespace vb {

class StyleTileModel;
class TakeThumbnailDecoder;

class ChapterStylePicker : public QDialog {
  Q_OBJECT
 public:
  using Add = std::function<void(std::vector<NativeStyleReferenceDraft>)>;

  static constexpr int limit = 16;
  static constexpr int minimumColumnWidth = 150;
  static constexpr int gap = 12;
  static constexpr int thumbnailHeight = 84;

  // `chapters` come sorted by display name; `room` is how many more images the form can take.
  // Thumbnails are decoded through `decoder`, the shared one unless given (tests).
  ChapterStylePicker(std::vector<NativeChapterStyles> chapters, std::set<std::filesystem::path> already, int room,
                     Add add, QWidget* parent = nullptr, TakeThumbnailDecoder* decoder = nullptr);
  ~ChapterStylePicker() override;

  const std::string& chapterID() const { return chapterID_; }
  // Every change, the one made when the sheet opens included, empties the selection.
  void setChapterID(std::string id);
  const std::set<std::filesystem::path>& chosen() const { return chosen_; }
  // The chapter shown: the one of `chapterID`, else the last; none without chapters.
  const NativeChapterStyles* chapter() const;
  // Its images the form does not hold yet, in the chapter's order.
  std::vector<NativeStyleReferenceDraft> offered() const;
  int room() const { return room_; }

  // What a tile, Select All and Select None do.
  void toggle(const std::filesystem::path& file);
  void selectAll();
  void selectNone();
  // The main button's rule: at least one ticked, no more than the room.
  bool canAdd() const;
  static QString addLabel(std::size_t count);
  static QString entryLabel(const NativeChapterStyles& chapter);
  // Thumbnails asked of the decoder so far: only tiles that were drawn ask.
  int thumbnailsRequested() const;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void addChosen();
  void refresh();
  void fitGrid();

  std::vector<NativeChapterStyles> chapters_;
  std::set<std::filesystem::path> already_;
  int room_;
  Add add_;
  bool added_ = false;
  std::string chapterID_;
  std::set<std::filesystem::path> chosen_;

  QComboBox* chapterPicker_;
  QLabel* emptyNote_;
  QListView* grid_;
  StyleTileModel* model_;
  QWidget* selectRow_;
  QPushButton* selectAll_;
  QPushButton* selectNone_;
  QLabel* warning_;
  QPushButton* cancel_;
  QPushButton* addButton_;
};

}  // namespace vb
