/*
 * Builds a fixed-width form with two faces, chosen by signedIn_: the reason and an explanation
 * before the sign-in, a ready sentence after it. The embedded sign-in row is not wired to the form
 * directly. A change in the keyring makes KeysChanged fire, readSignedIn asks the keyring, and
 * redraw switches the face. A showing ends in one report to SignInRequests, sent on the top-level
 * window's close event or, failing that, from the destructor. The prompt class listens for
 * requests on behalf of a main window and opens the form by its id.
 */
#include "Vellumbright/DesktopSettings/DezeZerivSignInWindow.hpp"

#include <utility>

#include <QEvent>
#include <QShowEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>

#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/App/WindowRegistry.hpp"
#include "Vellumbright/DesktopSettings/SettingsForm.hpp"
#include "Vellumbright/MainWindow/StudioView.hpp"
#include "Vellumbright/MainWindow/Symbols.hpp"
#include "Vellumbright/Shared/KeysChanged.hpp"
#include "Vellumbright/StudioModel/SignInRequests.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"
#include "VellumbrightCore/CloudProviders/NativeDezeZeriv.hpp"
#include "VellumbrightCore/Services/NativeProviderKey.hpp"

namespace vb {
namespace {

const QColor orange(0xe6, 0x7e, 0x00);
const QColor green(0x2e, 0x9e, 0x44);

// Plain text keeps Qt from reading markup in a sentence, so a reason holding "<b>" shows those
// characters as they are.
QLabel* wrapped(const char* name) {
  auto* label = new QLabel;
  label->setObjectName(name);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  return label;
}

}  // namespace

DezeZerivSignInWindow::DezeZerivSignInWindow(StudioModel& studio, DezeZerivSignIn::Services signIn, QWidget* parent)
    : QWidget(parent), requests_(&studio.signIn()), keysChanged_(new KeysChanged(this)) {
  setObjectName("dezeZerivSignInWindow");
  setFixedWidth(fixedWidth);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 20, 20, 20);
  column->setSpacing(14);

  auto* heading = new QHBoxLayout;
  heading->setSpacing(8);
  symbol_ = new QLabel;
  symbol_->setObjectName("signInSymbol");
  title_ = new QLabel;
  title_->setObjectName("signInTitle");
  QFont titleFont = title_->font();
  titleFont.setPointSizeF(titleFont.pointSizeF() * 1.25);
  titleFont.setWeight(QFont::DemiBold);
  title_->setFont(titleFont);
  heading->addWidget(symbol_);
  heading->addWidget(title_, 1);
  column->addLayout(heading);

  // The sentence comes from the feature that asked; shown as it is and copyable.
  reason_ = wrapped("signInReason");
  reason_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  explanation_ = wrapped("signInExplanation");
  explanation_->setText(QString::fromStdString(
      "DezeZeriv doesn\u2019t use an API key. Click Sign In to DezeZeriv: your browser opens " + NativeDezeZerivBrowser::host() +
      ", you check the code shown here and approve Vellumbright, and rendering can start."));
  QFont callout = explanation_->font();
  callout.setPointSizeF(callout.pointSizeF() * 0.95);
  explanation_->setFont(callout);
  explanation_->setForegroundRole(QPalette::PlaceholderText);
  ready_ = wrapped("signInReady");
  ready_->setText("You can render with DezeZeriv now. If a take stopped for the sign-in, select it and render it again.");
  column->addWidget(reason_);
  column->addWidget(explanation_);
  column->addWidget(ready_);

  auto* divider = new QFrame;
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Sunken);
  column->addWidget(divider);
  // Not kept in a member: the layout gives the row this window as parent, which deletes it, and
  // its outcome arrives through the keyring.
  column->addWidget(new DezeZerivSignIn(std::move(signIn)));

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  button_ = new QPushButton;
  button_->setObjectName(buttonID);
  button_->setAutoDefault(false);
  buttons->addWidget(button_);
  column->addLayout(buttons);

  // Both keys lead to press, but redraw enables only one at a time: Return once signed in, Escape
  // until then.
  done_ = new QShortcut(QKeySequence(Qt::Key_Return), this);
  notNow_ = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  done_->setContext(Qt::WindowShortcut);
  notNow_->setContext(Qt::WindowShortcut);

  connect(button_, &QPushButton::clicked, this, &DezeZerivSignInWindow::press);
  connect(done_, &QShortcut::activated, this, &DezeZerivSignInWindow::press);
  connect(notNow_, &QShortcut::activated, this, &DezeZerivSignInWindow::press);
  connect(keysChanged_, &KeysChanged::changed, this, &DezeZerivSignInWindow::readSignedIn);
  connect(requests_.data(), &SignInRequests::changed, this, &DezeZerivSignInWindow::redraw);
  redraw();
}

DezeZerivSignInWindow::~DezeZerivSignInWindow() {
  // Content that goes without a close event still tells the studio it went.
  report();
}

void DezeZerivSignInWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A spontaneous show, such as a restore from minimised, continues the same showing and keeps its
  // state. Any other show begins a new one and allows one report again; before the first,
  // reported_ is true, so content never shown reports nothing when destroyed.
  if (!event->spontaneous()) {
    // Each showing starts on the asking face without a look at the keyring; the next keys-changed
    // notice brings the stored state in.
    signedIn_ = false;
    reported_ = false;
    if (QWidget* top = window(); top != this) {
      // The close event goes to the top-level window, not to the content inside it. Installing the
      // filter again at a later show does not double it, as Qt keeps one entry per filter object.
      top->installEventFilter(this);
      // The frame follows the content's size hint from here on, so it grows and shrinks as redraw
      // shows and hides sentences.
      if (QLayout* frame = top->layout()) frame->setSizeConstraint(QLayout::SetFixedSize);
    }
    redraw();
  }
}

bool DezeZerivSignInWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window() && event->type() == QEvent::Close) report();
  return QWidget::eventFilter(watched, event);
}

void DezeZerivSignInWindow::readSignedIn() {
  // The notice does not say what changed, so the keyring is asked. After a sign-out this turns the
  // window back to the asking face.
  signedIn_ = NativeProviderKey::isSaved(NativeDezeZeriv::account);
  redraw();
}

void DezeZerivSignInWindow::redraw() {
  if (signedIn_) {
    symbol_->setPixmap(symbolIcon("checkmark.circle.fill").pixmap(20, 20));
    title_->setText("Signed in to DezeZeriv");
    settingsForm::colour(title_, green);
  } else {
    symbol_->setPixmap(tintedSymbol("person.badge.key.fill", orange, 20));
    title_->setText("Sign in to DezeZeriv");
    settingsForm::colour(title_, orange);
  }
  const auto& reason = requests_ ? requests_->dezeZerivSignInReason() : std::nullopt;
  reason_->setText(reason ? QString::fromStdString(*reason) : QString());
  reason_->setVisible(!signedIn_ && reason.has_value());
  explanation_->setVisible(!signedIn_);
  ready_->setVisible(signedIn_);
  button_->setText(signedIn_ ? "Done" : "Not Now");
  done_->setEnabled(signedIn_);
  notNow_->setEnabled(!signedIn_);
}

void DezeZerivSignInWindow::press() {
  VellumbrightAnalytics::record("done", view, buttonID, "button");
  // No report here: the close event reaches eventFilter, which sends it.
  window()->close();
}

void DezeZerivSignInWindow::report() {
  if (reported_) return;
  // Set before the call, so a close event followed by the destructor still makes one report.
  reported_ = true;
  if (requests_) requests_->closeDezeZerivSignIn(signedIn_);
}

void DezeZerivSignInWindow::install(WindowRegistry& windows) {
  windows.registerRoot(windowID, [](WindowRegistry& registry) -> QWidget* {
    return new DezeZerivSignInWindow(registry.studio(), DezeZerivSignIn::Services::of(registry.studio()));
  });
  QPointer<WindowRegistry> registry(&windows);
  windows.onStudioWindow([registry](StudioView& window) {
    // Parented to its main window, the prompt goes with it. The callback holds the registry
    // weakly, so a request after the registry is gone opens nothing.
    new DezeZerivSignInPrompt(registry->studio().signIn(), window, [registry] {
      if (registry) registry->open(windowID);
    });
  });
}

// ---- The prompt

DezeZerivSignInPrompt::DezeZerivSignInPrompt(SignInRequests& requests, QWidget& window, std::function<void()> openWindow)
    : QObject(&window), requests_(&requests), openWindow_(std::move(openWindow)) {
  // A window already on screen has no first show left to wait for, so it is connected at once.
  if (window.isVisible()) {
    watching_ = true;
    connect(&requests, &SignInRequests::dezeZerivSignInRequested, this, &DezeZerivSignInPrompt::requested);
  } else {
    window.installEventFilter(this);
  }
}

bool DezeZerivSignInPrompt::eventFilter(QObject* watched, QEvent* event) {
  // Happens once: without the flag and the filter's removal, hiding and showing the window would
  // connect again, and one request would open the window twice.
  if (!watching_ && event->type() == QEvent::Show && requests_) {
    watching_ = true;
    watched->removeEventFilter(this);
    connect(requests_.data(), &SignInRequests::dezeZerivSignInRequested, this, &DezeZerivSignInPrompt::requested);
  }
  return QObject::eventFilter(watched, event);
}

void DezeZerivSignInPrompt::requested() {
  // The signal alone is not enough: if no reason is set by the time it arrives, nothing opens.
  if (requests_ && requests_->dezeZerivSignInReason()) openWindow_();
}

}  // namespace vb
