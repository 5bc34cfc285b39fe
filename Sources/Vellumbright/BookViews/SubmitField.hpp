#pragma once
// A one-line field whose Return submits once: it emits `returnPressed` and keeps the key, so the
// dialog around it does not press its default button for the same key as well (which would
// record a second event and send a second request).
#include <QLineEdit>

namespace vb {

class SubmitField : public QLineEdit {
  Q_OBJECT
 public:
  explicit SubmitField(QWidget* parent = nullptr);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
};

}  // namespace vb
