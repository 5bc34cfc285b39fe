/*
 * Signs the user in to DezeZeriv from a settings row and shows how that stands. start() makes a
 * Run and launches the runSignIn() coroutine, which fetches a code, opens the sign-in page and
 * polls until tokens arrive, a request fails, the code expires or the run is stopped. The state is
 * in signedIn_, pending_ and message_; code that changes them then calls update(), which sets the
 * row from them. A run must be stopped before run_ is replaced or released, because the coroutine
 * holds its own reference and would go on.
 */
#include "Vellumbright/DesktopSettings/DezeZerivSignIn.hpp"

#include <cmath>
#include <functional>
#include <stop_token>
#include <utility>

#include <QClipboard>
#include <QDateTime>
#include <QDesktopServices>
#include <QFontDatabase>
#include <QFormLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QLocale>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QThreadPool>
#include <QUrl>
#include <QVBoxLayout>

#include "Platform/Clock.hpp"
#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/DesktopSettings/SettingsForm.hpp"
#include "Vellumbright/MainWindow/Symbols.hpp"
#include "Vellumbright/Shared/KeysChanged.hpp"
#include "Vellumbright/StudioModel/EngineCall.hpp"
#include "Vellumbright/StudioModel/SessionTimers.hpp"
#include "Vellumbright/StudioModel/SignInRequests.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"
#include "VellumbrightCore/CloudProviders/NativeDezeZeriv.hpp"
#include "VellumbrightCore/Services/NativeProviderKey.hpp"
#include "VellumbrightCore/Services/NativeSecrets.hpp"

namespace vb {
namespace {

QString qt(const std::string& text) { return QString::fromStdString(text); }

const QColor green(0x2e, 0x9e, 0x44);
const QColor orange(0xe6, 0x7e, 0x00);

QWidget* row(QWidget* first, QWidget* second, int spacing, const char* name) {
  auto* holder = new QWidget;
  holder->setObjectName(name);
  auto* layout = new QHBoxLayout(holder);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing);
  layout->addWidget(first);
  if (second) layout->addWidget(second);
  layout->addStretch(1);
  return holder;
}

QPushButton* button(const QString& text, const char* id) {
  auto* made = new QPushButton(text);
  made->setObjectName(id);
  // Pressing Return in a form never starts a sign-in by itself.
  made->setAutoDefault(false);
  return made;
}

// The time of day of a moment, in the user's locale, without the date.
QString shortTime(double secondsSince1970) {
  // Rounds to whole milliseconds, so 1700000000.25 becomes 1700000000250. The resulting date and
  // time are local, as on the user's clock.
  const auto moment = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::llround(secondsSince1970 * 1000.0)));
  return QLocale().toString(moment.time(), QLocale::ShortFormat);
}

}  // namespace

// One sign-in attempt. Its two stop signals serve different waits: the stop token goes with the
// HTTP requests, the control with the pause between polls, so requestStop() has to raise both.
// Widget and coroutine share the object, which therefore outlives a destroyed widget for as long
// as the coroutine needs it.
struct DezeZerivSignIn::Run {
  std::stop_source stop;
  std::shared_ptr<TaskControl> control = std::make_shared<TaskControl>();

  bool stopped() const { return stop.stop_requested(); }
  void requestStop() {
    stop.request_stop();
    control->cancel();
  }
};

DezeZerivSignInServices DezeZerivSignInServices::of(StudioModel& studio) {
  return {studio.pools().longJobs, studio.sharedTimers()};
}

DezeZerivSignIn::DezeZerivSignIn(Services services, QWidget* parent)
    : QWidget(parent), services_(std::move(services)), keysChanged_(new KeysChanged(this)) {
  setObjectName("dezeZerivSignIn");
  signedIn_ = NativeProviderKey::isSaved(NativeDezeZeriv::account);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  column->setAlignment(Qt::AlignLeft | Qt::AlignTop);

  auto* statusForm = new QFormLayout;
  statusForm->setContentsMargins(0, 0, 0, 0);
  statusIcon_ = new QLabel;
  statusIcon_->setObjectName("dezeZerivStatusIcon");
  statusIcon_->setTextFormat(Qt::PlainText);
  status_ = new QLabel;
  status_->setObjectName("dezeZerivStatus");
  status_->setTextFormat(Qt::PlainText);
  auto* statusLabel = new QLabel("Status");
  statusLabel->setObjectName("dezeZerivStatusLabel");
  statusLabel->setTextFormat(Qt::PlainText);
  statusForm->addRow(statusLabel, row(statusIcon_, status_, 4, "dezeZerivStatusRow"));
  column->addLayout(statusForm);

  waiting_ = new QWidget;
  waiting_->setObjectName("dezeZerivWaiting");
  auto* waitingColumn = new QVBoxLayout(waiting_);
  waitingColumn->setContentsMargins(0, 0, 0, 0);
  waitingColumn->setSpacing(6);
  QLabel* steps = settingsForm::caption("1. Open the sign-in page (it opened in your browser). 2. Check that it shows "
                                        "this code. 3. Approve Vellumbright.",
                                        "dezeZerivSteps");
  waitingColumn->addWidget(steps);
  code_ = new QLabel;
  code_->setObjectName("dezeZerivCode");
  code_->setTextFormat(Qt::PlainText);
  code_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  QFont codeFont = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  // Scaled from the widget's own font: 10 pt gives a 14 pt code.
  codeFont.setPointSizeF(font().pointSizeF() * 1.4);
  codeFont.setWeight(QFont::DemiBold);
  code_->setFont(codeFont);
  QPushButton* copy = button("Copy Code", copyID);
  QFont small = copy->font();
  small.setPointSizeF(small.pointSizeF() * settingsForm::captionScale);
  copy->setFont(small);
  QWidget* codeRow = row(code_, copy, 10, "dezeZerivCodeRow");
  static_cast<QHBoxLayout*>(codeRow->layout())->setAlignment(Qt::AlignVCenter);
  waitingColumn->addWidget(codeRow);
  link_ = new QLabel;
  link_->setObjectName(linkID);
  link_->setTextFormat(Qt::RichText);
  // With external links off, Qt emits linkActivated instead of opening the page itself, so
  // openLink() can record the click first.
  link_->setOpenExternalLinks(false);
  link_->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  QFont callout = link_->font();
  callout.setPointSizeF(callout.pointSizeF() * 0.95);
  link_->setFont(callout);
  waitingColumn->addWidget(link_);
  QPushButton* open = button("Open Sign-In Page", openID);
  QPushButton* stop = button("Cancel", cancelID);
  waitingColumn->addWidget(row(open, stop, 6, "dezeZerivWaitingButtons"));
  expiry_ = settingsForm::caption("", "dezeZerivExpiry");
  waitingColumn->addWidget(expiry_);
  column->addWidget(waiting_);

  signIn_ = button("", signInID);
  signOut_ = button("Sign Out", signOutID);
  buttons_ = row(signIn_, signOut_, 6, "dezeZerivButtons");
  column->addWidget(buttons_);

  messageLine_ = settingsForm::caption("", "dezeZerivMessage");
  column->addWidget(messageLine_);
  column->addWidget(settingsForm::caption("Vellumbright asks DezeZeriv for models, credits and generations (read and "
                                          "create). API and MCP access comes with DezeZeriv\u2019s monthly plans; "
                                          "renders and images use your DezeZeriv credits.",
                                          "dezeZerivAbout"));

  connect(signIn_, &QPushButton::clicked, this, &DezeZerivSignIn::start);
  connect(signOut_, &QPushButton::clicked, this, &DezeZerivSignIn::signOut);
  connect(copy, &QPushButton::clicked, this, &DezeZerivSignIn::copyCode);
  connect(open, &QPushButton::clicked, this, &DezeZerivSignIn::openPage);
  connect(stop, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("cancel", view, cancelID, "button");
    cancel();
  });
  connect(link_, &QLabel::linkActivated, this, &DezeZerivSignIn::openLink);
  connect(keysChanged_, &KeysChanged::changed, this, &DezeZerivSignIn::readSignedIn);
  // This is the class's own update(), which hides QWidget::update(). It must come after the
  // widgets it touches have been made.
  update();
}

// The coroutine may still be waiting when the widget goes. The stop makes it return at its next
// check, before it touches a member.
DezeZerivSignIn::~DezeZerivSignIn() {
  if (run_) run_->requestStop();
}

void DezeZerivSignIn::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // A minimised window still shows the row; only a row taken off the screen stops polling.
  if (!event->spontaneous() && run_) run_->requestStop();
}

void DezeZerivSignIn::start() {
  VellumbrightAnalytics::record("save_to_keychain", view, signInID, "button");
  // The old run is stopped before run_ points to the new one; otherwise two polls could write the
  // same fields.
  if (run_) run_->requestStop();
  message_ = startingLine;
  update();
  run_ = std::make_shared<Run>();
  // The task is not kept: a QCoro task starts at once and goes on without its task object, and
  // run_ is the handle for stopping it.
  runSignIn(run_);
}

// signedIn_ is left alone, so a user who cancels a repeated sign-in is still shown as signed in.
void DezeZerivSignIn::cancel() {
  if (run_) run_->requestStop();
  run_.reset();
  pending_.reset();
  message_.clear();
  update();
}

// Ends the waiting view with a reason. signedIn_ stays as it was, so a failed repeat does not read
// as a sign-out.
void DezeZerivSignIn::fail(const std::string& sentence) {
  pending_.reset();
  message_ = sentence;
  update();
}

QCoro::Task<> DezeZerivSignIn::runSignIn(std::shared_ptr<Run> run) {
  QPointer<DezeZerivSignIn> self(this);
  QThreadPool* pool = services_.pool ? services_.pool : QThreadPool::globalInstance();
  std::shared_ptr<SessionTimers> timers = services_.timers ? services_.timers : std::make_shared<RealSessionTimers>();
  const platform::HttpSend fetch = SignInRequests::signInFetch(run->stop.get_token());

  // The work captures its data by value and not the widget, because it runs on a pool thread and
  // the widget may be destroyed meanwhile.
  std::function<NativeDezeZerivSignIn()> registering = [fetch] { return NativeDezeZeriv::startSignIn(fetch); };
  auto starting = detail::awaitOnPool(QPointer<QObject>(this), pool, std::move(registering));
  auto started = co_await starting;
  // A stopped run ends here silently, whatever its request brought back.
  if (started.dropped || run->stopped()) co_return;
  if (started.failed()) {
    fail(started.failure->message);
    co_return;
  }
  const NativeDezeZerivSignIn signIn = *started.value;
  // The code's lifetime is counted on the monotonic clock, so a change of the computer's time
  // neither ends the wait early nor stretches it.
  const double deadline = timers->now() + (signIn.expiresAt - platform::Clock::now());
  // From here update() shows the code and hides the sign-in buttons, so the row has changed before
  // the browser is asked to open the page.
  pending_ = signIn;
  message_.clear();
  update();
  QDesktopServices::openUrl(QUrl(qt(signIn.link)));

  // Tested before each wait, so one last request may still go out after the code expired.
  while (!run->stopped() && timers->now() < deadline) {
    // Each round waits before it asks. With now() at 50 and 600 seconds left, the deadline is 650;
    // at an interval of 5, a wait begun at 649 ends at 654 and is still followed by a request.
    auto pausing = timers->sleep(signIn.interval, run->control);
    const bool slept = co_await pausing;
    if (!self || !slept || run->stopped()) co_return;
    std::function<std::optional<NativeDezeZerivTokens>()> asking = [fetch, signIn] {
      return NativeDezeZeriv::finishSignIn(signIn, fetch);
    };
    auto polling = detail::awaitOnPool(QPointer<QObject>(this), pool, std::move(asking));
    auto polled = co_await polling;
    // Must stay ahead of any use of members: a destroyed widget has stopped its run, and this is
    // where the coroutine notices.
    if (polled.dropped || run->stopped()) co_return;
    if (polled.failed()) {
      fail(polled.failure->message);
      co_return;
    }
    const std::optional<NativeDezeZerivTokens>& tokens = *polled.value;
    // An answer without tokens is no failure: the next round waits and asks again until the
    // deadline.
    if (!tokens) continue;
    try {
      // signedIn_ turns true only after the tokens are stored; when storing throws, the reason is
      // shown and the old state stays.
      NativeDezeZeriv::saveTokens(*tokens);
    } catch (const std::exception& failure) {
      fail(failure.what());
      co_return;
    }
    pending_.reset();
    signedIn_ = true;
    message_ = signedInLine;
    update();
    // Posted after the save, so listeners that read the stored key find the new tokens.
    KeysChanged::post();
    co_return;
  }
  if (run->stopped()) co_return;
  pending_.reset();
  message_ = expiredLine;
  update();
}

void DezeZerivSignIn::signOut() {
  VellumbrightAnalytics::record("remove_credential", view, signOutID, "button");
  try {
    NativeSecrets::save("", NativeDezeZeriv::account);
  } catch (const std::exception& failure) {
    // Not signed out: say why, and show the sign-in as the keyring now answers, if it can.
    message_ = failure.what();
    // If this question throws too, signedIn_ keeps its previous value, and the message from the
    // first failure is the one shown.
    try {
      signedIn_ = NativeSecrets::contains(NativeDezeZeriv::account);
    } catch (const std::exception&) {
    }
    update();
    return;
  }
  signedIn_ = false;
  message_ = signedOutLine;
  update();
  KeysChanged::post();
}

void DezeZerivSignIn::copyCode() {
  VellumbrightAnalytics::record("copy", view, copyID, "button");
  if (!pending_) return;
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->clear();
  auto* data = new QMimeData;
  data->setText(qt(pending_->code));
  // The clipboard takes ownership of data, so it is not deleted here.
  clipboard->setMimeData(data);
}

void DezeZerivSignIn::openPage() {
  VellumbrightAnalytics::record("open_link", view, openID, "button");
  if (pending_) QDesktopServices::openUrl(QUrl(qt(pending_->link)));
}

// Opens the same address as openPage(); only the recorded control differs, so clicks on the link
// and on the button can be told apart.
void DezeZerivSignIn::openLink() {
  VellumbrightAnalytics::record("open_link", view, linkID, "link");
  if (pending_) QDesktopServices::openUrl(QUrl(qt(pending_->link)));
}

// Runs on the KeysChanged signal, so a key saved or removed elsewhere shows up in this row.
void DezeZerivSignIn::readSignedIn() {
  signedIn_ = NativeProviderKey::isSaved(NativeDezeZeriv::account);
  update();
}

void DezeZerivSignIn::update() {
  const int size = status_->fontMetrics().height();
  // signedIn_ is tested first: during a repeated sign-in the status stays "Signed in" while the
  // code and its buttons are shown below. Otherwise pending_ decides between waiting and not
  // signed in.
  if (signedIn_) {
    status_->setText("Signed in");
    settingsForm::colour(status_, green);
    statusIcon_->setPixmap(tintedSymbol("checkmark.circle.fill", green, size));
  } else if (!pending_) {
    status_->setText("Not signed in");
    settingsForm::colour(status_, orange);
    statusIcon_->setPixmap(tintedSymbol("exclamationmark.circle", orange, size));
  } else {
    status_->setText(qt("Waiting for approval on " + NativeDezeZerivBrowser::host()));
    settingsForm::colour(status_, orange);
    statusIcon_->setPixmap(tintedSymbol("hourglass", orange, size));
  }

  // The waiting block and the button row exclude each other, so no second sign-in can be started
  // by button while a code is pending.
  waiting_->setVisible(pending_.has_value());
  buttons_->setVisible(!pending_);
  if (pending_) {
    code_->setText(qt(pending_->code));
    const QString address = qt(pending_->link);
    // The address is escaped so that a quote in it cannot end the attribute. The two-argument
    // arg() fills both places in one pass; with two single calls, a %2F in the first address would
    // be taken for the second place.
    link_->setText(QString("<a href=\"%1\">%2</a>").arg(address.toHtmlEscaped(), address.toHtmlEscaped()));
    expiry_->setText("The code expires at " + shortTime(pending_->expiresAt));
  }
  signIn_->setText(signedIn_ ? "Sign In Again\u2026" : "Sign In to DezeZeriv\u2026");
  signOut_->setVisible(signedIn_);

  messageLine_->setText(qt(message_));
  // Hidden when empty, so the line leaves no gap in the column.
  messageLine_->setVisible(!message_.empty());
}

}  // namespace vb
