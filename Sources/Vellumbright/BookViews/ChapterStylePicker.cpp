#include "Vellumbright/BookViews/ChapterStylePicker.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>

#include <QAbstractListModel>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/BookViews/BookViewControls.hpp"
#include "Vellumbright/BookViews/SheetLabels.hpp"
#include "Vellumbright/Shared/ProminentButtonStyle.hpp"
#include "Vellumbright/TakeCard/TakeThumbnail.hpp"
#include "Vellumbright/TakeCard/TakeThumbnailDecoder.hpp"

namespace vb {
namespace {

namespace ids = chapterStylePickerControls;

enum TileRole { chosenRole = Qt::UserRole + 1, statusRole, descriptionRole };

QFont scaled(QFont font, double scale, QFont::Weight weight = QFont::Normal) {
  font.setPointSizeF(font.pointSizeF() * scale);
  font.setWeight(weight);
  return font;
}

QColor accent() { return QApplication::palette().color(QPalette::Highlight); }

}  // namespace

// The offered images of the chapter shown. A tile's thumbnail is asked for the first time the
// view reads its picture, which it does only for tiles it draws.
class StyleTileModel : public QAbstractListModel {
 public:
  StyleTileModel(TakeThumbnailDecoder& decoder, const std::set<std::filesystem::path>& chosen, QObject* parent)
      : QAbstractListModel(parent), decoder_(decoder), chosen_(chosen) {}

  void show(std::vector<NativeStyleReferenceDraft> tiles) {
    beginResetModel();
    for (auto& thumb : thumbs_)
      if (thumb.request) thumb.request->cancelled = true;
    ++generation_;
    tiles_ = std::move(tiles);
    thumbs_.assign(tiles_.size(), Thumb{});
    endResetModel();
  }
  void chosenChanged() {
    if (!tiles_.empty()) emit dataChanged(index(0), index(static_cast<int>(tiles_.size()) - 1), {chosenRole});
  }
  const NativeStyleReferenceDraft* tile(int row) const {
    return row >= 0 && row < static_cast<int>(tiles_.size()) ? &tiles_[static_cast<std::size_t>(row)] : nullptr;
  }
  // Thumbnails asked for so far.
  int requested() const { return requested_; }

  int rowCount(const QModelIndex& parent = {}) const override {
    return parent.isValid() ? 0 : static_cast<int>(tiles_.size());
  }

  QVariant data(const QModelIndex& index, int role) const override {
    const auto* draft = tile(index.row());
    if (!draft) return {};
    auto& thumb = thumbs_[static_cast<std::size_t>(index.row())];
    switch (role) {
      case Qt::DisplayRole: return QString::fromStdString(draft->name);
      case Qt::ToolTipRole:
      case descriptionRole: return QString::fromStdString(draft->description);
      case chosenRole: return chosen_.count(draft->file) > 0;
      case Qt::DecorationRole:
        ask(index.row());
        return thumb.image ? QVariant::fromValue(*thumb.image) : QVariant();
      case statusRole:
        if (thumb.image) return QString();
        return thumb.done ? QString("Image unavailable") : QString("Loading keyframe\u2026");
      default: return {};
    }
  }

 private:
  struct Thumb {
    std::optional<QImage> image;
    bool done = false;
    std::shared_ptr<TakeThumbnailDecoder::Request> request;
  };

  void ask(int row) const {
    auto& thumb = thumbs_[static_cast<std::size_t>(row)];
    if (thumb.request) return;
    ++requested_;
    auto* self = const_cast<StyleTileModel*>(this);
    const std::uint64_t generation = generation_;
    thumb.request = decoder_.image(tiles_[static_cast<std::size_t>(row)].file,
                                   TakeThumbnail::maximumPixelSize(ChapterStylePicker::thumbnailHeight), self,
                                   [self, row, generation](std::optional<QImage> image) {
                                     if (generation != self->generation_) return;
                                     auto& arrived = self->thumbs_[static_cast<std::size_t>(row)];
                                     arrived.image = std::move(image);
                                     arrived.done = true;
                                     emit self->dataChanged(self->index(row), self->index(row));
                                   });
  }

  TakeThumbnailDecoder& decoder_;
  const std::set<std::filesystem::path>& chosen_;
  std::vector<NativeStyleReferenceDraft> tiles_;
  mutable std::vector<Thumb> thumbs_;
  mutable int requested_ = 0;
  std::uint64_t generation_ = 0;
};

namespace {

// One tile: the thumbnail 84 points tall with its tick mark, the name on one line and the
// description on at most two, on a rounded backing tinted while chosen.
class StyleTileDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  int width = ChapterStylePicker::minimumColumnWidth;

  static int height() {
    const QFont font = QApplication::font();
    const int name = QFontMetrics(scaled(font, 0.85, QFont::Medium)).height();
    const int description = QFontMetrics(scaled(font, 0.78)).height();
    return 4 + ChapterStylePicker::thumbnailHeight + 4 + name + 4 + 2 * description + 4;
  }

  QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override { return {width, height()}; }

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    const QRect tile = option.rect;
    const bool chosen = index.data(chosenRole).toBool();
    QPainterPath backing;
    backing.addRoundedRect(QRectF(tile), 8, 8);
    if (chosen) {
      QColor tint = accent();
      tint.setAlphaF(0.12);
      painter->fillPath(backing, tint);
    }

    const QRect picture(tile.left() + 4, tile.top() + 4, tile.width() - 8, ChapterStylePicker::thumbnailHeight);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(picture), 6, 6);
    painter->save();
    painter->setClipPath(clip);
    const QVariant decoration = index.data(Qt::DecorationRole);
    if (decoration.canConvert<QImage>() && !decoration.value<QImage>().isNull()) {
      const QImage image = decoration.value<QImage>();
      const QSize fitted = image.size().scaled(picture.size(), Qt::KeepAspectRatioByExpanding);
      const QRect target(QPoint(picture.center().x() - fitted.width() / 2, picture.center().y() - fitted.height() / 2),
                         fitted);
      painter->drawImage(target, image);
    } else {
      painter->fillRect(picture, option.palette.color(QPalette::AlternateBase).darker(105));
      painter->setPen(option.palette.color(QPalette::Disabled, QPalette::WindowText));
      painter->setFont(scaled(option.font, 0.78));
      painter->drawText(picture, Qt::AlignCenter, index.data(statusRole).toString());
    }
    painter->restore();

    // The tick mark, inset 6 points from the picture's top-right corner, with a soft shadow.
    const QRectF mark(picture.right() - 6 - 16, picture.top() + 6, 16, 16);
    painter->setPen(Qt::NoPen);
    painter->setBrush(QColor(0, 0, 0, 84));
    painter->drawEllipse(mark.adjusted(-1, -1, 1, 1));
    if (chosen) {
      painter->setBrush(accent());
      painter->drawEllipse(mark);
      QPen tick(Qt::white, 2);
      painter->setPen(tick);
      QPolygonF check;
      check << mark.topLeft() + QPointF(4, 8.5) << mark.topLeft() + QPointF(7, 11.5) << mark.topLeft() + QPointF(12, 5);
      painter->drawPolyline(check);
    } else {
      painter->setBrush(Qt::NoBrush);
      painter->setPen(QPen(Qt::white, 1.5));
      painter->drawEllipse(mark.adjusted(1, 1, -1, -1));
    }

    const QFont nameFont = scaled(option.font, 0.85, QFont::Medium);
    const int nameHeight = QFontMetrics(nameFont).height();
    const QRect nameRect(tile.left() + 4, picture.bottom() + 1 + 4, tile.width() - 8, nameHeight);
    painter->setFont(nameFont);
    painter->setPen(option.palette.color(QPalette::WindowText));
    painter->drawText(nameRect, Qt::AlignLeft | Qt::AlignVCenter,
                      QFontMetrics(nameFont).elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight,
                                                        nameRect.width()));
    const QString description = index.data(descriptionRole).toString();
    if (!description.isEmpty()) {
      const QFont small = scaled(option.font, 0.78);
      const QFontMetrics metrics(small);
      const QRect lines(tile.left() + 4, nameRect.bottom() + 1 + 4, tile.width() - 8, 2 * metrics.height());
      painter->setFont(small);
      painter->setPen(option.palette.color(QPalette::Disabled, QPalette::WindowText));
      painter->setClipRect(lines);
      painter->drawText(lines, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, description);
    }
    painter->restore();
  }
};

}  // namespace

ChapterStylePicker::ChapterStylePicker(std::vector<NativeChapterStyles> chapters, std::set<std::filesystem::path> already,
                                       int room, Add add, QWidget* parent, TakeThumbnailDecoder* decoder)
    : QDialog(parent), chapters_(std::move(chapters)), already_(std::move(already)), room_(room), add_(std::move(add)) {
  setObjectName("chapterStylePicker");
  setWindowTitle("Style from Another Chapter");
  setFixedSize(620, 520);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  auto* header = new QVBoxLayout;
  header->setContentsMargins(20, 20, 20, 20);
  header->setSpacing(6);
  header->addWidget(sheetLabels::heading("Style from Another Chapter", "stylePickerHeading", 1.3));
  header->addWidget(sheetLabels::note("Reuse an earlier chapter\u2019s look. The chosen images, with their names and "
                                      "descriptions, are copied into the new chapter.",
                                      "stylePickerNote", 0.92));
  outer->addLayout(header);

  auto* body = new QVBoxLayout;
  body->setContentsMargins(20, 0, 20, 12);
  body->setSpacing(10);
  auto* form = new QFormLayout;
  chapterPicker_ = new QComboBox;
  chapterPicker_->setObjectName(ids::chapter);
  for (const auto& entry : chapters_) chapterPicker_->addItem(entryLabel(entry), QString::fromStdString(entry.id));
  form->addRow("Chapter", chapterPicker_);
  body->addLayout(form);

  emptyNote_ = sheetLabels::note("Every style image from this chapter is already added.", "stylePickerEmpty", 1.0);
  body->addWidget(emptyNote_);

  model_ = new StyleTileModel(decoder ? *decoder : TakeThumbnailDecoder::shared(), chosen_, this);
  grid_ = new QListView;
  grid_->setObjectName(ids::tile);
  grid_->setViewMode(QListView::IconMode);
  grid_->setMovement(QListView::Static);
  grid_->setResizeMode(QListView::Adjust);
  grid_->setFlow(QListView::LeftToRight);
  grid_->setWrapping(true);
  grid_->setUniformItemSizes(true);
  grid_->setSelectionMode(QAbstractItemView::NoSelection);
  grid_->setSpacing(0);
  grid_->setFrameShape(QFrame::NoFrame);
  grid_->setItemDelegate(new StyleTileDelegate(grid_));
  grid_->setModel(model_);
  grid_->viewport()->installEventFilter(this);
  body->addWidget(grid_, 1);

  selectRow_ = new QWidget;
  auto* selectLine = new QHBoxLayout(selectRow_);
  selectLine->setContentsMargins(0, 0, 0, 0);
  selectAll_ = new QPushButton("Select All");
  selectAll_->setObjectName(ids::selectAll);
  selectNone_ = new QPushButton("Select None");
  selectNone_->setObjectName(ids::selectNone);
  for (auto* button : {selectAll_, selectNone_}) {
    button->setAutoDefault(false);
    button->setFont(scaled(button->font(), 0.85));
    selectLine->addWidget(button);
  }
  selectLine->addStretch(1);
  body->addWidget(selectRow_);

  warning_ = sheetLabels::text("", "stylePickerWarning", 0.85);
  QPalette orange = warning_->palette();
  orange.setColor(QPalette::WindowText, QColor(255, 149, 0));
  warning_->setPalette(orange);
  body->addWidget(warning_);
  outer->addLayout(body, 1);

  auto* divider = new QFrame;
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Sunken);
  outer->addWidget(divider);

  auto* footer = new QWidget;
  footer->setObjectName("stylePickerFooter");
  footer->setAutoFillBackground(true);
  auto* footerLine = new QHBoxLayout(footer);
  footerLine->setContentsMargins(16, 16, 16, 16);
  footerLine->addStretch(1);
  cancel_ = new QPushButton("Cancel");
  cancel_->setObjectName(ids::cancel);
  cancel_->setAutoDefault(false);
  addButton_ = new QPushButton(addLabel(0));
  addButton_->setObjectName(ids::add);
  makeProminent(addButton_);
  footerLine->addWidget(cancel_);
  footerLine->addWidget(addButton_);
  outer->addWidget(footer);

  connect(chapterPicker_, &QComboBox::currentIndexChanged, this, [this](int at) {
    if (at < 0) return;
    setChapterID(chapterPicker_->itemData(at).toString().toStdString());
    VellumbrightAnalytics::record("change_chapter", ids::view, ids::chapter, "picker");
  });
  connect(grid_, &QListView::clicked, this, [this](const QModelIndex& index) {
    VellumbrightAnalytics::record("select_reference_image", ids::view, ids::tile, "button");
    if (const auto* draft = model_->tile(index.row())) toggle(draft->file);
  });
  connect(selectAll_, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("select_all", ids::view, ids::selectAll, "button");
    selectAll();
  });
  connect(selectNone_, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("select_none", ids::view, ids::selectNone, "button");
    selectNone();
  });
  connect(cancel_, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("cancel", ids::view, ids::cancel, "button");
    reject();
  });
  connect(addButton_, &QPushButton::clicked, this, [this] {
    if (!canAdd()) return;
    VellumbrightAnalytics::record("open_add_style_reference_dialog", ids::view, ids::add, "button");
    addChosen();
  });

  // The sheet opens on the chapter whose name sorts last.
  setChapterID(chapters_.empty() ? std::string() : chapters_.back().id);
  fitGrid();
}

ChapterStylePicker::~ChapterStylePicker() = default;

int ChapterStylePicker::thumbnailsRequested() const { return model_->requested(); }

QString ChapterStylePicker::addLabel(std::size_t count) {
  return QString("Add %1 Image%2").arg(count).arg(count == 1 ? "" : "s");
}

QString ChapterStylePicker::entryLabel(const NativeChapterStyles& chapter) {
  const std::size_t count = chapter.styles.size();
  return QString::fromStdString(chapter.chapter) + QString(" \u00b7 %1 image%2").arg(count).arg(count == 1 ? "" : "s");
}

const NativeChapterStyles* ChapterStylePicker::chapter() const {
  if (chapters_.empty()) return nullptr;
  for (const auto& entry : chapters_)
    if (entry.id == chapterID_) return &entry;
  return &chapters_.back();
}

std::vector<NativeStyleReferenceDraft> ChapterStylePicker::offered() const {
  std::vector<NativeStyleReferenceDraft> images;
  if (const auto* shown = chapter()) {
    for (const auto& style : shown->styles)
      if (!already_.count(style.file)) images.push_back(style);
  }
  return images;
}

void ChapterStylePicker::setChapterID(std::string id) {
  chapterID_ = std::move(id);
  chosen_.clear();
  for (int at = 0; at < chapterPicker_->count(); ++at) {
    if (chapterPicker_->itemData(at).toString().toStdString() == chapterID_ && chapterPicker_->currentIndex() != at) {
      const QSignalBlocker quiet(chapterPicker_);
      chapterPicker_->setCurrentIndex(at);
    }
  }
  model_->show(offered());
  refresh();
}

void ChapterStylePicker::toggle(const std::filesystem::path& file) {
  // Never refused: a choice beyond the room is shown by the warning and the disabled button.
  if (!chosen_.erase(file)) chosen_.insert(file);
  refresh();
}

void ChapterStylePicker::selectAll() {
  chosen_.clear();
  const auto images = offered();
  const std::size_t take = room_ > 0 ? std::min(images.size(), static_cast<std::size_t>(room_)) : 0;
  for (std::size_t at = 0; at < take; ++at) chosen_.insert(images[at].file);
  refresh();
}

void ChapterStylePicker::selectNone() {
  chosen_.clear();
  refresh();
}

bool ChapterStylePicker::canAdd() const {
  return !chosen_.empty() && static_cast<long long>(chosen_.size()) <= room_;
}

void ChapterStylePicker::addChosen() {
  if (added_ || !canAdd()) return;
  std::vector<NativeStyleReferenceDraft> picked;
  for (const auto& image : offered())
    if (chosen_.count(image.file)) picked.push_back(image);
  added_ = true;
  if (add_) add_(std::move(picked));
  accept();
}

void ChapterStylePicker::refresh() {
  const bool empty = offered().empty();
  emptyNote_->setVisible(empty);
  grid_->setVisible(!empty);
  selectRow_->setVisible(!empty);
  model_->chosenChanged();
  const bool over = static_cast<long long>(chosen_.size()) > room_;
  warning_->setVisible(over);
  warning_->setText(QString("A chapter can have %1 style images; choose %2 or fewer.").arg(limit).arg(room_));
  addButton_->setText(addLabel(chosen_.size()));
  addButton_->setEnabled(canAdd());
}

void ChapterStylePicker::fitGrid() {
  // As many columns of at least 150 points as fit, sharing the width; the gap is part of a cell.
  const int width = std::max(grid_->viewport()->width(), minimumColumnWidth + gap);
  const int columns = std::max(1, width / (minimumColumnWidth + gap));
  const int cell = width / columns;
  auto* delegate = static_cast<StyleTileDelegate*>(grid_->itemDelegate());
  if (delegate->width == cell - gap && grid_->gridSize().width() == cell) return;
  delegate->width = cell - gap;
  grid_->setGridSize(QSize(cell, StyleTileDelegate::height() + gap));
}

bool ChapterStylePicker::eventFilter(QObject* watched, QEvent* event) {
  if (watched == grid_->viewport() && event->type() == QEvent::Resize) fitGrid();
  return QDialog::eventFilter(watched, event);
}

void ChapterStylePicker::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    cancel_->click();
    event->accept();
    return;
  }
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && event->modifiers() == Qt::NoModifier) {
    if (canAdd()) addButton_->click();
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

}  // namespace vb
