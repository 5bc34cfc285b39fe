/*
 * Builds every widget of the pane once, then shows, hides and rewords them in refresh, which runs
 * at the end of the constructor and after each change of the model. The helpers at the top make
 * the badges, captions and symbol labels that refresh later alters. Data flows one way: a click on
 * the picker writes the slot to the model, and what the pane shows is read back from there. A
 * click on the image opens the focused version's file through the replaceable openFile.
 */
#include "Vellumbright/KeyframeEditor/KeyframeVersionsPane.hpp"

#include <QButtonGroup>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/KeyframeEditor/KeyframeEditorModel.hpp"
#include "Vellumbright/MainWindow/Symbols.hpp"
#include "Vellumbright/Shared/Divider.hpp"
#include "Vellumbright/TakeCard/TakeThumbnail.hpp"

namespace vb {
namespace {

// The same value as in the editor window's source, so events from the pane and from the window
// carry one view name.
constexpr const char* view = "take_keyframe_editor";

// A capsule of an icon and a caption-sized text; the capsule is what shows or hides, the text
// label is returned so its words can change.
QLabel* badge(const char* name, QWidget* parent) {
  auto* capsule = new QFrame(parent);
  capsule->setObjectName(QString(name) + "_capsule");
  // The selector names this one capsule; a bare rule would also give the icon and label inside it
  // the background and the rounded corners.
  capsule->setStyleSheet("#" + capsule->objectName() + " { background: rgba(255,255,255,0.8); border-radius: 9px; }");
  auto* row = new QHBoxLayout(capsule);
  row->setContentsMargins(8, 4, 8, 4);
  row->setSpacing(4);
  auto* icon = new QLabel(capsule);
  // The constructor finds the icon again by this name, so the suffix must match there.
  icon->setObjectName(QString(name) + "_icon");
  // Callers reach the capsule as the label's parentWidget(), so the label must stay a direct child
  // of it.
  auto* label = new QLabel(capsule);
  label->setObjectName(name);
  label->setTextFormat(Qt::PlainText);
  QFont font = label->font();
  font.setPointSizeF(font.pointSizeF() * 0.85);
  font.setBold(true);
  label->setFont(font);
  label->setStyleSheet("color: black;");
  row->addWidget(icon);
  row->addWidget(label);
  return label;
}

// The closing frame's mark, which the shared symbols do not draw: a pole with a chequered flag.
QPixmap checkeredFlag(const QColor& colour, int size) {
  // Twice the pixels at a device ratio of 2: a size of 12 gives a 24 by 24 pixmap that still
  // measures 12 in layouts and in the painter's coordinates.
  QPixmap pixmap(size * 2, size * 2);
  pixmap.setDevicePixelRatio(2);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  // The drawing is laid out on a 12 by 12 grid and scaled by this unit. At size 12 the unit is 1,
  // the pole runs down x = 2 from y = 1 to 11, and the flag covers x from 3 to 11 and y from 1.5
  // to 7.5.
  const qreal unit = size / 12.0;
  painter.setPen(QPen(colour, 1.2 * unit, Qt::SolidLine, Qt::RoundCap));
  painter.drawLine(QPointF(2 * unit, 1 * unit), QPointF(2 * unit, 11 * unit));
  painter.setPen(Qt::NoPen);
  painter.setBrush(colour);
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 4; ++column) {
      // Only cells with an even sum are filled: columns 0 and 2 in rows 0 and 2, columns 1 and 3
      // in row 1. That makes six squares, the rest staying transparent.
      if ((row + column) % 2 != 0) continue;
      painter.drawRect(QRectF((3 + column * 2) * unit, (1.5 + row * 2) * unit, 2 * unit, 2 * unit));
    }
  }
  return pixmap;
}

// Puts the symbol on an icon label and names it, so what is drawn can be told apart.
void setSymbol(QLabel* icon, const char* symbol, const QColor& colour, int size) {
  // Avoids drawing the pixmap again on each refresh. Only the symbol's name is compared, so a
  // label has to keep one colour and size for its lifetime; a call that changes just those has no
  // effect.
  if (icon->property("symbol").toString() == symbol) return;
  icon->setProperty("symbol", QString(symbol));
  icon->setPixmap(qstrcmp(symbol, "flag.checkered") == 0 ? checkeredFlag(colour, size)
                                                         : tintedSymbol(symbol, colour, size));
}

QLabel* symbolLabel(const char* name, QWidget* parent) {
  auto* icon = new QLabel(parent);
  icon->setObjectName(name);
  return icon;
}

QLabel* caption(const QString& text, QWidget* parent, const char* name) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(name);
  // Take text as it is, so that characters which look like markup are shown and not interpreted.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  QFont font = label->font();
  font.setPointSizeF(font.pointSizeF() * 0.85);
  label->setFont(font);
  label->setStyleSheet("color: gray;");
  return label;
}

}  // namespace

// Widgets are added to the column from top to bottom in the order they appear. Several of them
// exclude each other, such as the image and the empty state, and refresh decides which are seen;
// nothing is created or destroyed after construction.
KeyframeVersionsPane::KeyframeVersionsPane(KeyframeEditorModel& model, QWidget* parent)
    : QWidget(parent), model_(model) {
  setObjectName("keyframe_versions_pane");
  // Set before any click can arrive. A replacement may be assigned later, since the click handler
  // looks at the member each time.
  openFile = [](const std::filesystem::path& file) {
    QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(file.string())));
  };
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 20, 20, 20);
  column->setSpacing(14);

  // The version in focus, with its badges over the top-leading corner.
  current_ = new QWidget(this);
  current_->setObjectName("keyframe_current");
  auto* currentLayout = new QVBoxLayout(current_);
  currentLayout->setContentsMargins(0, 0, 0, 0);
  imageButton_ = new QPushButton(current_);
  imageButton_->setObjectName(imageID);
  imageButton_->setFlat(true);
  imageButton_->setToolTip(tr("Open in Image Viewer"));
  imageButton_->setFixedHeight(300);
  imageButton_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  auto* imageLayout = new QVBoxLayout(imageButton_);
  imageLayout->setContentsMargins(0, 0, 0, 0);
  thumbnail_ = new TakeThumbnail(std::nullopt, 300, imageButton_);
  // Without this the thumbnail, which fills the button, would take the mouse presses and the
  // button would never be clicked.
  thumbnail_->setAttribute(Qt::WA_TransparentForMouseEvents);
  imageLayout->addWidget(thumbnail_);
  auto* badges = new QWidget(imageButton_);
  badges->setObjectName("keyframe_badges");
  badges->setAttribute(Qt::WA_TransparentForMouseEvents);
  auto* badgeRow = new QHBoxLayout(badges);
  badgeRow->setContentsMargins(10, 10, 10, 10);
  badgeRow->setSpacing(6);
  opening_ = badge("keyframe_badge_opening", badges);
  closing_ = badge("keyframe_badge_closing", badges);
  // badge returns only the text label, so the icons are fetched by the names it gave them.
  openingIcon_ = badges->findChild<QLabel*>("keyframe_badge_opening_icon");
  closingIcon_ = badges->findChild<QLabel*>("keyframe_badge_closing_icon");
  // The closing mark is the same in every state and is set once; the opening icon changes with the
  // lock and is set in refresh.
  setSymbol(closingIcon_, "flag.checkered", Qt::black, 12);
  badgeRow->addWidget(opening_->parentWidget());
  badgeRow->addWidget(closing_->parentWidget());
  badgeRow->addStretch(1);
  // The badges lie over the thumbnail and not in the button's layout, so they are placed by hand
  // and raised above it. The area is fixed at 420 by 48, with a stretch that keeps the capsules at
  // its left.
  badges->move(0, 0);
  badges->resize(420, 48);
  badges->raise();
  currentLayout->addWidget(imageButton_);
  column->addWidget(current_);
  connect(imageButton_, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("open_keyframe_in_preview", view, imageID, "button");
    // Looked up at the time of the click, so it is the version now in focus. Without a version, or
    // with one that has no file, the click is recorded but opens nothing.
    const auto* version = model_.focused();
    if (version && version->file && openFile) openFile(*version->file);
  });

  // Chained from the previous take's closing frame (opening slot).
  chainFrom_ = new QFrame(this);
  chainFrom_->setObjectName("keyframe_chain_from");
  chainFrom_->setStyleSheet("#keyframe_chain_from { background: rgba(10,132,255,0.08); border-radius: 8px; }");
  auto* chainRow = new QHBoxLayout(chainFrom_);
  chainRow->setContentsMargins(8, 8, 8, 8);
  chainRow->setSpacing(10);
  chainThumbnail_ = new TakeThumbnail(std::nullopt, 48, chainFrom_);
  chainThumbnail_->setFixedWidth(72);
  chainRow->addWidget(chainThumbnail_, 0, Qt::AlignTop);
  auto* chainColumn = new QVBoxLayout;
  chainColumn->setSpacing(2);
  chainTitle_ = new QLabel(chainFrom_);
  chainTitle_->setObjectName("keyframe_chain_title");
  chainTitle_->setTextFormat(Qt::PlainText);
  QFont bold = chainTitle_->font();
  bold.setBold(true);
  chainTitle_->setFont(bold);
  chainText_ = caption({}, chainFrom_, "keyframe_chain_text");
  auto* titleRow = new QHBoxLayout;
  titleRow->setSpacing(4);
  auto* titleIcon = symbolLabel("keyframe_chain_title_icon", chainFrom_);
  setSymbol(titleIcon, "link", palette().color(QPalette::WindowText), 14);
  titleRow->addWidget(titleIcon);
  titleRow->addWidget(chainTitle_, 1);
  chainColumn->addLayout(titleRow);
  chainColumn->addWidget(chainText_);
  chainRow->addLayout(chainColumn, 1);
  column->addWidget(chainFrom_);
  // The next take opens on this closing frame (closing slot).
  chainIntoRow_ = new QWidget(this);
  chainIntoRow_->setObjectName("keyframe_chain_into_row");
  auto* intoRow = new QHBoxLayout(chainIntoRow_);
  intoRow->setContentsMargins(0, 0, 0, 0);
  intoRow->setSpacing(4);
  auto* intoIcon = symbolLabel("keyframe_chain_into_icon", chainIntoRow_);
  setSymbol(intoIcon, "link", QColor(Qt::gray), 12);
  chainInto_ = caption({}, chainIntoRow_, "keyframe_chain_into");
  intoRow->addWidget(intoIcon);
  intoRow->addWidget(chainInto_, 1);
  column->addWidget(chainIntoRow_);

  // Opening/Closing, for takes framed between two keyframes.
  picker_ = new QWidget(this);
  picker_->setObjectName(slotPickerID);
  picker_->setToolTip(tr("This take renders between an opening and a closing keyframe. Choose which one to edit."));
  auto* pickerRow = new QHBoxLayout(picker_);
  pickerRow->setContentsMargins(0, 0, 0, 0);
  pickerRow->setSpacing(0);
  pickerRow->addStretch(1);
  openingSlot_ = new QPushButton(tr("Opening"), picker_);
  openingSlot_->setObjectName("keyframe_slot_start");
  closingSlot_ = new QPushButton(tr("Closing"), picker_);
  closingSlot_->setObjectName("keyframe_slot_end");
  // A button group is exclusive by default, so checking one of the two unchecks the other.
  auto* group = new QButtonGroup(picker_);
  for (auto* button : {openingSlot_, closingSlot_}) {
    button->setCheckable(true);
    // Keeps the enclosing dialog from adopting a slot button as its default, which would let
    // Return switch the slot.
    button->setAutoDefault(false);
    group->addButton(button);
    pickerRow->addWidget(button);
  }
  column->addWidget(picker_);
  // A click on the slot already shown is dropped, so neither the model nor the analytics hears of
  // it.
  const auto pick = [this](NativeKeyframeSlot slot) {
    if (model_.slot() == slot) return;
    model_.setSlot(slot);
    VellumbrightAnalytics::changed("change_opening_keyframe", view, slotPickerID, "picker",
                                   std::string(slot.rawValue()));
  };
  // The clicked signal comes from the user's action and not from setChecked, so refresh can set
  // the buttons without calling pick again.
  connect(openingSlot_, &QPushButton::clicked, this, [pick] { pick(NativeKeyframeSlot::start); });
  connect(closingSlot_, &QPushButton::clicked, this, [pick] { pick(NativeKeyframeSlot::end); });

  // No versions yet.
  empty_ = new QFrame(this);
  empty_->setObjectName("keyframe_empty");
  // The same height as the image button that this frame stands in for.
  empty_->setMinimumHeight(300);
  empty_->setStyleSheet("#keyframe_empty { background: rgba(128,128,128,0.12); border-radius: 10px; }");
  auto* emptyColumn = new QVBoxLayout(empty_);
  emptyColumn->addStretch(1);
  auto* emptyIcon = new QLabel(empty_);
  emptyIcon->setPixmap(symbolIcon("photo.on.rectangle.angled").pixmap(32, 32));
  emptyIcon->setAlignment(Qt::AlignCenter);
  emptyColumn->addWidget(emptyIcon);
  auto* emptyTitle = new QLabel(tr("No keyframes yet"), empty_);
  emptyTitle->setObjectName("keyframe_empty_title");
  emptyTitle->setAlignment(Qt::AlignCenter);
  QFont large = emptyTitle->font();
  large.setPointSizeF(large.pointSizeF() * 1.3);
  large.setBold(true);
  emptyTitle->setFont(large);
  emptyColumn->addWidget(emptyTitle);
  auto* emptyText = caption(tr("Generate a keyframe, or drop a PNG, JPEG or WebP image here to upload one."), empty_,
                            "keyframe_empty_text");
  emptyText->setAlignment(Qt::AlignCenter);
  emptyColumn->addWidget(emptyText);
  emptyColumn->addStretch(1);
  column->addWidget(empty_);

  column->addWidget(horizontalDivider("keyframe_versions_divider"));
  auto* versionsRow = new QHBoxLayout;
  auto* versions = new QLabel(tr("Versions"), this);
  versions->setObjectName("keyframe_versions_title");
  QFont headline = versions->font();
  headline.setBold(true);
  versions->setFont(headline);
  versionsRow->addWidget(versions);
  versionsRow->addStretch(1);
  auto* dropHint = caption(tr("Drop an image to upload"), this, "keyframe_drop_hint");
  dropHint->setWordWrap(false);
  versionsRow->addWidget(dropHint);
  column->addLayout(versionsRow);
  // Takes up the spare height, so the widgets above stay at the top when some of them are hidden.
  column->addStretch(1);

  connect(&model_, &KeyframeEditorModel::changed, this, &KeyframeVersionsPane::refresh);
  // The signal reports only later changes, so the widgets get their first texts and visibility
  // here.
  refresh();
}

// Brings every changing widget in line with the model and keeps no state of its own, so it can be
// called at any time and any number of times. The state is empty until the keyframes are loaded,
// and each part below has to allow for that.
void KeyframeVersionsPane::refresh() {
  const auto& state = model_.state();
  const NativeKeyframeVersion* version = model_.focused();
  const bool firstLast = state && state->frameMode == NativeFrameMode::firstLast;

  current_->setVisible(version != nullptr);
  // Without a state the empty notice stays hidden too, since it is not yet known whether the take
  // has versions.
  empty_->setVisible(state && state->versions.empty());
  // The block reads state without testing it, so it relies on the model giving a focused version
  // only while a state is present.
  if (version) {
    thumbnail_->setURL(version->file);
    const QString locked = state->keyframeLocked ? QStringLiteral(" \u00B7 Locked") : QString();
    // The badges tell what the focused version is to the take, not which slot is being edited. In
    // a first-and-last take whose two ids both name this version, both badges show.
    const bool isOpening = state->selectedID && *state->selectedID == version->id;
    opening_->parentWidget()->setVisible(isOpening);
    if (isOpening) {
      opening_->setText((firstLast ? tr("Opening") : tr("Selected")) + locked);
      setSymbol(openingIcon_, state->keyframeLocked ? "lock.fill" : "checkmark.circle.fill", Qt::black, 12);
    }
    // A closing id is ignored outside the first-and-last mode, even if the state still holds one.
    const bool isClosing = firstLast && state->endSelectedID && *state->endSelectedID == version->id;
    closing_->parentWidget()->setVisible(isClosing);
    if (isClosing) closing_->setText(tr("Closing") + locked);
  }

  const bool closingSlot = model_.closing();
  // Shown for the opening slot only; the closing slot has its own row further down, so the two
  // notices never appear together.
  const bool chainedFrom = state && !closingSlot && state->chainedFrom;
  chainFrom_->setVisible(chainedFrom);
  if (chainedFrom) {
    const NativeChainedFrame& chained = *state->chainedFrom;
    const QString number = QString::number(chained.takeNumber);
    chainThumbnail_->setURL(chained.file);
    chainTitle_->setText(tr("Opens on Take %1\u2019s closing frame").arg(number));
    // The file decides the wording: with one, renders start from the earlier take's frame; without
    // one, this take's own opening keyframe is still in use.
    chainText_->setText(chained.file ? tr("Chaining is on for this scene, so renders start from that frame. This "
                                          "take\u2019s own opening keyframe is used only if chaining is turned off.")
                                     : tr("Take %1 has no closing frame yet, so this take\u2019s own opening keyframe "
                                          "below is used until it has one.")
                                           .arg(number));
  }
  const bool chainsInto = state && closingSlot && state->chainsInto;
  chainIntoRow_->setVisible(chainsInto);
  if (chainsInto) chainInto_->setText(tr("Take %1 opens on this closing frame.").arg(*state->chainsInto));

  picker_->setVisible(firstLast);
  // An exclusive group refuses to uncheck its checked button directly. When the slot moves to the
  // end, this line changes nothing and the next one, by checking the closing button, releases the
  // opening one.
  openingSlot_->setChecked(model_.slot() == NativeKeyframeSlot::start);
  closingSlot_->setChecked(model_.slot() == NativeKeyframeSlot::end);
}

}  // namespace vb
