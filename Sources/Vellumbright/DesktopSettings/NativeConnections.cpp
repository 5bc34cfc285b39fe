/*
 * Lays out the tab once and then redraws it from four pieces of state: the chosen service id, the
 * last vault answer, the message and the text in the key field. Choosing, saving and removing each
 * change some of that state and end in refreshCredentialStatus(), which asks the vault again and
 * calls update(). Showing the tab, the app becoming active and a keys-changed signal take the same
 * path. update() does not touch the vault, so it can run on each change of the key text.
 */
#include "Vellumbright/DesktopSettings/NativeConnections.hpp"

#include <utility>

#include <QApplication>
#include <QComboBox>
#include <QDesktopServices>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QUrl>
#include <QVBoxLayout>

#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/DesktopSettings/DesktopSettings.hpp"
#include "Vellumbright/DesktopSettings/SettingsForm.hpp"
#include "Vellumbright/Shared/KeysChanged.hpp"
#include "VellumbrightCore/CloudProviders/NativeDezeZeriv.hpp"
#include "VellumbrightCore/Services/NativeProviderKey.hpp"
#include "VellumbrightCore/Services/NativeSecrets.hpp"

namespace vb {
namespace {

QString qt(const std::string& text) { return QString::fromStdString(text); }

// Prefers the desktop theme's icon and falls back to the widget style's own when the theme lacks
// that name, so the status has a picture on desktops without an icon theme.
QIcon statusIconOf(bool saved) {
  const char* theme = saved ? "emblem-ok" : "dialog-warning";
  if (QIcon::hasThemeIcon(theme)) return QIcon::fromTheme(theme);
  return QApplication::style()->standardIcon(saved ? QStyle::SP_DialogApplyButton : QStyle::SP_MessageBoxWarning);
}

// Makes a form for a widget nested inside another form; without margins of its own, its rows are
// not inset a second time.
QFormLayout* rows(QWidget* owner) {
  auto* form = new QFormLayout(owner);
  form->setContentsMargins(0, 0, 0, 0);
  return form;
}

}  // namespace

// The list is built on the first call and shared afterwards, so the returned reference stays
// valid. The label is what the picker shows; the id travels as item data and becomes provider_, so
// changing an id changes the account under which that key is looked up.
const std::vector<NativeConnections::Service>& NativeConnections::services() {
  static const std::vector<Service> all{
      {"Vast.ai", "vast"},       {"xAI / Grok", "xai"},        {"OpenAI", "openai"},
      {"fal", "fal"},            {"Higgsfield", "higgsfield"}, {"HeyGen", "heygen"},
      {"DezeZeriv", NativeDezeZeriv::account}, {"ElevenLabs", "elevenlabs"}, {"Gemini", "gemini"},
      {"Anthropic", "anthropic"},
  };
  return all;
}

// The empty check protects front(). "OpenAI" gives "How to get an OpenAI key", while "xAI" gives
// "How to get a xAI key" because the small x is not in the list.
std::string NativeConnections::heading(const std::string& name) {
  // Case-sensitive on purpose: "xAI" is said with a consonant.
  const bool vowel = !name.empty() && std::string("AEIOU").find(name.front()) != std::string::npos;
  return std::string("How to get a") + (vowel ? "n" : "") + " " + name + " key";
}

// Registers a function that builds the tab when it is called; nothing is created here. The widget
// it returns has no parent yet. The studio model supplies the services on which the sign-in row
// runs.
void NativeConnections::install() {
  DesktopSettings::registerTab(DesktopSettings::connections,
                               [](StudioModel& studio, WindowRegistry&) -> QWidget* {
                                 return new NativeConnections(DezeZerivSignIn::Services::of(studio));
                               });
}

NativeConnections::NativeConnections(DezeZerivSignIn::Services signIn, QWidget* parent)
    : QWidget(parent), keysChanged_(new KeysChanged(this)) {
  QVBoxLayout* column = settingsForm::column(this);

  QFormLayout* credentials = settingsForm::section(column, "Credentials in the keyring", "credentialsSection");
  service_ = new QComboBox;
  service_->setObjectName(serviceID);
  service_->setAccessibleName("Service");
  for (const Service& service : services()) service_->addItem(service.label, QString(service.id));
  // Selects the entry for the starting provider_, "xai", which is index 1 in the list. This comes
  // before the signals are connected, so the initial selection is neither recorded as a user's
  // change nor followed by a vault read.
  service_->setCurrentIndex(service_->findData(qt(provider_)));
  credentials->addRow("Service", service_);

  keyRows_ = new QWidget;
  keyRows_->setObjectName("keyRows");
  QFormLayout* keyForm = rows(keyRows_);
  key_ = new QLineEdit;
  key_->setObjectName(keyID);
  key_->setEchoMode(QLineEdit::Password);
  key_->setPlaceholderText("API key");
  key_->setAccessibleName("API key");
  keyForm->addRow("API key", key_);
  auto* buttons = new QWidget;
  auto* buttonRow = new QHBoxLayout(buttons);
  buttonRow->setContentsMargins(0, 0, 0, 0);
  save_ = new QPushButton("Save to Keyring");
  save_->setObjectName(saveID);
  remove_ = new QPushButton("Remove Credential");
  remove_->setObjectName(removeID);
  buttonRow->addWidget(save_);
  buttonRow->addWidget(remove_);
  buttonRow->addStretch(1);
  settingsForm::line(keyForm, buttons);
  messageLine_ = settingsForm::caption("", "connectionsMessage");
  // Messages may be the text of a caught exception, so they are shown literally and not as markup.
  messageLine_->setTextFormat(Qt::PlainText);
  // An empty message still keeps its line, so the rows below do not jump.
  messageLine_->setMinimumHeight(messageLine_->fontMetrics().height());
  settingsForm::line(keyForm, messageLine_);

  instructions_ = new QWidget;
  instructions_->setObjectName("keyInstructions");
  QFormLayout* instructionForm = rows(instructions_);
  auto* status = new QWidget;
  status->setObjectName("keyStatus");
  auto* statusRow = new QHBoxLayout(status);
  statusRow->setContentsMargins(0, 0, 0, 0);
  statusIcon_ = new QLabel;
  statusIcon_->setObjectName("keyStatusIcon");
  statusText_ = new QLabel;
  statusText_->setObjectName("keyStatusText");
  statusRow->addWidget(statusIcon_);
  statusRow->addWidget(statusText_);
  statusRow->addStretch(1);
  instructionForm->addRow("Status", status);
  auto* how = new QWidget;
  auto* howColumn = new QVBoxLayout(how);
  howColumn->setContentsMargins(0, 0, 0, 0);
  howColumn->setSpacing(4);
  heading_ = new QLabel;
  heading_->setObjectName("keyHeading");
  heading_->setTextFormat(Qt::PlainText);
  QFont semibold = heading_->font();
  semibold.setWeight(QFont::DemiBold);
  heading_->setFont(semibold);
  steps_ = settingsForm::caption("", "keySteps");
  steps_->setTextFormat(Qt::PlainText);
  steps_->setWordWrap(true);
  link_ = new QLabel;
  link_->setObjectName("keyLink");
  link_->setTextFormat(Qt::RichText);
  // With external links on, QLabel would open the address itself and not emit linkActivated, and
  // openLink() would not run.
  link_->setOpenExternalLinks(false);
  link_->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  howColumn->addWidget(heading_);
  howColumn->addWidget(steps_);
  howColumn->addWidget(link_);
  settingsForm::line(instructionForm, how);
  // The instructions sit inside keyRows_, so hiding the key rows for DezeZeriv hides them too,
  // whatever their own visibility flag says.
  settingsForm::line(keyForm, instructions_);
  settingsForm::line(credentials, keyRows_);

  dezeZerivRows_ = new QWidget;
  dezeZerivRows_->setObjectName("dezeZerivRows");
  auto* dezeZerivColumn = new QVBoxLayout(dezeZerivRows_);
  dezeZerivColumn->setContentsMargins(0, 0, 0, 0);
  auto* divider = new QFrame;
  divider->setObjectName("dezeZerivDivider");
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Sunken);
  auto* apiHeading = new QLabel(dezeZerivHeading);
  apiHeading->setObjectName("dezeZerivAPIHeading");
  apiHeading->setTextFormat(Qt::PlainText);
  QFont headline = apiHeading->font();
  headline.setWeight(QFont::DemiBold);
  headline.setPointSizeF(headline.pointSizeF() * 1.15);
  apiHeading->setFont(headline);
  dezeZerivColumn->addWidget(divider);
  dezeZerivColumn->addWidget(apiHeading);
  // The sign-in row is created at once and kept for the life of the tab; update() only shows or
  // hides the rows around it. The services are moved from here, so signIn must not be used below
  // this point.
  dezeZerivSignIn_ = new DezeZerivSignIn(std::move(signIn));
  dezeZerivColumn->addWidget(dezeZerivSignIn_);
  settingsForm::line(credentials, dezeZerivRows_);

  settingsForm::line(credentials, settingsForm::caption("Render server (Comfy bridge) keys belong to each server. Set them "
                                                        "in Settings \u2192 Render Servers.",
                                                        "renderServerKeysCaption"));
  settingsForm::line(credentials,
                     settingsForm::caption("Keyframe generation uses the xAI, OpenAI, Gemini key or DezeZeriv sign-in for "
                                           "the selected image model. Other provider credentials can be stored in "
                                           "preparation for their native adapters. No provider call is made when you "
                                           "save a key.",
                                           "keyframeKeysCaption"));

  QFormLayout* backup = settingsForm::section(column, "Password-protected API-key backup", "keyBackupSection");
  settingsForm::line(backup, settingsForm::text("Export provider and saved render-server API keys in an encrypted file. "
                                                "Import requires the password. Render-server configuration is not "
                                                "included."));
  auto* backupButtons = new QWidget;
  auto* backupRow = new QHBoxLayout(backupButtons);
  backupRow->setContentsMargins(0, 0, 0, 0);
  // Offered once the backup sheet exists.
  auto* exportKeys = new QPushButton("Export Encrypted Keys\u2026");
  exportKeys->setObjectName(exportID);
  exportKeys->setEnabled(false);
  auto* importKeys = new QPushButton("Import Encrypted Keys\u2026");
  importKeys->setObjectName(importID);
  importKeys->setEnabled(false);
  backupRow->addWidget(exportKeys);
  backupRow->addWidget(importKeys);
  backupRow->addStretch(1);
  settingsForm::line(backup, backupButtons);

  QFormLayout* pg13 = settingsForm::section(column, "PG-13 adaptation", "pg13Section");
  // Chosen here once the model picker exists.
  auto* model = new QComboBox;
  model->setObjectName("pg13Model");
  model->setAccessibleName("PG-13 model");
  model->setEnabled(false);
  pg13->addRow("PG-13 model", model);
  settingsForm::line(pg13, settingsForm::caption("Two passes: analyze the full prompt, then rewrite from that analysis. "
                                                 "Only the adapted keyframe prompt is sent to the image model; the take "
                                                 "text is not replaced. The chosen model\u2019s provider key is required "
                                                 "for adaptation, including the automatic retry after a safety rejection "
                                                 "or image HTTP 400.",
                                                 "pg13Caption"));
  column->addStretch(1);

  // Connected after the widgets are filled, so the slots run only for later changes and find each
  // member pointer set.
  connect(service_, &QComboBox::currentIndexChanged, this, &NativeConnections::chooseService);
  // textChanged also fires when code clears the field, so the Save button turns off after a save
  // or a change of service. The textEdited connection below fires only for the user's own edits,
  // which keeps those clears out of the analytics.
  connect(key_, &QLineEdit::textChanged, this, &NativeConnections::update);
  connect(key_, &QLineEdit::textEdited, this,
          [] { VellumbrightAnalytics::textEdited("save_to_keychain", view, keyID, "secure_field"); });
  connect(save_, &QPushButton::clicked, this, &NativeConnections::save);
  connect(remove_, &QPushButton::clicked, this, &NativeConnections::remove);
  connect(link_, &QLabel::linkActivated, this, &NativeConnections::openLink);
  // The user may have changed a key in another program while this one was in the background, so
  // the status is read again on return.
  connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
    if (state == Qt::ApplicationActive) refreshCredentialStatus();
  });
  connect(keysChanged_, &KeysChanged::changed, this, &NativeConnections::refreshCredentialStatus);
  // Draws the initial state without asking the vault; hasSavedCredential_ stays false until the
  // first show event reads it.
  update();
}

// Runs on each show, not just the first, so coming back to the tab reads the status afresh.
void NativeConnections::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  refreshCredentialStatus();
}

// A successful read leaves message_ alone, which lets "Saved securely." survive the refresh that
// follows a save. A failed read replaces the message and clears the flag, which also turns the
// Remove button off. Either way update() runs, so the rows match the new state.
void NativeConnections::refreshCredentialStatus() {
  try {
    hasSavedCredential_ = NativeSecrets::contains(provider_);
  } catch (const std::exception& failure) {
    hasSavedCredential_ = false;
    message_ = failure.what();
  }
  update();
}

// The index is -1 when the picker has no selection, and the previous service is then kept.
// provider_ must be set before the refresh, which looks up that account. Clearing the field
// prevents a key typed for one service from being saved under the next, and clearing the message
// drops the last service's result.
void NativeConnections::chooseService(int index) {
  if (index < 0) return;
  provider_ = service_->itemData(index).toString().toStdString();
  VellumbrightAnalytics::changed("change_service", view, serviceID, "picker", provider_);
  key_->clear();
  message_.clear();
  refreshCredentialStatus();
}

// On success the field is emptied, so the key does not linger in the window; if the vault throws,
// the typed text stays for another try and the error becomes the message.
void NativeConnections::save() {
  VellumbrightAnalytics::record("save_to_keychain", view, saveID, "button");
  // Strips whitespace picked up while pasting: "  abc " is stored as "abc". update() applies the
  // same trim when it enables the button, so text made only of spaces cannot be submitted by a
  // click.
  const std::string trimmed = key_->text().trimmed().toStdString();
  try {
    NativeSecrets::save(trimmed, provider_);
    key_->clear();
    message_ = savedLine;
    // Posted only after the vault has accepted the key, so a listener that reads the vault in
    // response finds the new state.
    KeysChanged::post();
  } catch (const std::exception& failure) {
    message_ = failure.what();
  }
  refreshCredentialStatus();
}

// Acts on the chosen service only and leaves any text in the key field, so a replacement already
// typed can still be saved. Other listeners are told only if the vault call succeeds.
void NativeConnections::remove() {
  VellumbrightAnalytics::record("remove_credential", view, removeID, "button");
  try {
    NativeSecrets::save("", provider_);
    message_ = removedLine;
    KeysChanged::post();
  } catch (const std::exception& failure) {
    message_ = failure.what();
  }
  // Reads the state back from the vault instead of assuming the outcome, so after a failure the
  // Remove button still reflects what is stored.
  refreshCredentialStatus();
}

// Receives the address from the link that update() wrote, records the click and hands the address
// to the desktop's default handler.
void NativeConnections::openLink(const QString& address) {
  VellumbrightAnalytics::record("open_link", view, linkID, "link");
  QDesktopServices::openUrl(QUrl(address));
}

// Hides QWidget::update() by name: a plain update() call in this class refreshes the contents of
// the rows, it does not merely schedule a repaint. It is the one place that sets visibility,
// enabled states and texts after construction, so code that changes the state must end here.
void NativeConnections::update() {
  const bool dezeZeriv = provider_ == NativeDezeZeriv::account;
  // The two groups get opposite values, so one is shown for each choice of service.
  keyRows_->setVisible(!dezeZeriv);
  dezeZerivRows_->setVisible(dezeZeriv);
  save_->setEnabled(!key_->text().trimmed().isEmpty());
  remove_->setEnabled(hasSavedCredential_);
  messageLine_->setText(qt(message_));

  // A service without a catalogue entry can still have its key saved and removed; it just shows no
  // status or instructions. The return is needed because the lines below read entry.
  const auto entry = NativeProviderKey::provider(provider_);
  instructions_->setVisible(entry.has_value());
  if (!entry) return;
  statusText_->setText(hasSavedCredential_ ? "Key saved" : "No key saved");
  const QColor colour = hasSavedCredential_ ? QColor(0x2e, 0x9e, 0x44) : QColor(0xe6, 0x7e, 0x00);
  settingsForm::colour(statusText_, colour);
  // Sizes the icon to the height of a text line, so it follows the user's font size.
  const int size = statusText_->fontMetrics().height();
  statusIcon_->setPixmap(statusIconOf(hasSavedCredential_).pixmap(size, size));
  heading_->setText(qt(heading(entry->name)));
  steps_->setText(qt(entry->steps));
  // The address and the name are both escaped before they enter the markup. Filling both places in
  // one arg() call keeps percent signs inside the address from being taken for place markers.
  link_->setText(QString("<a href=\"%1\">%2</a>")
                     .arg(qt(entry->url).toHtmlEscaped(), qt("Get a " + entry->name + " Key").toHtmlEscaped()));
}

}  // namespace vb
