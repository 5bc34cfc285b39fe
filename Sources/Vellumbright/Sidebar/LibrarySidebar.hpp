#pragma once
// The library sidebar: books, each followed by its chapters, with the Add menu and the session
// cost button in a bar at the bottom. It keeps no state: everything is read from the model.
#include <optional>
#include <string>
#include <vector>

#include <QWidget>

#include "VellumbrightCore/Library/LibraryRecords.hpp"

class QTreeWidget;
class QTreeWidgetItem;
class QToolButton;
class QPushButton;
class QMenu;

namespace vb {

class StudioModel;

class LibrarySidebar : public QWidget {
  Q_OBJECT
 public:
  explicit LibrarySidebar(StudioModel& studio, QWidget* parent = nullptr);

  // The list's selection value: "book:" + a book id, a chapter id, or none.
  std::optional<std::string> selectionValue() const;
  void writeSelectionValue(const std::optional<std::string>& value);

  QTreeWidget* list() const { return list_; }
  void reload();

 private:
  void rebuildRows();
  void showSelection();
  void contextMenu(const QPoint& position);

  StudioModel& studio_;
  QTreeWidget* list_;
  QToolButton* addButton_;
  QToolButton* costButton_;
  QPushButton* notice_;
  std::vector<Book> shownBooks_;
  std::vector<Chapter> shownChapters_;
  bool rowsBuilt_ = false;
  bool updating_ = false;
};

}  // namespace vb
