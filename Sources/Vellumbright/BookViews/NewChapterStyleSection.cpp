/*
 * Builds the part of the new-chapter sheet where style images are listed, named, described and
 * removed, with two buttons for adding more. Data runs in a loop: a widget passes the user's edit
 * to the form, the form's changed signal triggers a refresh, and the refresh brings the rows back
 * in line with the draft. Rows are matched to draft entries by id, so a row and its text fields
 * survive as long as the entry does. User actions are also reported to analytics under the
 * control's object name.
 */
#include "Vellumbright/BookViews/NewChapterStyleSection.hpp"

#include <algorithm>

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/BookViews/FormParts.hpp"
#include "Vellumbright/BookViews/NewChapterForm.hpp"
#include "Vellumbright/MainWindow/Symbols.hpp"
#include "Vellumbright/TakeCard/TakeThumbnail.hpp"

namespace vb {
namespace {

constexpr const char* view = "new_chapter_sheet";

QString q(const std::string& text) { return QString::fromStdString(text); }

// A filled disc with a minus cut out, in the secondary colour.
QIcon removeIcon(const QColor& colour) {
  // With a pixel ratio of 2, the 32 by 32 pixels form a 16 by 16 drawing area, so the 13-wide disc
  // at 1.5 is centred on (8, 8).
  QPixmap pixmap(32, 32);
  pixmap.setDevicePixelRatio(2);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(colour);
  painter.drawEllipse(QRectF(1.5, 1.5, 13, 13));
  // Clear mode erases whatever the stroke covers, so the pen's black never shows and the row's
  // background is seen through the bar.
  painter.setCompositionMode(QPainter::CompositionMode_Clear);
  painter.setPen(QPen(Qt::black, 1.8, Qt::SolidLine, Qt::RoundCap));
  painter.drawLine(QPointF(5, 8), QPointF(11, 8));
  // Painting has to finish before the pixmap is handed to the icon.
  painter.end();
  return QIcon(pixmap);
}

}  // namespace

// One entry's row. It holds only the entry's id: every edit goes to the form by that id.
class NewChapterStyleSection::Row : public QWidget {
 public:
  // Copies the id and fills the widgets from the entry, keeping no reference to the entry itself.
  // The thumbnail is set up only here; showEntry updates just the two text fields, so an entry's
  // image is taken as fixed for its id.
  Row(NewChapterForm& form, const NativeStyleReferenceDraft& entry, TakeThumbnailDecoder* decoder)
      : form_(form), id_(entry.id) {
    setObjectName("styleRow");
    setProperty("styleID", q(entry.id));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 2, 0, 2);
    row->setSpacing(10);
    auto* frame = new QWidget;
    frame->setObjectName("styleThumbnailFrame");
    frame->setFixedSize(96, 64);
    auto* frameLayout = new QHBoxLayout(frame);
    frameLayout->setContentsMargins(0, 0, 0, 0);
    thumbnail_ = new TakeThumbnail(entry.file, 64, nullptr, decoder);
    thumbnail_->setObjectName("styleThumbnail");
    frameLayout->addWidget(thumbnail_);
    row->addWidget(frame);

    auto* column = new QVBoxLayout;
    column->setSpacing(4);
    auto* top = new QHBoxLayout;
    name_ = new QLineEdit(q(entry.name));
    name_->setObjectName("c_ec02b1f0f88a0ebd");
    name_->setPlaceholderText("Style reference name");
    name_->setAccessibleName("Style reference name");
    auto* badge = new QLabel("STYLE");
    badge->setObjectName("styleBadge");
    QFont small = badge->font();
    small.setPointSizeF(small.pointSizeF() * 0.75);
    small.setWeight(QFont::DemiBold);
    badge->setFont(small);
    badge->setStyleSheet("QLabel#styleBadge { background-color: rgba(128, 128, 128, 40); border-radius: 7px;"
                         " padding: 1px 7px; }");
    badge->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    top->addWidget(name_, 1);
    top->addWidget(badge, 0, Qt::AlignVCenter);
    column->addLayout(top);
    description_ = new QLineEdit(q(entry.description));
    description_->setObjectName("c_62dbc8cca67c539");
    description_->setPlaceholderText("Lighting, palette, texture, mood (optional)");
    description_->setAccessibleName("Lighting, palette, texture, mood (optional)");
    column->addWidget(description_);
    row->addLayout(column, 1);

    auto* remove = new QToolButton;
    remove->setObjectName("c_812286b746ce6182");
    remove->setAutoRaise(true);
    remove->setToolTip("Remove reference");
    remove->setAccessibleName("Remove reference");
    remove->setIcon(removeIcon(palette().color(QPalette::Disabled, QPalette::WindowText)));
    row->addWidget(remove, 0, Qt::AlignVCenter);

    // textEdited fires for the user's typing but not for setText, so text written back during a
    // refresh does not return to the form as a new edit.
    connect(name_, &QLineEdit::textEdited, this, [this](const QString& text) {
      form_.setStyleName(id_, text.toStdString());
      VellumbrightAnalytics::textEdited("edit_style_reference_name", view, "c_ec02b1f0f88a0ebd", "text_field");
    });
    connect(description_, &QLineEdit::textEdited, this, [this](const QString& text) {
      form_.setStyleDescription(id_, text.toStdString());
      VellumbrightAnalytics::textEdited("edit_lighting_palette_texture_m_dc08b345", view, "c_62dbc8cca67c539",
                                        "text_field");
    });
    // The form's change can lead to a refresh that drops this very row while its click is still
    // being handled. The row is deleted later, not at once, which keeps id_ valid throughout.
    connect(remove, &QToolButton::clicked, this, [this] {
      VellumbrightAnalytics::record("remove_style_reference", view, "c_812286b746ce6182", "button");
      form_.removeStyleReference(id_);
    });
  }

  void showEntry(const NativeStyleReferenceDraft& entry) {
    formParts::setText(name_, q(entry.name));
    formParts::setText(description_, q(entry.description));
  }

 private:
  // The form must outlive the row, whose handlers use it directly.
  NewChapterForm& form_;
  std::string id_;
  TakeThumbnail* thumbnail_;
  QLineEdit* name_;
  QLineEdit* description_;
};

NewChapterStyleSection::NewChapterStyleSection(NewChapterForm& form, QWidget* parent, TakeThumbnailDecoder* decoder)
    : QWidget(parent), form_(form), decoder_(decoder) {
  setObjectName("styleSection");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  rows_ = new QVBoxLayout;
  rows_->setSpacing(6);
  column->addLayout(rows_);

  auto* buttons = new QHBoxLayout;
  add_ = new QPushButton(symbolIcon("plus"), "Add Style Reference\u2026");
  add_->setObjectName("c_b9928a985c243142");
  // Push buttons in a dialog are auto-default unless told otherwise, and Enter in a text field
  // could then press this one.
  add_->setAutoDefault(false);
  fromChapter_ = new QPushButton(symbolIcon("books.vertical"), "Add from Another Chapter\u2026");
  fromChapter_->setObjectName("c_228933b07efe4b81");
  fromChapter_->setAutoDefault(false);
  buttons->addWidget(add_);
  buttons->addWidget(fromChapter_);
  buttons->addStretch(1);
  column->addLayout(buttons);

  footer_ = formParts::caption(
      "Add an image to guide the whole chapter\u2019s visual style: lighting, color palette, textures and atmosphere. "
      "OpenAI script models can inspect these images; Ollama uses their text descriptions. Optional \u00b7 PNG, JPEG "
      "or WebP, up to 10 MB each, 16 at most.",
      "styleFooter");

  connect(add_, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("open_add_style_reference_dialog", view, "c_b9928a985c243142", "button");
    form_.chooseStyle();
  });
  connect(fromChapter_, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("open_add_style_reference_dialog", view, "c_228933b07efe4b81", "button");
    // Set before the signal, so a directly connected slot already finds the form in the choosing
    // state.
    form_.setChoosingChapterStyle(true);
    emit anotherChapterRequested();
  });
  connect(&form_, &NewChapterForm::changed, this, &NewChapterStyleSection::refresh);
  // Shows entries the draft already holds, for which no changed signal will arrive. It must follow
  // the creation of both buttons, which refresh enables or disables.
  refresh();
}

void NewChapterStyleSection::setPickerAvailable(bool available) {
  pickerAvailable_ = available;
  refresh();
}

// Reconciles the rows with the draft. If rows A, B, C are shown and the draft holds C, A, D, then
// B is dropped, D is created, and the layout is refilled as C, A, D with the existing widgets for
// C and A.
void NewChapterStyleSection::refresh() {
  const auto& entries = form_.draft().styleReferences;
  std::vector<std::string> order;
  order.reserve(entries.size());
  for (const auto& entry : entries) order.push_back(entry.id);

  // Typing in a name or description leaves the ids equal, so the layout is untouched and only the
  // text is brought up to date below.
  if (order != order_) {
    // Rows of entries that are gone leave now; their widgets go once the event that removed them
    // (perhaps their own button's click) is over.
    for (auto it = shown_.begin(); it != shown_.end();) {
      if (std::find(order.begin(), order.end(), it->first) == order.end()) {
        rows_->removeWidget(it->second);
        // Leaving the layout does not hide a widget; without this it would stay drawn at its old
        // place until deleted.
        it->second->hide();
        it->second->deleteLater();
        it = shown_.erase(it);
      } else {
        ++it;
      }
    }
    // New rows start without a parent; adding them to the layout below makes them children of this
    // section, which then owns them.
    for (const auto& entry : entries) {
      if (!shown_.count(entry.id)) shown_[entry.id] = new Row(form_, entry, decoder_);
    }
    // addWidget appends, so each row is taken out first and then added in draft order. For a row
    // just created, the removal does nothing.
    for (const auto& id : order) rows_->removeWidget(shown_[id]);
    for (const auto& id : order) rows_->addWidget(shown_[id]);
    order_ = std::move(order);
  }
  // Relies on the step above having made a row for each id. Ids must be distinct, since two
  // entries with the same id would share one row.
  for (const auto& entry : entries) shown_[entry.id]->showEntry(entry);

  const bool room = entries.size() < NewChapterForm::maxStyleImages;
  const bool others = !form_.bookStyles().empty();
  add_->setEnabled(room);
  // Needs space for another image, styles elsewhere in the book and a picker to show them. The
  // tooltip depends on the second condition alone.
  fromChapter_->setEnabled(room && others && pickerAvailable_);
  fromChapter_->setToolTip(others ? reuseHelp : noStylesHelp);
}

}  // namespace vb
