/*
 * Shows one take as a card and turns clicks into callbacks. The constructor runs build(), which
 * makes the widgets, then refresh(), which fills them from the inputs; setInputs() later runs
 * refresh() alone. The action column comes from the static actions(), computed afresh in build(),
 * refresh() and on a click, and matched to the buttons by position. Click handlers record an
 * analytics event and call a callback from the inputs. They do not change the card's inputs, so a
 * new state appears only when it is handed in through setInputs().
 */
#include "Vellumbright/TakeCard/TakeCard.hpp"

#include <QAbstractButton>
#include <QAction>
#include <QCheckBox>
#include <QEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>

#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/Costs/CostAnchors.hpp"
#include "Vellumbright/MainWindow/Symbols.hpp"
#include "Vellumbright/SceneViews/SceneChip.hpp"
#include "Vellumbright/TakeCard/TakeThumbnail.hpp"

namespace vb {
namespace {

const char* const view = "take_card";
const char* const availabilityReason = "Connect the engine and wait for the current operation to finish.";

const QColor orange(214, 112, 0);
const QColor purple(160, 70, 210);
const QColor teal(0, 140, 160);

// A flag the take does not carry counts as off.
bool isSet(const std::optional<bool>& flag) { return flag.value_or(false); }

QString text(const std::string& value) { return QString::fromStdString(value); }

// Derived from the widget's own text colour, so it suits light and dark palettes alike. It is a
// snapshot taken at the call.
QColor secondaryColour(const QWidget* widget) {
  QColor colour = widget->palette().color(QPalette::WindowText);
  colour.setAlphaF(0.55);
  return colour;
}

// Sets three roles because widgets differ in the one they draw text with: labels use WindowText,
// buttons ButtonText and text fields Text.
void paintText(QWidget* widget, const QColor& colour) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::WindowText, colour);
  palette.setColor(QPalette::ButtonText, colour);
  palette.setColor(QPalette::Text, colour);
  widget->setPalette(palette);
}

// Needs a font with a point size; one sized in pixels reports −1 and can't be scaled this way. A
// negative weight keeps the font's own.
QFont scaled(QFont font, double factor, int weight = -1) {
  font.setPointSizeF(font.pointSizeF() * factor);
  if (weight >= 0) font.setWeight(static_cast<QFont::Weight>(weight));
  return font;
}
QFont captionFont(const QWidget* widget, int weight = -1) { return scaled(widget->font(), 0.9, weight); }
QFont headlineFont(const QWidget* widget) { return scaled(widget->font(), 1.1, QFont::Bold); }
// Counts and lengths keep their width as they change.
QFont digitsFont(const QFont& like) {
  // Takes only the size from `like`; family and weight are those of the system's fixed font.
  QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  fixed.setPointSizeF(like.pointSizeF());
  return fixed;
}

QPixmap tinted(const char* symbol, const QColor& colour, int size) { return tintedSymbol(symbol, colour, size); }

// Plain text is set explicitly because a QLabel otherwise guesses the format, and a title or
// script containing tags would be shown as markup.
QLabel* plainLabel(QWidget* parent, const char* name) {
  auto* label = new QLabel(parent);
  label->setObjectName(name);
  label->setTextFormat(Qt::PlainText);
  return label;
}

// A widget whose look is one painting function, passing clicks through.
class Painted : public QWidget {
 public:
  Painted(QWidget* parent, std::function<void(QPainter&, const QRect&)> paint) : QWidget(parent), paint_(std::move(paint)) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    paint_(painter, rect());
  }

 private:
  std::function<void(QPainter&, const QRect&)> paint_;
};

// A status label: symbol and text in the badge colour on the same colour at 12 %.
class Badge : public QWidget {
 public:
  // Text, symbol, colour and tip are fixed here. refresh() only shows or hides a badge, so a badge
  // whose words depend on the take would need more than this class offers.
  Badge(QWidget* parent, const char* name, const QString& label, const char* symbol, QColor colour, const QString& tip)
      : QWidget(parent), colour_(colour) {
    setObjectName(name);
    setToolTip(tip);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(7, 3, 7, 3);
    row->setSpacing(4);
    auto* icon = new QLabel(this);
    icon->setPixmap(tinted(symbol, colour, 12));
    row->addWidget(icon);
    auto* words = plainLabel(this, "badgeText");
    words->setText(label);
    words->setFont(captionFont(this, QFont::DemiBold));
    paintText(words, colour);
    row->addWidget(words);
    // Keeps the badge from growing wider than its content when the card is wide.
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = colour_;
    fill.setAlphaF(0.12);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 4, 4);
    painter.fillPath(path, fill);
  }

 private:
  QColor colour_;
};

// The opening keyframe as one click target: the thumbnail, the closing-keyframe inset and the
// generating tag lie on it and pass every click to it. The inset has a tooltip of its own.
class KeyframeButton : public QAbstractButton {
 public:
  explicit KeyframeButton(QWidget* parent) : QAbstractButton(parent) {}
  // These three stay null until build() has made the children, so the functions below test them
  // before use.
  TakeThumbnail* thumbnail = nullptr;
  QWidget* inset = nullptr;
  QWidget* generating = nullptr;

  // Runs on a resize and from refresh(). In a button of 240 by 210 the 96 by 60 inset lands at
  // 138, 144, six pixels from the right and bottom edges. The generating tag is sized to its text
  // first, because its position is counted up from the bottom by its height.
  void place() {
    if (thumbnail) thumbnail->setGeometry(rect());
    if (inset) inset->move(width() - inset->width() - 6, height() - inset->height() - 6);
    if (generating) {
      generating->adjustSize();
      generating->move(8, height() - generating->height() - 8);
    }
  }
  // The fallback of 210 is the height build() asks of the thumbnail, so the hint is the same
  // before the thumbnail exists.
  QSize sizeHint() const override { return {240, thumbnail ? thumbnail->height() : 210}; }
  QSize minimumSizeHint() const override { return {120, thumbnail ? thumbnail->height() : 210}; }

 protected:
  // QAbstractButton leaves this pure virtual, so it has to be there, but the children draw
  // everything that is seen.
  void paintEvent(QPaintEvent*) override {}
  void resizeEvent(QResizeEvent* event) override {
    QAbstractButton::resizeEvent(event);
    place();
  }
  // The inset lets mouse events through, so its tooltip request arrives at the button. Inside the
  // inset its own text is shown, tied to its rectangle so that the tip goes away when the pointer
  // leaves it. Elsewhere, or while the inset is hidden, the base class shows the button's tip.
  bool event(QEvent* event) override {
    if (event->type() == QEvent::ToolTip && inset && inset->isVisible()) {
      auto* help = static_cast<QHelpEvent*>(event);
      if (inset->geometry().contains(help->pos())) {
        QToolTip::showText(help->globalPos(), inset->toolTip(), this, inset->geometry());
        return true;
      }
    }
    return QAbstractButton::event(event);
  }
};

}  // namespace

// Title, description and, only while blocked, the reason, each on its own line.
std::string TakeCard::Action::tooltip() const {
  std::string tip = title + "\n" + description;
  if (!blockedReason.empty()) tip += "\n" + blockedReason;
  return tip;
}

// Depends on nothing but `inputs`. The list must keep the same length and order for any input: the
// buttons are made once and addressed by index, which is why locking swaps one entry for another
// in the same place rather than adding one.
std::vector<TakeCard::Action> TakeCard::actions(const TakeCardInputs& inputs) {
  const bool locked = isSet(inputs.take.renderLocked);
  struct Rules {
    const char* lockText = nullptr;  // the lock rule applies with this text
    // The action needs something to render from: a keyframe image or a Stage scene.
    bool source = false;
  };
  // `perform` names a member of the inputs rather than holding a callback, so the click reads the
  // callback from the inputs current at that moment.
  auto make = [&](std::string title, std::string symbol, std::string description, Rules rules, const char* event,
                  const char* control, std::function<void()> TakeCardInputs::*perform) {
    Action action;
    action.title = std::move(title);
    action.systemImage = std::move(symbol);
    action.description = std::move(description);
    // Only the first matching reason is given, the lock before the missing source before
    // availability. A locked take without a keyframe, while the engine is unavailable, says only
    // that it must be unlocked; the next reason appears once that is done.
    if (rules.lockText && locked) {
      action.blockedReason = rules.lockText;
    } else if (rules.source && !inputs.imageURL && !inputs.stageScene) {
      action.blockedReason = "Create a keyframe or a Stage scene before rendering video.";
    } else if (inputs.unavailable) {
      action.blockedReason = availabilityReason;
    }
    // Derived from the reason, so a disabled button has a text that explains it.
    action.disabled = !action.blockedReason.empty();
    action.event = event;
    action.control = control;
    action.perform = perform;
    return action;
  };
  std::vector<Action> all;
  all.push_back(make("Attach rendered video", "video.badge.plus",
                     "Choose an MP4 video for this take. The previous video is kept.",
                     {"Unlock the take to attach a video."}, "open_attach_take_video_dialog", "c_9404eb428f14b5b6",
                     &TakeCardInputs::attach));
  all.push_back(make("Revise script", "square.and.pencil",
                     "Edit this take\u2019s script yourself, or describe a change and have a model propose it for review.",
                     {"Unlock the take to revise its script."}, "open_revise_script_dialog", "c_7f248ab010dc8893",
                     &TakeCardInputs::revise));
  all.push_back(make("Keyframe", "photo",
                     "Choose, upload, lock or generate this take\u2019s opening keyframe with subjects, model, direction "
                     "and PG-13 options.",
                     {}, "open_render_keyframe_dialog", "c_1b11aacda5487ae3", &TakeCardInputs::keyframe));
  // The 3D wording needs both a Stage scene and the 3D basis; with either missing the usual
  // workflow text is used. This is the one action with the source rule, and the lock is still
  // checked before it.
  all.push_back(make("Render now", "play.rectangle.fill",
                     inputs.stageScene && inputs.threeD
                         ? "Review this take\u2019s render from its 3D scene: the 3D video, sheets and keyframe, then add "
                           "it to the render queue. Server charges apply."
                         : "Review this take\u2019s workflow, references and prompt, then add it to the render queue. "
                           "Server charges apply.",
                     {"Unlock the take to render it.", true}, "open_render_video_dialog", "c_d952c659cd7222b4",
                     &TakeCardInputs::render));
  // Both forms share event, control id and callback, so the button stays the same control. Neither
  // has a lock rule: with one, a locked take could not be unlocked. The symbol shows the present
  // state while the title names what a click does.
  if (locked) {
    all.push_back(make("Unlock take", "lock.fill", "Allow script changes, video attachment and new renders for this take.",
                       {}, "toggle_take_lock", "c_87949a02d24fd15f", &TakeCardInputs::lock));
  } else {
    all.push_back(make("Lock take", "lock.open",
                       "Protect this take from script changes, video replacement and new renders. Running renders are "
                       "not cancelled.",
                       {}, "toggle_take_lock", "c_87949a02d24fd15f", &TakeCardInputs::lock));
  }
  all.push_back(make("Open in Vellumbright Stage", "cube.transparent",
                     "See this take as a simple 3D scene, block it, and send it back to render from.", {},
                     "open_in_vellumbright_stage", "c_333da5fa0406bb0b", &TakeCardInputs::stage));
  return all;
}

TakeCard::TakeCard(TakeCardInputs inputs, QWidget* parent, TakeThumbnailDecoder* decoder)
    : QWidget(parent), inputs_(std::move(inputs)) {
  setObjectName("takeCard");
  // build() comes first because refresh() writes into the widgets it makes. The null argument
  // means there are no earlier inputs to compare with.
  build(decoder);
  refresh(nullptr);
}

TakeCard::~TakeCard() = default;

// Lays the card out from top to bottom. What changes with the take, such as texts, visibility and
// enabled states, is left to refresh(), so that the first display and later ones go through the
// same code.
void TakeCard::build(TakeThumbnailDecoder* decoder) {
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(0, 12, 0, 12);
  stack->setSpacing(10);
  const QColor secondary = secondaryColour(this);

  // Header: selection, number, title, lock, length.
  auto* header = new QHBoxLayout;
  select_ = new QCheckBox(this);
  select_->setObjectName("c_2b398d5aa0ee5d7");
  // `clicked` comes only from the user, unlike `toggled`, which setChecked() in refresh() would
  // raise too.
  connect(select_, &QCheckBox::clicked, this, &TakeCard::selectionClicked);
  header->addWidget(select_);
  number_ = plainLabel(this, "takeNumber");
  number_->setFont(digitsFont(font()));
  paintText(number_, secondary);
  header->addWidget(number_);
  title_ = plainLabel(this, "takeTitle");
  title_->setFont(headlineFont(this));
  title_->setWordWrap(true);
  // Room for two wrapped lines; a longer title is cut off instead of pushing the card taller.
  title_->setMaximumHeight(QFontMetrics(title_->font()).lineSpacing() * 2 + 2);
  title_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  header->addWidget(title_, 1);
  lockMark_ = plainLabel(this, "takeLocked");
  lockMark_->setPixmap(tinted("lock.fill", orange, 14));
  lockMark_->setAccessibleName("Take locked");
  header->addWidget(lockMark_);
  header->addStretch(0);
  length_ = plainLabel(this, "takeLength");
  length_->setFont(digitsFont(captionFont(this)));
  paintText(length_, secondary);
  header->addWidget(length_);
  stack->addLayout(header);

  // The render badge's place.
  renderSlot_ = new QWidget(this);
  renderSlot_->setObjectName("takeRenderSlot");
  // The slot has a layout but no content from the card itself; refresh() shows it only while there
  // is a render state.
  auto* slotLayout = new QVBoxLayout(renderSlot_);
  slotLayout->setContentsMargins(0, 0, 0, 0);
  stack->addWidget(renderSlot_);

  // Stage row: the render basis and Play 3D.
  stageRow_ = new QWidget(this);
  stageRow_->setObjectName("takeStageRow");
  auto* stageLayout = new QHBoxLayout(stageRow_);
  stageLayout->setContentsMargins(0, 0, 0, 0);
  stageLayout->setSpacing(6);
  basisMenu_ = new QToolButton(stageRow_);
  basisMenu_->setObjectName("renderBasisMenu");
  // The button has no action of its own, so a click opens the menu directly.
  basisMenu_->setPopupMode(QToolButton::InstantPopup);
  basisMenu_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  basisMenu_->setFont(captionFont(this, QFont::DemiBold));
  basisMenu_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  auto* menu = new QMenu(basisMenu_);
  basis3D_ = menu->addAction("Render from the 3D Scene");
  basis3D_->setObjectName("c_8567242d985c7ea8");
  basisStoryboard_ = menu->addAction("Render from the Storyboard");
  basisStoryboard_->setObjectName("c_62319b8b2d8230d8");
  // Both entries go through chooseBasis(), which passes the choice on. The button's text changes
  // only once new inputs arrive.
  connect(basis3D_, &QAction::triggered, this, [this] { chooseBasis(true); });
  connect(basisStoryboard_, &QAction::triggered, this, [this] { chooseBasis(false); });
  basisMenu_->setMenu(menu);
  stageLayout->addWidget(basisMenu_);
  play3D_ = new QToolButton(stageRow_);
  play3D_->setObjectName("c_8b76881451454ee6");
  play3D_->setText("Play 3D");
  play3D_->setIcon(symbolIcon("play.circle"));
  play3D_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  play3D_->setAutoRaise(true);
  play3D_->setFont(captionFont(this));
  play3D_->setToolTip("Play the take\u2019s 3D video with its audio, beside its active keyframe");
  connect(play3D_, &QToolButton::clicked, this, &TakeCard::playStage);
  stageLayout->addWidget(play3D_);
  stageLayout->addStretch(1);
  stack->addWidget(stageRow_);
  // Kept apart from the status badges below because it stands in for the Stage row: refresh()
  // shows it only while that row is hidden.
  staleBadge_ = new Badge(this, "badgeStageOutOfDate", "Stage scene out of date", "cube.transparent", orange,
                          "The take was retimed or its characters and objects changed after Stage sent its scene. Open "
                          "it in Stage and send it again; until then it renders the usual way.");
  stack->addWidget(staleBadge_, 0, Qt::AlignLeft);

  // Status badges, in this order.
  badges_ = {
      new Badge(this, "badgeVideoAudioMuted", "Video audio muted", "film", orange,
                "The renderer\u2019s music, ambience and effects are left out of this take\u2019s video, the timeline and "
                "exports. Unmute from Tools \u2192 Audio or the timeline."),
      new Badge(this, "badgeMusicRemoved", "Music removed", "music.note.slash", orange,
                "Only the renderer\u2019s sound effects and ambience play in this take\u2019s video, the timeline and "
                "exports; its music is removed. Restore it from Tools \u2192 Audio or the timeline."),
      new Badge(this, "badgeVoiceMuted", "Voice-over muted", "speaker.slash.fill", orange,
                "This take\u2019s recording is left out of its video, the timeline and exports. Unmute it from Tools "
                "\u2192 Audio or the timeline."),
      new Badge(this, "badgeKeyframeStale", "Keyframe needs updating", "photo.badge.exclamationmark", orange,
                "This take\u2019s characters or objects changed after its keyframe was made. Generate or choose a new "
                "keyframe; this clears when you do."),
      new Badge(this, "badgeNewVoice", "New voice \u00b7 not rendered", "waveform.badge.exclamationmark", purple,
                "This take's audio was changed to an ElevenLabs voice. Render it again to use the new voice."),
  };
  // refresh() addresses the badges by position, from 0 for muted video audio to 4 for the new
  // voice. Reordering or inserting one here needs the same change there.
  for (auto* badge : badges_) stack->addWidget(badge, 0, Qt::AlignLeft);

  // Keyframe and the action column.
  auto* strip = new QHBoxLayout;
  strip->setSpacing(12);
  auto* button = new KeyframeButton(this);
  keyframeButton_ = button;
  button->setObjectName("c_662757fb46d4d4c6");
  button->setToolTip("Open keyframe");
  button->setCursor(Qt::PointingHandCursor);
  button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  thumbnail_ = new TakeThumbnail(inputs_.imageURL, 210, button, decoder);
  // Without this the thumbnail would take the clicks meant for the button under it.
  thumbnail_->setAttribute(Qt::WA_TransparentForMouseEvents);
  button->thumbnail = thumbnail_;
  button->setFixedHeight(thumbnail_->height());
  // Registered under the take's id, so refresh() has to register again when the card is given
  // another take.
  registerCostAnchor(thumbnail_, "take:" + inputs_.take.id, false);
  inset_ = new QWidget(button);
  inset_->setObjectName("closingKeyframe");
  inset_->setAttribute(Qt::WA_TransparentForMouseEvents);
  inset_->setFixedSize(96, 60);
  // The closing image is handed over only when the take uses one, so nothing is requested for an
  // inset that stays hidden.
  closingThumbnail_ = new TakeThumbnail(inputs_.firstLast ? inputs_.endImageURL : std::nullopt, 60, inset_, decoder);
  closingThumbnail_->setGeometry(0, 0, 96, 60);
  // Drawn by a sibling above the thumbnail. The half-pixel inset puts the one-pixel line on pixel
  // centres, from 0.5 to 95.5 across the 96 pixels, so its outer half isn't clipped.
  auto* border = new Painted(inset_, [](QPainter& painter, const QRect& rect) {
    painter.setPen(QPen(QColor(255, 255, 255, 204), 1));
    painter.drawRoundedRect(QRectF(rect).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
  });
  border->setGeometry(0, 0, 96, 60);
  // Made after the thumbnail and the border, since later siblings are stacked on top.
  auto* endTag = plainLabel(inset_, "closingKeyframeTag");
  endTag->setText("END");
  QFont tagFont = font();
  tagFont.setPixelSize(9);
  tagFont.setBold(true);
  endTag->setFont(tagFont);
  endTag->setStyleSheet("color: white; background: rgba(0, 0, 0, 153); border-radius: 3px; padding: 1px 4px;");
  endTag->adjustSize();
  endTag->move(3, 3);
  button->inset = inset_;
  generatingTag_ = new QWidget(button);
  generatingTag_->setObjectName("generatingKeyframe");
  generatingTag_->setAttribute(Qt::WA_TransparentForMouseEvents);
  generatingTag_->setAttribute(Qt::WA_StyledBackground);
  // Selecting by object name keeps the background and rounding off the labels inside the tag.
  generatingTag_->setStyleSheet("#generatingKeyframe { background: rgba(255, 255, 255, 200); border-radius: 11px; }");
  auto* tagRow = new QHBoxLayout(generatingTag_);
  tagRow->setContentsMargins(8, 4, 8, 4);
  tagRow->setSpacing(4);
  auto* sparkles = new QLabel(generatingTag_);
  sparkles->setPixmap(symbolIcon("sparkles").pixmap(12, 12));
  tagRow->addWidget(sparkles);
  auto* generatingText = plainLabel(generatingTag_, "generatingKeyframeText");
  generatingText->setText("Generating keyframe\u2026");
  generatingText->setFont(captionFont(this, QFont::Medium));
  tagRow->addWidget(generatingText);
  button->generating = generatingTag_;
  connect(button, &QAbstractButton::clicked, this, &TakeCard::keyframeClicked);
  strip->addWidget(button, 1, Qt::AlignTop);

  auto* column = new QVBoxLayout;
  column->setSpacing(8);
  column->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
  // Used here for the number of buttons and their control ids alone; symbols, tooltips and enabled
  // states follow in refresh().
  const auto all = actions(inputs_);
  for (std::size_t i = 0; i < all.size(); ++i) {
    auto* action = new QToolButton(this);
    action->setObjectName(text(all[i].control));
    action->setFixedSize(34, 34);
    action->setIconSize(QSize(18, 18));
    // Captures the position, not the action, which may be out of date by the time of the click.
    // actionClicked() looks it up again.
    connect(action, &QToolButton::clicked, this, [this, i] { actionClicked(i); });
    column->addWidget(action, 0, Qt::AlignHCenter);
    actionButtons_.push_back(action);
  }
  strip->addLayout(column);
  stack->addLayout(strip);

  script_ = plainLabel(this, "takeScript");
  script_->setWordWrap(true);
  // Three lines of script at most, whatever the take's length, so cards keep a similar height.
  script_->setMaximumHeight(QFontMetrics(script_->font()).lineSpacing() * 3 + 2);
  script_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  paintText(script_, secondary);
  stack->addWidget(script_);

  footer_ = new QHBoxLayout;
  footer_->setSpacing(6);
  sceneChipSlot_ = new QWidget(this);
  sceneChipSlot_->setObjectName("takeSceneChipSlot");
  auto* chipLayout = new QHBoxLayout(sceneChipSlot_);
  chipLayout->setContentsMargins(0, 0, 0, 0);
  // The first item to give up width.
  sceneChipSlot_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  footer_->addWidget(sceneChipSlot_, 0);
  footer_->addSpacing(4);
  footer_->addStretch(1);
  roleMode_ = plainLabel(this, "takeRoleMode");
  roleMode_->setFont(captionFont(this));
  paintText(roleMode_, secondary);
  footer_->addWidget(roleMode_);
  stack->addLayout(footer_);
}

void TakeCard::setInputs(TakeCardInputs inputs) {
  // The old inputs are moved aside, not dropped, because refresh() compares the take's id with the
  // earlier one.
  TakeCardInputs previous = std::move(inputs_);
  inputs_ = std::move(inputs);
  refresh(&previous);
}

// Rewrites the display from the inputs and can run any number of times. Three things are touched
// only on a change: the cost anchor, the scene chip and the frame menu. `previous` is null on the
// first run.
void TakeCard::refresh(const TakeCardInputs* previous) {
  const Take& take = inputs_.take;
  const QString number = QString::number(take.number);
  const bool locked = isSet(take.renderLocked);

  {
    // Keeps a state that was handed in from being signalled as though the user had changed it.
    const QSignalBlocker quiet(select_);
    select_->setChecked(inputs_.selected);
  }
  select_->setToolTip(inputs_.selected ? "Remove from the render selection" : "Add to the render selection");
  select_->setAccessibleName("Select take " + number);
  // At least two digits: take 7 reads "07" and take 123 stays "123".
  number_->setText(QString::asprintf("%02lld", static_cast<long long>(take.number)));
  title_->setText(text(take.title));
  lockMark_->setVisible(locked);
  // A take from 12.0 to 17.1 reads "5.1 s".
  length_->setText(QString::number(take.end - take.start, 'f', 1) + " s");

  renderSlot_->setVisible(inputs_.renderState.has_value());

  stageRow_->setVisible(inputs_.stageScene);
  // A current scene wins: with both flags set only the Stage row is shown.
  staleBadge_->setVisible(!inputs_.stageScene && inputs_.staleStageScene);
  const QColor basisColour = inputs_.threeD ? teal : secondaryColour(this);
  basisMenu_->setText(inputs_.threeD ? "3D-based" : "Storyboard \u00b7 3D scene available");
  basisMenu_->setIcon(QIcon(tinted(inputs_.threeD ? "cube.transparent.fill" : "cube.transparent", basisColour, 14)));
  basisMenu_->setToolTip(
      inputs_.threeD ? "Renders from its Vellumbright Stage 3D scene: the 3D video sets staging and camera, and the "
                       "characters and objects are linked by colour. Choose to render from the storyboard instead."
                     : "Renders the original way, from its storyboard (keyframe, sheets and audio). It has a Vellumbright "
                       "Stage 3D scene you can render from instead.");
  // %1 to %3 occur twice and arg() fills both places, so text and background share one colour. The
  // text keeps its own alpha through %4, while the background has a fixed 31 of 255, about 12 % as
  // in the badges.
  basisMenu_->setStyleSheet(
      QString("QToolButton { color: rgba(%1, %2, %3, %4); background: rgba(%1, %2, %3, 31); border: none; "
              "border-radius: 4px; padding: 3px 7px; } QToolButton::menu-indicator { image: none; width: 0; }")
          .arg(basisColour.red())
          .arg(basisColour.green())
          .arg(basisColour.blue())
          .arg(basisColour.alpha()));
  // Only the basis not in use can be chosen, and neither while the take is locked.
  basis3D_->setEnabled(!inputs_.threeD && !locked);
  basisStoryboard_->setEnabled(inputs_.threeD && !locked);

  badges_[0]->setVisible(isSet(take.videoAudioMuted));
  // Hidden while the whole video audio is muted, because its text says effects and ambience still
  // play, which would contradict the badge before it.
  badges_[1]->setVisible(isSet(take.videoMusicRemoved) && !isSet(take.videoAudioMuted));
  badges_[2]->setVisible(isSet(take.voiceMuted));
  badges_[3]->setVisible(isSet(take.keyframeStale));
  badges_[4]->setVisible(isSet(take.newVoice));

  keyframeButton_->setEnabled(inputs_.imageURL.has_value());
  keyframeButton_->setAccessibleName("Open keyframe for take " + number);
  thumbnail_->setURL(inputs_.imageURL);
  // The first run has no previous inputs and skips this, as build() has just registered the
  // anchor. Afterwards it runs only when the card changes to another take.
  if (previous && previous->take.id != take.id) registerCostAnchor(thumbnail_, "take:" + take.id, false);
  inset_->setVisible(inputs_.firstLast);
  inset_->setToolTip(inputs_.endImageURL ? "Closing keyframe" : "No closing keyframe yet");
  // While the inset is hidden its thumbnail keeps the earlier image; the current one is set when
  // the inset is needed again.
  if (inputs_.firstLast) closingThumbnail_->setURL(inputs_.endImageURL);
  generatingTag_->setVisible(inputs_.generating);
  // Placed again because the tag may just have appeared without a resize to trigger it. The cast
  // holds as build() makes this button as a KeyframeButton.
  static_cast<KeyframeButton*>(keyframeButton_)->place();

  const auto all = actions(inputs_);
  // Relies on actions() giving as many entries as it gave build(), in the same order.
  for (std::size_t i = 0; i < all.size(); ++i) {
    auto* button = actionButtons_[i];
    button->setIcon(symbolIcon(text(all[i].systemImage)));
    button->setEnabled(!all[i].disabled);
    // On the button itself: Qt shows a disabled widget's tooltip too.
    button->setToolTip(text(all[i].tooltip()));
    button->setAccessibleName(text(all[i].title) + " \u00b7 Take " + number);
    button->setAccessibleDescription(text(all[i].description));
  }

  script_->setText(text(take.text));

  sceneChipSlot_->setVisible(inputs_.sceneLabel.has_value());
  // The chip is given its label and number when made, so a change in either means a new chip,
  // while equal inputs keep the old one. Deleting a widget also takes it out of its layout, so the
  // slot holds one chip at most.
  if (!inputs_.sceneLabel) {
    delete sceneChip_;
    sceneChip_ = nullptr;
  } else if (!sceneChip_ || sceneChip_->label() != *inputs_.sceneLabel || sceneChip_->number() != inputs_.sceneNumber) {
    delete sceneChip_;
    sceneChip_ = new SceneChip(*inputs_.sceneLabel, inputs_.sceneNumber, sceneChipSlot_);
    sceneChipSlot_->layout()->addWidget(sceneChip_);
  }
  // Compared by pointer, so the same menu handed in again stays where it is. A replaced one goes
  // through deleteLater(), which lets it finish an event it may still be handling.
  if (frameMenu_ != inputs_.frameMenu.data()) {
    if (frameMenu_) frameMenu_->deleteLater();
    frameMenu_ = inputs_.frameMenu.data();
    if (frameMenu_) {
      // The card becomes the menu's parent and so its owner. Changing the parent hides a widget,
      // hence the show() below. Position 1 is right after the scene chip's slot and before the
      // spacing and the stretch.
      frameMenu_->setParent(this);
      footer_->insertWidget(1, frameMenu_);
      frameMenu_->show();
    }
  }
  roleMode_->setText(text(take.role) + " \u00b7 " + text(take.mode));
}

// By now the check box has flipped itself, so it is first set back to the state in the inputs. For
// a card not selected, a click leaves the box empty, calls select() and records "true", the value
// the user asked for.
void TakeCard::selectionClicked(bool checked) {
  // The card never flips the selection: the builder hands in the new state.
  {
    const QSignalBlocker quiet(select_);
    select_->setChecked(inputs_.selected);
  }
  // Copied: the callback may hand the card new inputs.
  const auto select = inputs_.select;
  if (select) select();
  VellumbrightAnalytics::changed("change_binding_get_selected_set_48b1184a", view, "c_2b398d5aa0ee5d7", "toggle",
                                 std::string(checked ? "true" : "false"));
}

void TakeCard::keyframeClicked() {
  if (!inputs_.imageURL) return;
  VellumbrightAnalytics::record("view_take_keyframe", view, "c_662757fb46d4d4c6", "button");
  // The path is copied as well as the callback: a reference into the inputs would dangle if the
  // callback replaced them.
  const auto file = *inputs_.imageURL;
  const auto preview = inputs_.preview;
  if (preview) preview(file);
}

// Records the control id of the menu entry chosen, then passes the choice on; the card's own basis
// stays as it was until new inputs come.
void TakeCard::chooseBasis(bool threeD) {
  VellumbrightAnalytics::record("change_render_reference_option", view,
                                threeD ? "c_8567242d985c7ea8" : "c_62319b8b2d8230d8", "button");
  const auto setBasis = inputs_.setBasis;
  if (setBasis) setBasis(threeD);
}

void TakeCard::playStage() {
  VellumbrightAnalytics::record("toggle_take_video_playback", view, "c_8b76881451454ee6", "button");
  const auto play3D = inputs_.play3D;
  if (play3D) play3D();
}

// Judged by the inputs at the time of the click, so an action that has become blocked does nothing
// and is not recorded.
void TakeCard::actionClicked(std::size_t index) {
  const auto all = actions(inputs_);
  if (index >= all.size() || all[index].disabled) return;
  VellumbrightAnalytics::record(all[index].event, view, all[index].control, "action");
  // Copied: the callback may hand the card new inputs.
  const auto perform = inputs_.*(all[index].perform);
  if (perform) perform();
}

}  // namespace vb
