#pragma once
// Wrapped plain text cut to a number of lines, the last one ending in an ellipsis when the text
// is longer. When selectable, copying (the keyboard's copy or the context menu) takes the whole
// text, not only what is shown, so a long error message can be copied in full.
#include <QLabel>
#include <QString>

namespace vb {

class LineLimitedLabel : public QLabel {
  Q_OBJECT
 public:
  LineLimitedLabel(int maxLines, QWidget* parent = nullptr);

  void setFullText(const QString& text);
  const QString& fullText() const { return full_; }
  int maxLines() const { return maxLines_; }
  // The text shown is shorter than the full text.
  bool cut() const { return text() != full_; }

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  // The full text laid out at `width`, cut to the line limit.
  QString shown(int width) const;
  void relayout();
  void copyAll() const;

  int maxLines_;
  QString full_;
};

}  // namespace vb
