#pragma once
// A small indeterminate progress indicator: an arc that turns while the widget is shown.
#include <QWidget>

class QTimer;

namespace vb {

class BusyIndicator : public QWidget {
  Q_OBJECT
 public:
  // `size` is the side of the square it draws in.
  explicit BusyIndicator(int size = 16, QWidget* parent = nullptr);

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  int size_;
  int angle_ = 0;
  QTimer* turn_;
};

}  // namespace vb
