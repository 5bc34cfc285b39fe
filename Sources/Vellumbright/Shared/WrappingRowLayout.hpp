#pragma once
// A row of controls that keeps its order and wraps onto further lines when the width is too
// small for one: nothing is squeezed below its preferred width, clipped or laid over another.
// One flexible space may be placed in the row: on a line that holds it the spare width goes
// there, so what follows it keeps to the trailing edge; lines wholly after it are trailing-
// aligned too. Items are centred vertically on their line.
#include <vector>

#include <QLayout>

namespace vb {

class WrappingRowLayout : public QLayout {
 public:
  explicit WrappingRowLayout(QWidget* parent = nullptr, int spacing = 10, int lineSpacing = 6);
  ~WrappingRowLayout() override;

  // The flexible space, at the current end of the row.
  void addFlexibleSpace();
  // Puts `widget` at `index` among the row's items.
  void insertWidget(int index, QWidget* widget);

  void addItem(QLayoutItem* item) override;
  int count() const override { return static_cast<int>(items_.size()); }
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;
  Qt::Orientations expandingDirections() const override { return Qt::Horizontal; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize minimumSize() const override;
  QSize sizeHint() const override;
  void setGeometry(const QRect& rect) override;

 private:
  int arrange(const QRect& rect, bool apply) const;

  std::vector<QLayoutItem*> items_;
  int spring_ = -1;  // index of the item the flexible space stands before; -1: none
  int lineSpacing_;
};

}  // namespace vb
