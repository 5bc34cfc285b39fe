/*
 * Assembles the keyframe window from a header, a stack of three pages and a footer, all driven by
 * one model that the window owns. Buttons record an analytics event and then call the model; its
 * change signal leads to refresh, which rewrites the widgets and opens any dialog the model asks
 * for. Dialogs are opened without blocking and clear their request in the model when they finish.
 * The further sheets come from factories in a shared registry, and install offers the window to
 * the timeline as its take editor.
 */
#include "Vellumbright/KeyframeEditor/TakeKeyframeEditor.hpp"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSplitter>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/KeyframeEditor/KeyframeSettingsPane.hpp"
#include "Vellumbright/KeyframeEditor/KeyframeVersionsPane.hpp"
#include "Vellumbright/MainWindow/Symbols.hpp"
#include "Vellumbright/NativeTimeline/TimelineEditorSheet.hpp"
#include "Vellumbright/NativeTimeline/TimelineKeyframeEditor.hpp"
#include "Vellumbright/Shared/Divider.hpp"
#include "Vellumbright/Shared/ProminentButtonStyle.hpp"
#include "Vellumbright/Shared/TopAligned.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"

namespace vb {
namespace {

constexpr const char* view = "take_keyframe_editor";

QString qs(const std::string& text) { return QString::fromStdString(text); }

// The id becomes the object name and is also what the click handlers report to the analytics. With
// auto-default off, the dialog does not choose the button as the one that Return presses.
QPushButton* headerButton(const QString& text, const char* icon, const char* id, QWidget* parent) {
  auto* button = new QPushButton(symbolIcon(icon), text, parent);
  button->setObjectName(id);
  button->setAutoDefault(false);
  return button;
}

// "Deleting" messages, by what the version is to the take, whichever slot is shown.
QString deletionMessage(const NativeKeyframeEditorState* state, const NativeKeyframeVersion& version) {
  // The ids are optional, and an unset one equals no version. The selected keyframe is tested
  // first, so a version that is both selected and closing gets the first message.
  if (state && state->selectedID == version.id) {
    return QObject::tr("This is the selected keyframe. The take will have no selected keyframe until you choose "
                       "another. The image file is removed unless another chapter item uses it.");
  }
  if (state && state->endSelectedID == version.id) {
    return QObject::tr("This is the closing keyframe. The take will have no closing keyframe until you choose "
                       "another. The image file is removed unless another chapter item uses it.");
  }
  return QObject::tr("The image file is removed unless another chapter item uses it. This cannot be undone.");
}

}  // namespace

// One registry for the whole process, made on the first call and returned by reference so that the
// factories can be filled in. A factory left unset is allowed: presentSheets then withdraws the
// request.
TakeKeyframeEditor::Sheets& TakeKeyframeEditor::sheets() {
  static Sheets registered;
  return registered;
}

// The model comes first, because the header, the panes and the footer are all built around it. It
// is a child of the dialog and goes with it. The change signal is connected only when every widget
// exists, since refresh touches them all.
TakeKeyframeEditor::TakeKeyframeEditor(StudioModel& studio, Take take,
                                       std::optional<KeyframeTakeNavigation> navigation, QWidget* parent)
    : QDialog(parent), studio_(studio) {
  setObjectName("take_keyframe_editor");
  model_ = new KeyframeEditorModel(studio, std::move(take), std::move(navigation), this);
  setWindowTitle(qs(model_->title()));

  // Neither size may pass the screen: the window must fit a 768-pixel laptop.
  const QScreen* screen = parent ? parent->screen() : QGuiApplication::primaryScreen();
  // On a screen with 1366 by 728 pixels available, the minimum stays 980 by 680 and the window
  // starts at 1160 by 728. With no screen to ask, the fallback leaves both sizes as they are.
  const QSize available = screen ? screen->availableGeometry().size() : QSize(1160, 820);
  setMinimumSize(QSize(980, 680).boundedTo(available));
  resize(QSize(1160, 820).boundedTo(available));

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(makeHeader());
  column->addWidget(horizontalDivider("keyframe_header_divider"));
  column->addWidget(makeContent(), 1);
  column->addWidget(horizontalDivider("keyframe_footer_divider"));
  column->addWidget(makeFooter());

  connect(model_, &KeyframeEditorModel::changed, this, &TakeKeyframeEditor::refresh);
  // Changes made before the connection went unheard, so the first contents are set here.
  refresh();
}

TakeKeyframeEditor::~TakeKeyframeEditor() = default;

// Has to run before the timeline asks for an editor, as the factory is what leads it to
// timelinePane.
void TakeKeyframeEditor::install() { TimelineKeyframeEditor::setEditorFactory(&TakeKeyframeEditor::timelinePane); }

// Makes the window for use as a pane inside the timeline. The editor has no parent here, so the
// receiver of the pane has to take it over. The second member lets the host pass new navigation to
// the existing editor instead of building another.
TimelineTakeEditorPane TakeKeyframeEditor::timelinePane(StudioModel& studio, const Take& take,
                                                        const KeyframeTakeNavigation& navigation) {
  auto* editor = new TakeKeyframeEditor(studio, take, navigation);
  // The host may keep the callback longer than the editor lives; a call after that finds the
  // pointer null and does nothing.
  QPointer<TakeKeyframeEditor> guard(editor);
  return TimelineTakeEditorPane{editor, [guard](const KeyframeTakeNavigation& now) {
                                  if (guard) guard->model().setNavigation(now);
                                }};
}

// Starts the model's work on the first showing only. A window that is hidden and shown again, or
// restored by the system, does not start it a second time.
void TakeKeyframeEditor::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (appeared_) return;
  appeared_ = true;
  model_->appear();
}

// The Done button and the Escape key both end here, so either is recorded as the same event.
void TakeKeyframeEditor::reject() {
  VellumbrightAnalytics::record("done", view, doneID, "button");
  QDialog::reject();
}

QWidget* TakeKeyframeEditor::makeHeader() {
  auto* header = new QWidget(this);
  header->setObjectName("keyframe_header");
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(20, 14, 20, 14);
  row->setSpacing(12);

  auto* texts = new QVBoxLayout;
  texts->setSpacing(3);
  title_ = new QLabel(header);
  title_->setObjectName("keyframe_title");
  title_->setTextFormat(Qt::PlainText);
  QFont titleFont = title_->font();
  titleFont.setPointSizeF(titleFont.pointSizeF() * 1.4);
  titleFont.setWeight(QFont::DemiBold);
  title_->setFont(titleFont);
  subtitle_ = new QLabel(header);
  subtitle_->setObjectName("keyframe_subtitle");
  subtitle_->setTextFormat(Qt::PlainText);
  subtitle_->setWordWrap(true);
  subtitle_->setStyleSheet("color: gray;");
  texts->addWidget(title_);
  texts->addWidget(subtitle_);
  row->addLayout(texts, 1);

  navigation_ = new QWidget(header);
  navigation_->setObjectName("keyframe_navigation");
  auto* stepping = new QHBoxLayout(navigation_);
  stepping->setContentsMargins(0, 0, 0, 0);
  stepping->setSpacing(6);
  // The shortcuts belong to the buttons, so they work only while the buttons are enabled, which
  // refresh decides from hasPrevious and hasNext.
  previous_ = headerButton(tr("Previous Take"), "chevron.left", previousID, navigation_);
  previous_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_BracketLeft));
  previous_->setToolTip(tr("Previous take in the timeline (Ctrl+[)"));
  position_ = new QLabel(navigation_);
  position_->setObjectName("keyframe_position");
  position_->setStyleSheet("color: gray;");
  next_ = headerButton(tr("Next Take"), "chevron.right", nextID, navigation_);
  next_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_BracketRight));
  next_->setToolTip(tr("Next take in the timeline (Ctrl+])"));
  auto* rule = new QFrame(navigation_);
  rule->setFrameShape(QFrame::VLine);
  rule->setFixedHeight(18);
  stepping->addWidget(previous_);
  stepping->addWidget(position_);
  stepping->addWidget(next_);
  stepping->addWidget(rule);
  row->addWidget(navigation_);
  connect(previous_, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("play_previous_take", view, previousID, "button");
    // A copy: the host may replace this editor, and its navigation with it, while it runs.
    const auto navigation = model_->navigation();
    // Either function may be unset, and calling an empty std::function throws. Nothing after the
    // call touches this editor, which may be gone by then.
    if (navigation && navigation->previous) navigation->previous();
  });
  connect(next_, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("play_next_take", view, nextID, "button");
    // A copy for the same reason as in the handler above.
    const auto navigation = model_->navigation();
    if (navigation && navigation->next) navigation->next();
  });

  takeLockedRow_ = new QWidget(header);
  auto* lockedRow = new QHBoxLayout(takeLockedRow_);
  lockedRow->setContentsMargins(0, 0, 0, 0);
  lockedRow->setSpacing(4);
  auto* lockedIcon = new QLabel(takeLockedRow_);
  lockedIcon->setPixmap(tintedSymbol("lock.fill", QColor(255, 149, 0), 14));
  takeLocked_ = new QLabel(tr("Take locked"), takeLockedRow_);
  takeLocked_->setObjectName("keyframe_take_locked");
  takeLocked_->setStyleSheet("color: orange;");
  lockedRow->addWidget(lockedIcon);
  lockedRow->addWidget(takeLocked_);
  row->addWidget(takeLockedRow_);

  refresh_ = headerButton(tr("Refresh Assets"), "arrow.clockwise", refreshID, header);
  refresh_->setToolTip(tr("Reload character sheets, objects and keyframe versions"));
  connect(refresh_, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("refresh_assets", view, refreshID, "button");
    model_->refresh();
  });
  row->addWidget(refresh_);

  lock_ = headerButton(tr("Lock Keyframe"), "lock.open", lockID, header);
  connect(lock_, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("toggle_keyframe_lock", view, lockID, "button");
    // The button's text, icon and tooltip are not changed here; they follow in refresh once the
    // model reports the new lock.
    model_->toggleLock();
  });
  row->addWidget(lock_);

  done_ = new QPushButton(tr("Done"), header);
  done_->setObjectName(doneID);
  done_->setAutoDefault(false);
  connect(done_, &QPushButton::clicked, this, &TakeKeyframeEditor::reject);
  row->addWidget(done_);
  return header;
}

// Builds the loading, failure and editing pages together, and refresh picks one. The panes exist
// from the start but stay hidden until a state is there, so the settings pane gets its first show
// event, and with it starts its preview wait, only then.
QWidget* TakeKeyframeEditor::makeContent() {
  content_ = new QStackedWidget(this);
  content_->setObjectName("keyframe_content");

  auto* loading = new QWidget;
  auto* loadingRow = new QHBoxLayout(loading);
  auto* loadingBar = new QProgressBar(loading);
  // An empty range makes the bar run without showing a fraction, as the length of the load is not
  // known.
  loadingBar->setRange(0, 0);
  loadingBar->setFixedWidth(80);
  loadingBar->setTextVisible(false);
  auto* loadingText = new QLabel(tr("Loading keyframes\u2026"), loading);
  loadingText->setObjectName("keyframe_loading");
  loadingRow->addWidget(loadingBar);
  loadingRow->addWidget(loadingText);
  // The stack holds what topAligned returns and not the inner widget, so this is the pointer
  // refresh must switch to.
  loadingPage_ = topAligned(loading, 32, content_);

  auto* failed = new QWidget;
  failed->setObjectName("keyframe_unavailable");
  auto* failedColumn = new QVBoxLayout(failed);
  failedColumn->setSpacing(8);
  auto* failedIcon = new QLabel(failed);
  failedIcon->setPixmap(symbolIcon("exclamationmark.triangle").pixmap(32, 32));
  failedIcon->setAlignment(Qt::AlignCenter);
  auto* failedTitle = new QLabel(tr("Keyframes unavailable"), failed);
  failedTitle->setObjectName("keyframe_unavailable_title");
  failedTitle->setAlignment(Qt::AlignCenter);
  QFont large = failedTitle->font();
  large.setPointSizeF(large.pointSizeF() * 1.3);
  large.setBold(true);
  failedTitle->setFont(large);
  failedText_ = new QLabel(failed);
  failedText_->setObjectName("keyframe_unavailable_text");
  failedText_->setTextFormat(Qt::PlainText);
  failedText_->setAlignment(Qt::AlignCenter);
  failedText_->setWordWrap(true);
  failedText_->setStyleSheet("color: gray;");
  auto* tryAgain = new QPushButton(tr("Try Again"), failed);
  tryAgain->setObjectName(tryAgainID);
  tryAgain->setAutoDefault(false);
  connect(tryAgain, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("try_again", view, tryAgainID, "button");
    model_->reload(false);
  });
  failedColumn->addWidget(failedIcon);
  failedColumn->addWidget(failedTitle);
  failedColumn->addWidget(failedText_);
  failedColumn->addWidget(tryAgain, 0, Qt::AlignHCenter);
  failedPage_ = topAligned(failed, 32, content_);

  panes_ = new QSplitter(Qt::Horizontal, content_);
  panes_->setObjectName("keyframe_panes");
  // Neither pane can be dragged shut. Their minimum widths of 400 and 440 add up to 840, which
  // fits the window's usual minimum of 980.
  panes_->setChildrenCollapsible(false);
  versions_ = new KeyframeVersionsPane(*model_, panes_);
  versions_->setMinimumWidth(400);
  settings_ = new KeyframeSettingsPane(*model_, panes_);
  settings_->setMinimumWidth(440);
  panes_->addWidget(versions_);
  panes_->addWidget(settings_);
  panes_->setSizes({520, 560});

  content_->addWidget(loadingPage_);
  content_->addWidget(failedPage_);
  content_->addWidget(panes_);
  return content_;
}

QWidget* TakeKeyframeEditor::makeFooter() {
  auto* footer = new QWidget(this);
  footer->setObjectName("keyframe_footer");
  footer->setAutoFillBackground(true);
  auto* row = new QHBoxLayout(footer);
  row->setContentsMargins(20, 12, 20, 12);
  row->setSpacing(12);
  spinner_ = new QProgressBar(footer);
  spinner_->setObjectName("keyframe_spinner");
  spinner_->setRange(0, 0);
  spinner_->setFixedWidth(40);
  spinner_->setTextVisible(false);
  statusIcon_ = new QLabel(footer);
  statusIcon_->setObjectName("keyframe_status_icon");
  status_ = new QLabel(footer);
  status_->setObjectName("keyframe_status");
  status_->setTextFormat(Qt::PlainText);
  status_->setWordWrap(true);
  status_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  closeHint_ = new QLabel(tr("You can close this window; generation continues."), footer);
  closeHint_->setObjectName("keyframe_close_hint");
  closeHint_->setStyleSheet("color: gray;");
  generate_ = new QPushButton(symbolIcon("sparkles"), tr("Generate Keyframe"), footer);
  generate_->setObjectName(generateID);
  generate_->setAutoDefault(false);
  // Like the button itself, the shortcut does nothing while canGenerate keeps the button disabled.
  generate_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return));
  ProminentButtonStyle::apply(generate_);
  connect(generate_, &QPushButton::clicked, this, [this] {
    const std::string quality = model_->quality();
    // Only these three values are passed on as a quality; any other is reported as none, while the
    // generation itself still uses the model's setting.
    const bool named = quality == "low" || quality == "medium" || quality == "high";
    VellumbrightAnalytics::record("render_keyframe", view, generateID, "button",
                                  named ? std::optional<std::string>(quality) : std::nullopt, model_->model(),
                                  std::nullopt, model_->pg13());
    model_->generate();
  });
  row->addWidget(spinner_, 0, Qt::AlignVCenter);
  row->addWidget(statusIcon_, 0, Qt::AlignVCenter);
  row->addWidget(status_, 1);
  row->addWidget(closeHint_);
  row->addWidget(generate_);
  return footer;
}

// The one place that carries the model into the window, run after every change. It reads
// everything afresh and so does not need to know what changed. The dialogs come last because
// opening or refusing one can change the model and bring control back here, by which time the
// widgets are already set.
void TakeKeyframeEditor::refresh() {
  const auto& state = model_->state();
  const Take& take = model_->effectiveTake();

  title_->setText(qs(model_->title()));
  setWindowTitle(qs(model_->title()));
  subtitle_->setText(qs(model_->subtitle()));
  const auto& navigation = model_->navigation();
  // An editor opened without a host to step through takes has no navigation, and the whole group
  // disappears.
  navigation_->setVisible(navigation.has_value());
  if (navigation) {
    previous_->setEnabled(navigation->hasPrevious);
    next_->setEnabled(navigation->hasNext);
    position_->setText(qs(navigation->position));
  }
  takeLockedRow_->setVisible(take.renderLocked.value_or(false));
  const bool keyframeLocked = state && state->keyframeLocked;
  lock_->setText(keyframeLocked ? tr("Unlock Keyframe") : tr("Lock Keyframe"));
  lock_->setIcon(symbolIcon(keyframeLocked ? "lock.fill" : "lock.open"));
  lock_->setToolTip(keyframeLocked ? tr("Allow choosing, uploading or deleting the selected keyframe again.")
                                   : tr("Protect the selected keyframe from replacement."));
  lock_->setEnabled(model_->lockEnabled());

  // A state wins over an error: if a reload fails while a state is still held, the panes stay in
  // view and the failure page does not replace them.
  if (state) {
    content_->setCurrentWidget(panes_);
  } else if (model_->loadError()) {
    failedText_->setText(qs(*model_->loadError()));
    content_->setCurrentWidget(failedPage_);
  } else {
    content_->setCurrentWidget(loadingPage_);
  }

  const auto status = model_->status();
  using Kind = KeyframeEditorModel::Status::Kind;
  // The spinner and the hint about closing belong to a running job alone.
  spinner_->setVisible(status.kind == Kind::job);
  closeHint_->setVisible(status.kind == Kind::job);
  status_->setText(qs(status.text));
  // These defaults stand for a notice, which is grey and has no icon; a message changes only the
  // icon, and a job only the tone.
  const char* tone = "secondary";
  const char* icon = nullptr;
  switch (status.kind) {
    case Kind::job: tone = "primary"; break;
    case Kind::error: tone = "red"; icon = "exclamationmark.triangle.fill"; break;
    case Kind::result:
      tone = status.failed ? "red" : "green";
      icon = status.failed ? "exclamationmark.triangle.fill" : "checkmark.circle.fill";
      break;
    case Kind::message: icon = "info.circle"; break;
    case Kind::notice: break;
  }
  status_->setProperty("tone", tone);
  // Turns the tone into a style colour. The primary tone gives an empty string, which clears the
  // style sheet below and returns the label to the palette's own text colour.
  const QString colour = qstrcmp(tone, "red") == 0     ? "red"
                         : qstrcmp(tone, "green") == 0 ? "green"
                         : qstrcmp(tone, "primary") == 0 ? ""
                                                         : "gray";
  status_->setStyleSheet(colour.isEmpty() ? QString() : "color: " + colour + ";");
  // Errors and results can be selected, so that their text can be copied.
  const bool selectable = status.kind == Kind::error || status.kind == Kind::result;
  status_->setTextInteractionFlags(selectable ? Qt::TextSelectableByMouse : Qt::NoTextInteraction);
  // Keeps a long text from pushing the footer up. With a line spacing of 16, errors and results
  // get 3 lines, or 52 pixels, and the other kinds 2 lines, or 36 pixels.
  status_->setMaximumHeight(status_->fontMetrics().lineSpacing() * (selectable ? 3 : 2) + 4);
  statusIcon_->setVisible(icon != nullptr);
  if (icon) {
    statusIcon_->setPixmap(
        tintedSymbol(icon, colour == "red" ? QColor(Qt::red) : colour == "green" ? QColor(Qt::darkGreen) : QColor(Qt::gray), 16));
  }
  generate_->setEnabled(model_->canGenerate());
  generate_->setToolTip(qs(model_->generateHelp()));

  presentDeletion();
  presentSheets();
}

// Opens the confirmation once for a request in the model. Every refresh comes through here, so
// deletion_ has to stop a second box while the first is up.
void TakeKeyframeEditor::presentDeletion() {
  const auto& deleting = model_->deleting();
  if (!deleting || deletion_) return;
  auto* box = new QMessageBox(this);
  box->setObjectName("keyframe_delete_dialog");
  box->setWindowTitle(tr("Delete this keyframe version?"));
  box->setText(tr("Delete this keyframe version?"));
  box->setInformativeText(deletionMessage(model_->state() ? &*model_->state() : nullptr, *deleting));
  auto* remove = box->addButton(tr("Delete Version"), QMessageBox::DestructiveRole);
  remove->setObjectName(deleteID);
  auto* cancel = box->addButton(tr("Cancel"), QMessageBox::RejectRole);
  cancel->setObjectName(cancelDeleteID);
  // Return and Escape both lead to Cancel, so a version is deleted only by choosing its own
  // button.
  box->setDefaultButton(cancel);
  box->setEscapeButton(cancel);
  box->setWindowModality(Qt::WindowModal);
  // A copy, because the finished handler below clears the model's request, possibly before the
  // handler of the delete button runs.
  const NativeKeyframeVersion version = *deleting;
  connect(remove, &QPushButton::clicked, this, [this, version] {
    VellumbrightAnalytics::record("delete_version", view, deleteID, "button");
    model_->deleteVersion(version);
  });
  connect(cancel, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("cancel", view, cancelDeleteID, "button");
    model_->setDeleting(std::nullopt);
  });
  // However it goes away, nothing waits for confirmation any more.
  connect(box, &QMessageBox::finished, this, [this, box] {
    // Deleted later and not at once, since the box and its buttons may still be delivering the
    // signal that led here.
    box->deleteLater();
    model_->setDeleting(std::nullopt);
  });
  // Set before the box opens, so a refresh in the meantime sees that one is present.
  deletion_ = box;
  box->open();
}

// Turns the model's three requests, for painting on an image, copying a frame and choosing
// support, into sheets. Each follows the same course: the factory makes the dialog, a pointer
// marks it as shown, and its end clears the request. With no factory, or a null result, the
// request is cleared at once, so it does not remain set with nothing on screen.
void TakeKeyframeEditor::presentSheets() {
  const Sheets& made = sheets();
  if (model_->editingImage() && !paintSheet_) {
    // Copied, as the optional in the model is emptied when the sheet finishes.
    const NativeKeyframeVersion version = *model_->editingImage();
    // The sheet keeps the callback below and may call it when the model no longer exists, so it
    // holds a guarded pointer and not this.
    QPointer<KeyframeEditorModel> model(model_);
    QDialog* sheet = made.paintEditor
                         ? made.paintEditor(*this, version, model_->effectiveTake().renderLocked.value_or(false),
                                            [model](const std::string& id) {
                                              if (!model) return;
                                              // The new version is put in focus first, and the
                                              // reload follows.
                                              model->setFocusedID(id);
                                              model->reload(false);
                                            })
                         : nullptr;
    if (!sheet) {
      model_->setEditingImage(std::nullopt);
    } else {
      paintSheet_ = sheet;
      connect(sheet, &QDialog::finished, this, [this, sheet] {
        sheet->deleteLater();
        model_->setEditingImage(std::nullopt);
      });
      sheet->setWindowModality(Qt::WindowModal);
      sheet->open();
    }
  }
  // The shared course of the two requests that are plain flags. The pointer to a member function
  // tells which flag to clear; the reference to the QPointer is used only during this call and is
  // not captured by the finished handler.
  const auto bindFlag = [this](bool wanted, QPointer<QDialog>& shown, const std::function<QDialog*(TakeKeyframeEditor&)>& factory,
                               void (KeyframeEditorModel::*clear)(bool)) {
    // While a sheet is up, further refreshes stop here. Once it is deleted the QPointer reads as
    // null, and a later request can open a new one.
    if (!wanted || shown) return;
    QDialog* sheet = factory ? factory(*this) : nullptr;
    if (!sheet) {
      (model_->*clear)(false);
      return;
    }
    shown = sheet;
    connect(sheet, &QDialog::finished, this, [this, sheet, clear] {
      sheet->deleteLater();
      (model_->*clear)(false);
    });
    // Modal to this window only, and open returns at once, so the refresh that led here can finish
    // while the sheet is up.
    sheet->setWindowModality(Qt::WindowModal);
    sheet->open();
  };
  bindFlag(model_->copyingFrame(), copySheet_, made.copyPicker, &KeyframeEditorModel::setCopyingFrame);
  bindFlag(model_->choosingSupport(), supportSheet_, made.supportingPicker, &KeyframeEditorModel::setChoosingSupport);
}

}  // namespace vb
