/*
 * Builds a tinted panel in the constructor and afterwards switches what it shows for one
 * credential account. A first show, a window taking focus and a keys-changed signal go through
 * refresh(), which updates saved_ and then calls redraw(); the two setters call redraw() directly
 * and reuse the last saved_. redraw() chooses between hiding the panel, the key rows and the
 * sign-in row. Only the inner panel is hidden, not this widget, so the notice can still receive
 * its first show event.
 */
#include "Vellumbright/DesktopSettings/MissingKeyNotice.hpp"

#include <utility>

#include <QDesktopServices>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QUrl>
#include <QVBoxLayout>
#include <QWindow>

#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/DesktopSettings/SettingsForm.hpp"
#include "Vellumbright/MainWindow/Symbols.hpp"
#include "Vellumbright/Shared/KeysChanged.hpp"
#include "Vellumbright/Shared/SettingsLink.hpp"
#include "VellumbrightCore/CloudProviders/NativeDezeZeriv.hpp"
#include "VellumbrightCore/Services/NativeProviderKey.hpp"

namespace vb {
namespace {

const QColor orange(0xe6, 0x7e, 0x00);

QString qt(const std::string& text) { return QString::fromStdString(text); }

// Both parts are escaped, so an ampersand in an address or a bracket in a name cannot break the
// markup. The two-argument arg() fills both places in one pass; chained calls could take a "%20"
// in the address for a place marker.
QString anchor(const QString& address, const QString& text) {
  return QString("<a href=\"%1\">%2</a>").arg(address.toHtmlEscaped(), text.toHtmlEscaped());
}

}  // namespace

// The empty check comes first because front() on an empty string is undefined. "Gemini" gives
// "needs a Gemini API key"; "xAI" starts with a small x and also gets "a".
std::string MissingKeyNotice::keyLine(const std::string& feature, const std::string& providerName) {
  // Case-sensitive on purpose, as in the settings: "xAI" is said with a consonant.
  const bool vowel = !providerName.empty() && std::string("AEIOU").find(providerName.front()) != std::string::npos;
  return feature + " needs a" + (vowel ? "n" : "") + " " + providerName + " API key";
}

MissingKeyNotice::MissingKeyNotice(std::string account, std::string feature, DezeZerivSignIn::Services signIn,
                                   QWidget* parent)
    : QWidget(parent),
      account_(std::move(account)),
      feature_(std::move(feature)),
      signInServices_(std::move(signIn)),
      keysChanged_(new KeysChanged(this)) {
  setObjectName("missingKeyNotice");
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);

  panel_ = new QWidget;
  panel_->setObjectName("missingKeyPanel");
  panel_->setAttribute(Qt::WA_StyledBackground);
  // The id selector keeps the tint and rounded corners off the child widgets. The colour is the
  // same orange as the text, at alpha 20 of 255, about 8 percent.
  panel_->setStyleSheet("#missingKeyPanel { background: rgba(230, 126, 0, 20); border-radius: 8px; }");
  outer->addWidget(panel_);
  auto* column = new QVBoxLayout(panel_);
  column->setContentsMargins(10, 10, 10, 10);
  column->setSpacing(6);

  auto* heading = new QWidget;
  auto* headingRow = new QHBoxLayout(heading);
  headingRow->setContentsMargins(0, 0, 0, 0);
  headingRow->setSpacing(6);
  symbol_ = new QLabel;
  symbol_->setObjectName("missingKeySymbol");
  line_ = new QLabel;
  line_->setObjectName("missingKeyLine");
  line_->setTextFormat(Qt::PlainText);
  line_->setWordWrap(true);
  QFont semibold = line_->font();
  semibold.setWeight(QFont::DemiBold);
  line_->setFont(semibold);
  settingsForm::colour(line_, orange);
  headingRow->addWidget(symbol_, 0, Qt::AlignTop);
  headingRow->addWidget(line_, 1);
  column->addWidget(heading);

  keyRows_ = new QWidget;
  auto* keyColumn = new QVBoxLayout(keyRows_);
  keyColumn->setContentsMargins(0, 0, 0, 0);
  keyColumn->setSpacing(6);
  // The catalogue's steps are shown as stored.
  steps_ = settingsForm::caption("", "missingKeySteps");
  steps_->setTextFormat(Qt::PlainText);
  steps_->setWordWrap(true);
  keyColumn->addWidget(steps_);
  auto* links = new QHBoxLayout;
  links->setSpacing(12);
  link_ = new QLabel;
  link_->setObjectName(linkID);
  link_->setTextFormat(Qt::RichText);
  link_->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  // The "settings:" address only makes the text clickable; the handler connected below ignores it
  // and calls settingsLink::open().
  settings_ = new QLabel(anchor("settings:", settingsLinkText));
  settings_->setObjectName("missingKeySettingsLink");
  settings_->setTextFormat(Qt::RichText);
  settings_->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  QFont small = link_->font();
  small.setPointSizeF(small.pointSizeF() * settingsForm::captionScale);
  link_->setFont(small);
  settings_->setFont(small);
  links->addWidget(link_);
  links->addWidget(settings_);
  links->addStretch(1);
  keyColumn->addLayout(links);
  column->addWidget(keyRows_);

  connect(link_, &QLabel::linkActivated, this, &MissingKeyNotice::openLink);
  connect(settings_, &QLabel::linkActivated, this, [] { settingsLink::open(); });
  connect(keysChanged_, &KeysChanged::changed, this, &MissingKeyNotice::refresh);
  // Coming back to a form's window after saving a key elsewhere hides the panel there.
  connect(qApp, &QGuiApplication::focusWindowChanged, this, [this](QWindow* window) {
    // The window is null when focus leaves the app, and that case needs no check.
    if (window) refresh();
  });
  // saved_ starts true, so this first pass hides the panel and leaves the keyring unread until the
  // first show.
  redraw();
}

MissingKeyNotice::~MissingKeyNotice() = default;

// saved_ still describes the previous account here; call refresh() afterwards if the new account's
// state is needed at once.
void MissingKeyNotice::setAccount(std::string account) {
  account_ = std::move(account);
  redraw();
}

void MissingKeyNotice::setFeature(std::string feature) {
  feature_ = std::move(feature);
  redraw();
}

// Asks whether the panel would be visible if this notice were shown, so a hidden parent form does
// not turn the answer false.
bool MissingKeyNotice::showing() const { return panel_->isVisibleTo(this); }

void MissingKeyNotice::refresh() {
  saved_ = NativeProviderKey::isSaved(account_);
  redraw();
}

void MissingKeyNotice::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (shownOnce_) return;
  shownOnce_ = true;
  refresh();
}

// Works from account_, feature_ and saved_ alone and can be called repeatedly. An account that is
// neither DezeZeriv nor in the catalogue has nothing to explain, so it hides the panel just as a
// saved key does. Past that return, the else branch can rely on entry holding a value.
void MissingKeyNotice::redraw() {
  const bool dezeZeriv = account_ == NativeDezeZeriv::account;
  const auto entry = dezeZeriv ? std::nullopt : NativeProviderKey::provider(account_);
  if (saved_ || (!dezeZeriv && !entry)) {
    panel_->hide();
    return;
  }
  if (dezeZeriv) {
    symbol_->setPixmap(tintedSymbol("person.badge.key.fill", orange, 16));
    line_->setText(qt(feature_ + " needs you to sign in to DezeZeriv"));
    keyRows_->hide();
    // Made on first need: the row reads the keyring and listens for as long as it lives.
    if (!signIn_) {
      signIn_ = new DezeZerivSignIn(signInServices_);
      panel_->layout()->addWidget(signIn_);
    }
    signIn_->show();
  } else {
    symbol_->setPixmap(tintedSymbol("key.fill", orange, 16));
    line_->setText(qt(keyLine(feature_, entry->name)));
    steps_->setText(qt(entry->steps));
    link_->setText(anchor(qt(entry->url), qt("Get a " + entry->name + " Key")));
    keyRows_->show();
    // The sign-in row is kept for a later switch back, so it must be hidden here or both rows
    // would show together.
    if (signIn_) signIn_->hide();
  }
  panel_->show();
}

void MissingKeyNotice::openLink(const QString& address) {
  VellumbrightAnalytics::record("open_link", view, linkID, "link");
  QDesktopServices::openUrl(QUrl(address));
}

}  // namespace vb
