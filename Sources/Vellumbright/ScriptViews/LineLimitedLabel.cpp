/*
 * Keeps the full text apart from the text the label displays, and works out the displayed part
 * again whenever the text or the width changes. Wrapping is measured with a text layout, both to
 * cut the text and to report the height a width needs. Copying by key or context menu reads the
 * full text, and only when the label is selectable by mouse.
 */
#include "Vellumbright/ScriptViews/LineLimitedLabel.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QTextLayout>

namespace vb {

// At least one line is needed, since shown looks up the line at maxLines_ - 1.
LineLimitedLabel::LineLimitedLabel(int maxLines, QWidget* parent) : QLabel(parent), maxLines_(std::max(1, maxLines)) {
  setTextFormat(Qt::PlainText);
  setWordWrap(true);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

void LineLimitedLabel::setFullText(const QString& text) {
  if (text == full_) return;
  full_ = text;
  relayout();
  // The displayed text may be unchanged while the full text needs another height, so the layout is
  // told in any case.
  updateGeometry();
}

namespace {

// Where each line of `text` starts and how long it is, wrapped at `width` as the label wraps.
std::vector<std::pair<int, int>> wrappedLines(const QString& text, const QFont& font, int width) {
  std::vector<std::pair<int, int>> lines;
  QTextLayout layout(text, font);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    // A width of zero or less, possible once margins are taken off, is measured as 1.
    line.setLineWidth(std::max(1, width));
    lines.emplace_back(line.textStart(), line.textLength());
  }
  layout.endLayout();
  return lines;
}

}  // namespace

QString LineLimitedLabel::shown(int width) const {
  if (width <= 0 || full_.isEmpty()) return full_;
  const auto lines = wrappedLines(full_, font(), width);
  if (static_cast<int>(lines.size()) <= maxLines_) return full_;
  QStringList kept;
  for (int i = 0; i < maxLines_ - 1; ++i) kept.push_back(full_.mid(lines[i].first, lines[i].second).trimmed());
  // The last line allowed takes the rest of the text, cut at the width.
  const QString rest = full_.mid(lines[maxLines_ - 1].first).simplified();
  kept.push_back(QFontMetrics(font()).elidedText(rest, Qt::ElideRight, width));
  return kept.join('\n');
}

int LineLimitedLabel::heightForWidth(int width) const {
  const QMargins margins = contentsMargins();
  const int inner = width - margins.left() - margins.right();
  // Empty text still takes the height of one line.
  const int count = full_.isEmpty() ? 1 : static_cast<int>(wrappedLines(full_, font(), inner).size());
  return std::clamp(count, 1, maxLines_) * QFontMetrics(font()).lineSpacing() + margins.top() + margins.bottom();
}

QSize LineLimitedLabel::sizeHint() const {
  const QSize hint = QLabel::sizeHint();
  return {hint.width(), heightForWidth(hint.width())};
}

QSize LineLimitedLabel::minimumSizeHint() const {
  return {QFontMetrics(font()).averageCharWidth() * 8, QFontMetrics(font()).lineSpacing()};
}

void LineLimitedLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  relayout();
}

void LineLimitedLabel::relayout() {
  const QString text = shown(contentsRect().width());
  // Setting a label's text updates its geometry, so skipping equal text keeps a resize from
  // causing further layout passes.
  if (text != QLabel::text()) setText(text);
}

void LineLimitedLabel::copyAll() const { QApplication::clipboard()->setText(full_); }

void LineLimitedLabel::keyPressEvent(QKeyEvent* event) {
  if ((textInteractionFlags() & Qt::TextSelectableByMouse) && event->matches(QKeySequence::Copy)) {
    copyAll();
    event->accept();
    return;
  }
  QLabel::keyPressEvent(event);
}

void LineLimitedLabel::contextMenuEvent(QContextMenuEvent* event) {
  if (!(textInteractionFlags() & Qt::TextSelectableByMouse)) {
    QLabel::contextMenuEvent(event);
    return;
  }
  QMenu menu(this);
  menu.setObjectName("copyMenu");
  menu.addAction("Copy", this, [this] { copyAll(); });
  menu.exec(event->globalPos());
}

}  // namespace vb
