/*
 * Runs the DezeZeriv sign-in row through the device-code flow: register a client, ask for a code,
 * open the approval page, poll for tokens and keep them in the keyring. A click starts the work on
 * the studio's pool, a loopback server answers, and polling sleeps on a manual clock, so the tests
 * decide when the next token request leaves. Because work runs in the background, a test waits
 * until the run sleeps or the waiting block is gone before it advances the clock again. The
 * fixture holds what the tests compare: server requests, recorded events, opened addresses, key
 * notices and the raw keyring entry.
 */
#include "Vellumbright/DesktopSettings/DezeZerivSignIn.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <QClipboard>
#include <QComboBox>
#include <QDateTime>
#include <QGuiApplication>
#include <QLocale>
#include <QMimeData>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "../StudioTestSupport.hpp"
#include "../UrlOpener.hpp"
#include "Platform/Notifications.hpp"
#include "Platform/Uuid.hpp"
#include "Platform/Vault.hpp"
#include "SettingsTestSupport.hpp"
#include "Vellumbright/DesktopSettings/NativeConnections.hpp"
#include "Vellumbright/Shared/KeysChanged.hpp"
#include "VellumbrightCore/CloudProviders/DezeZerivOAuthServer.hpp"
#include "VellumbrightCore/CloudProviders/NativeDezeZeriv.hpp"
#include "VellumbrightCore/Services/NativeSecrets.hpp"
#include "VellumbrightCore/Services/NativeServiceAddresses.hpp"

namespace vb {
namespace {

using nlohmann::json;

// The code and the link below must stay in step with device(), which appends the user code to the
// same address for verification_uri_complete.
const std::string code = "WXYZ-1234";
const std::string link = "https://dezezeriv.test/device?code=WXYZ-1234";
// The tests look for at-1 and rt-1 in the keyring after an approval, while storeTokens() writes
// "old", so new tokens can be told from earlier ones.
const std::string approved = R"({"access_token":"at-1","refresh_token":"rt-1","expires_in":3600,"scope":"models:read"})";

// The answer names an interval of 2 seconds, yet the tests expect requests 5 seconds apart, so the
// row's own spacing is what they measure.
std::string device(const std::string& userCode, const std::string& deviceCode, int expiresIn = 600) {
  return json{{"device_code", deviceCode},
              {"user_code", userCode},
              {"verification_uri", "https://dezezeriv.test/device"},
              {"verification_uri_complete", "https://dezezeriv.test/device?code=" + userCode},
              {"interval", 2},
              {"expires_in", expiresIn}}
      .dump();
}

std::string oauthError(const std::string& error) { return json{{"error", error}}.dump(); }

// One sign-in row in a window of its own, run on the studio's pool and manual clock.
struct Row {
  // The window has to be shown, because isVisible() is false for children of a hidden window and
  // the checks below depend on it.
  explicit Row(StudioModel& studio) {
    auto* layout = new QVBoxLayout(&window);
    row = new DezeZerivSignIn(DezeZerivSignIn::Services::of(studio));
    layout->addWidget(row);
    window.show();
  }
  template <class T = QWidget>
  T* in(const char* name) const {
    // findChild gives null for an unknown name, so callers that dereference the result expect the
    // widget to exist.
    return row->findChild<T*>(name);
  }
  QString text(const char* name) const {
    auto* label = in<QLabel>(name);
    // The marker makes a comparison fail with the name of the absent label in its output, where a
    // null pointer would crash the test.
    return label ? label->text() : QString("<missing %1>").arg(name);
  }
  QString status() const { return text("dezeZerivStatus"); }
  // A hidden message reads as empty, so comparing with "" checks that the user sees no message,
  // whatever text the label still holds.
  QString message() const { return in<QLabel>("dezeZerivMessage")->isVisible() ? text("dezeZerivMessage") : QString(); }
  // This is also false while the whole window is hidden, so a test that hides the window must show
  // it again before asking.
  bool waiting() const { return in("dezeZerivWaiting")->isVisible(); }
  QPushButton* button(const char* id) const { return in<QPushButton>(id); }
  QColor statusColour() const { return in<QLabel>("dezeZerivStatus")->palette().color(QPalette::WindowText); }

  QWidget window;
  // The window owns this widget through its layout and deletes it, so the pointer is valid as long
  // as the Row lives.
  DezeZerivSignIn* row;
};

// The row against a loopback DezeZeriv, a vault of the test's own in the real keyring of the
// test runner's session, the studio's manual clock, and the key notices counted.
class DezeZerivSignInTest : public test::SettingsFixture {
 protected:
  void SetUp() override {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
      // GTEST_SKIP returns from SetUp here, before the base fixture is set up, but TearDown still
      // runs.
      GTEST_SKIP() << "needs the Secret Service of scripts/test (run: bash scripts/test)";
    }
    test::SettingsFixture::SetUp();
    // A fresh id in both service names keeps the entries of one test apart from those of another
    // and from the user's own keyring entries.
    const std::string run = platform::Uuid::makeLower();
    vault_.vaultService = "com.vellumbright.test." + run + ".vault";
    vault_.legacyService = "com.vellumbright.test." + run + ".credentials";
    // The vault reads its time from the fixture, where it stays at 1000.
    vault_.now = [this] { return vaultNow_; };
    NativeSecrets::configure(vault_);
    NativeServiceAddresses::set(NativeService::dezeZerivWeb, std::string("https://studio.dezezeriv.test"));
    server = std::make_unique<test::OAuthServer>();
    // By default registration and the device request succeed and every token request is pending; a
    // test replaces just the answers it cares about.
    server->answer("/api/oauth/register", 201, R"({"client_id":"client-1"})");
    server->answer("/api/oauth/device", 200, device(code, "device-1"));
    server->answer("/api/oauth/token", 400, oauthError("authorization_pending"));
    // Counts the key notices, so a test can tell a change that was announced from one that was
    // not. Each notice must also carry an empty object.
    notices_ = platform::NotificationCenter::defaultCenter().observe(
        KeysChanged::name, [this](const platform::Notification& note) {
          EXPECT_TRUE(note.object.empty());
          ++posted;
        });
  }
  void TearDown() override {
    // After a skipped SetUp there is nothing to undo, and server would be null.
    if (!registry) return;
    notices_.reset();
    registry.reset();
    server.reset();
    NativeServiceAddresses::set(NativeService::dezeZerivWeb, std::nullopt);
    // An exception from the removal is swallowed so that the reset of NativeSecrets and the base
    // teardown below still run.
    try {
      platform::Vault::remove(vault_.vaultService, vault_.vaultAccount);
    } catch (const std::exception&) {
    }
    NativeSecrets::configure({});
    test::SettingsFixture::TearDown();
  }

  // Token requests the server has seen.
  std::size_t tokenRequests() {
    // The total runs on over several sign-ins in one test. The looped tests call server->forget()
    // so that each case counts from zero.
    std::size_t count = 0;
    for (const auto& exchange : server->exchanges()) count += exchange.path == "/api/oauth/token";
    return count;
  }
  std::vector<std::string> tokenBodies() {
    std::vector<std::string> bodies;
    for (const auto& exchange : server->exchanges()) {
      if (exchange.path == "/api/oauth/token") bodies.push_back(exchange.body);
    }
    return bodies;
  }
  // Token answers in turn; the last one repeats.
  void answerTokens(std::vector<std::pair<int, std::string>> answers) {
    // The handler outlives this call and may run on a server thread, so the counter is shared with
    // it and atomic.
    auto next = std::make_shared<std::atomic<std::size_t>>(0);
    server->on("/api/oauth/token", [answers, next](const httplib::Request&, httplib::Response& response) {
      // With four answers, requests one to four take indexes 0 to 3, and a fifth takes min(4, 3) =
      // 3 again. The list must hold at least one answer, since size() - 1 wraps round on an empty
      // one.
      const std::size_t index = std::min(next->fetch_add(1), answers.size() - 1);
      response.status = answers[index].first;
      response.set_content(answers[index].second, "application/json");
    });
  }

  // Presses the sign-in button and waits for the code to be shown and the first wait to begin.
  bool signIn(Row& row) {
    click(row.button(DezeZerivSignIn::signInID));
    // The visible block alone is not enough: the run must already sleep on the manual clock, or
    // the next advance would pass before its wait began.
    return test::eventually([&] { return row.waiting() && timers->sleepers() == 1; });
  }
  // Moves the clock by one spacing and waits for that token request to be answered and handled.
  bool poll(Row& row, std::size_t expected) {
    // The argument expected is the total of token requests so far, not the number this step adds.
    timers->advance(5);
    // Seeing the request at the server does not mean the row has handled the answer. The row is
    // done once it sleeps again, or once the waiting block has gone because the run ended.
    return test::eventually([&] {
      return tokenRequests() == expected && (timers->sleepers() == 1 || !row.waiting());
    });
  }

  std::string storedVaultEntry() {
    // Reads the keyring directly and not through NativeSecrets, so the result shows what was
    // really written.
    const auto data = platform::Vault::lookup(vault_.vaultService, vault_.vaultAccount);
    if (!data) return "";
    // With exceptions off, unreadable data gives a discarded value, which is not an object. A
    // missing entry, "[]" and a map without the account therefore all come back as an empty
    // string.
    const json map = json::parse(*data, nullptr, false);
    return map.is_object() && map.contains(NativeDezeZeriv::account) ? map[NativeDezeZeriv::account].get<std::string>()
                                                                      : "";
  }
  // Replaces the whole vault entry behind the back of NativeSecrets. "{}" gives an empty vault,
  // and "[]" gives one that is not a map, which the tests use to make keyring access fail.
  void putVaultData(const std::string& data) {
    platform::Vault::store(vault_.vaultService, vault_.vaultAccount, "test", data);
  }
  static void storeTokens() {
    // Saving this way posts no KeysChanged notice, so a row already on screen keeps its old status
    // until one is posted.
    NativeSecrets::save(R"({"access":"old","clientID":"c0","expiresAt":1e10,"scope":"models:read"})",
                        NativeDezeZeriv::account);
  }

  std::vector<std::string> rowEvents() const {
    std::vector<std::string> picked;
    for (const auto& recorded : events) {
      // The events list belongs to the whole studio, so events of other views, such as the
      // settings window, are left out.
      if (recorded.text("view_name") == DezeZerivSignIn::view) picked.push_back(recorded.event);
    }
    return picked;
  }

  // Every address the row opens; no test reaches a browser.
  test::UrlOpener opener;
  std::unique_ptr<test::OAuthServer> server;
  NativeSecrets::Configuration vault_;
  double vaultNow_ = 1000;
  int posted = 0;
  platform::NotificationCenter::Token notices_;
};

TEST_F(DezeZerivSignInTest, TheStatusAndButtonsFollowWhatTheKeyringHolds) {
  struct Case {
    const char* name;
    bool stored;
    const char* status;
    bool green;
    const char* signInLabel;
  };
  // The empty case has to come first, because the tokens stored by the second stay in the vault.
  for (const Case& c : {Case{"nothing stored", false, "Not signed in", false, "Sign In to DezeZeriv\u2026"},
                        Case{"tokens stored", true, "Signed in", true, "Sign In Again\u2026"}}) {
    SCOPED_TRACE(c.name);
    // The tokens are stored before the row is built, so this checks what the row reads when it is
    // created.
    if (c.stored) storeTokens();
    Row row(*studio);
    EXPECT_EQ(row.row->signedIn(), c.stored);
    EXPECT_EQ(row.status(), c.status);
    const QColor colour = row.statusColour();
    if (c.green) {
      // Comparing channels and not exact values lets the shade change as long as green still reads
      // as green and orange as orange.
      EXPECT_GT(colour.green(), colour.red());
    } else {
      EXPECT_GT(colour.red(), colour.green()) << "orange";
    }
    EXPECT_FALSE(row.in<QLabel>("dezeZerivStatusIcon")->pixmap().isNull());
    EXPECT_EQ(row.button(DezeZerivSignIn::signInID)->text(), c.signInLabel);
    EXPECT_TRUE(row.button(DezeZerivSignIn::signInID)->isVisible());
    EXPECT_EQ(row.button(DezeZerivSignIn::signOutID)->isVisible(), c.stored);
    EXPECT_EQ(row.button(DezeZerivSignIn::signOutID)->text(), "Sign Out");
    EXPECT_FALSE(row.waiting());
    EXPECT_EQ(row.message(), "");
    EXPECT_EQ(row.text("dezeZerivAbout"),
              "Vellumbright asks DezeZeriv for models, credits and generations (read and create). API and MCP access "
              "comes with DezeZeriv\u2019s monthly plans; renders and images use your DezeZeriv credits.");
    for (auto* label : row.row->findChildren<QLabel*>()) {
      if (label->objectName() == DezeZerivSignIn::linkID) continue;  // its one link, escaped
      // Plain text keeps markup in a message or a code from being rendered. The link label is the
      // exception because it needs an anchor.
      EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
    }
    for (auto* button : row.row->findChildren<QPushButton*>()) EXPECT_TRUE(button->isEnabled());
  }
  // Building and showing rows must not contact the token address by itself.
  EXPECT_EQ(tokenRequests(), 0u);
}

TEST_F(DezeZerivSignInTest, SigningInShowsTheCodeAndOpensTheApprovalPageOnce) {
  Row row(*studio);
  events.clear();
  click(row.button(DezeZerivSignIn::signInID));
  // Nothing has processed events since the click, so this message must be set inside the click
  // handler itself.
  EXPECT_EQ(row.message(), "Starting the sign-in\u2026") << "at once, before any answer";
  EXPECT_FALSE(row.waiting());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "save_to_keychain");
  EXPECT_EQ(events[0].text("view_name"), "deze_zeriv_sign_in");
  EXPECT_EQ(events[0].text("control_id"), "c_4a22730a5cfb279b");
  EXPECT_EQ(events[0].text("control_type"), "button");

  ASSERT_TRUE(test::eventually([&] { return row.waiting() && timers->sleepers() == 1; }));
  EXPECT_EQ(row.message(), "");
  EXPECT_EQ(row.status(), "Waiting for approval on studio.dezezeriv.test");
  EXPECT_EQ(row.text("dezeZerivCode").toStdString(), code);
  EXPECT_TRUE(row.in<QLabel>("dezeZerivCode")->textInteractionFlags() & Qt::TextSelectableByMouse);
  EXPECT_EQ(row.text("dezeZerivSteps"), "1. Open the sign-in page (it opened in your browser). 2. Check that it "
                                        "shows this code. 3. Approve Vellumbright.");
  auto* linkLabel = row.in<QLabel>(DezeZerivSignIn::linkID);
  // The address stands both as the target and as the visible text, so the user can read where the
  // link leads.
  EXPECT_EQ(linkLabel->text(), QString("<a href=\"%1\">%1</a>").arg(QString::fromStdString(link)));
  EXPECT_EQ(row.button(DezeZerivSignIn::openID)->text(), "Open Sign-In Page");
  EXPECT_EQ(row.button(DezeZerivSignIn::cancelID)->text(), "Cancel");
  EXPECT_EQ(row.button(DezeZerivSignIn::copyID)->text(), "Copy Code");
  EXPECT_FALSE(row.button(DezeZerivSignIn::signInID)->isVisible()) << "the waiting block takes the buttons' place";
  const double expiresAt = row.row->pending()->expiresAt;
  // The displayed expiry follows the wall clock, unlike the polling, which follows the manual
  // clock. The 5 seconds allow for the real time between the server's answer and this line.
  EXPECT_NEAR(expiresAt, QDateTime::currentMSecsSinceEpoch() / 1000.0 + 600, 5);
  // The expected text is built from the row's own expiresAt, so a minute that turns over during
  // the test cannot cause a mismatch.
  const QString time = QLocale().toString(QDateTime::fromMSecsSinceEpoch(qint64(expiresAt * 1000)).time(), QLocale::ShortFormat);
  EXPECT_EQ(row.text("dezeZerivExpiry"), "The code expires at " + time);
  // The label shows a time without a date.
  EXPECT_FALSE(row.text("dezeZerivExpiry").contains(QString::number(QDate::currentDate().year())));

  // Two further polls give the row the chance to open the page again, which the next check rules
  // out.
  ASSERT_TRUE(poll(row, 1));
  ASSERT_TRUE(poll(row, 2));
  ASSERT_EQ(opener.opened.size(), 1u) << "the page opens by itself only once";
  EXPECT_EQ(QUrl(opener.opened[0]), QUrl(QString::fromStdString(link)));
}

TEST_F(DezeZerivSignInTest, PendingAndSlowDownAreAskedAgainFiveSecondsApartUntilTheTokensAreKept) {
  answerTokens({{400, oauthError("authorization_pending")},
                {400, oauthError("authorization_pending")},
                {400, oauthError("slow_down")},
                {200, approved}});
  Row row(*studio);
  ASSERT_TRUE(signIn(row));
  // Each round stops at 4.9 seconds, where no new request may have left, and then adds the last
  // 0.1. The third answer is slow_down, and the fourth request still comes after 5 seconds.
  for (std::size_t request = 1; request <= 4; ++request) {
    SCOPED_TRACE(request);
    timers->advance(4.9);
    test::processPendingEvents();
    EXPECT_EQ(tokenRequests(), request - 1) << "not before the whole spacing";
    timers->advance(0.1);
    ASSERT_TRUE(test::eventually([&] { return tokenRequests() == request; }));
    ASSERT_TRUE(test::eventually([&] { return timers->sleepers() == 1 || !row.waiting(); }));
  }
  // Every poll must send the same form body, with the colons of the grant type escaped as %3A.
  for (const auto& body : tokenBodies()) {
    EXPECT_EQ(body, "client_id=client-1&device_code=device-1&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code");
  }
  EXPECT_EQ(row.message(), "Signed in to DezeZeriv.");
  EXPECT_FALSE(row.waiting());
  EXPECT_EQ(row.status(), "Signed in");
  EXPECT_TRUE(row.row->signedIn());
  EXPECT_TRUE(row.button(DezeZerivSignIn::signOutID)->isVisible());
  EXPECT_EQ(posted, 1);
  // Decoding the raw entry proves that the client id from the registration is kept together with
  // the tokens.
  const auto kept = NativeDezeZerivTokens::decode(storedVaultEntry());
  ASSERT_TRUE(kept) << "in the keyring itself: " << storedVaultEntry();
  EXPECT_EQ(kept->access, "at-1");
  EXPECT_EQ(kept->refresh, std::optional<std::string>("rt-1"));
  EXPECT_EQ(kept->clientID, "client-1");
  EXPECT_EQ(kept->scope, "models:read");
  // A minute would be enough for twelve more polls, so an unchanged count shows that the run has
  // ended.
  timers->advance(60);
  test::processPendingEvents();
  EXPECT_EQ(tokenRequests(), 4u);
  EXPECT_EQ(timers->sleepers(), 0);
}

TEST_F(DezeZerivSignInTest, ACodeThatStaysPendingExpiresAfterOneLastRequest) {
  // Twelve seconds fall between the polls at 10 and 15. The run sleeps its full spacing past the
  // expiry, asks once more, and gives up when that answer is still pending.
  server->answer("/api/oauth/device", 200, device(code, "device-1", 12));
  Row row(*studio);
  ASSERT_TRUE(signIn(row));
  ASSERT_TRUE(poll(row, 1));  // at 5 s
  ASSERT_TRUE(poll(row, 2));  // at 10 s
  EXPECT_TRUE(row.waiting());
  ASSERT_TRUE(poll(row, 3));  // at 15 s, after the code's 12 seconds
  ASSERT_TRUE(test::eventually([&] { return !row.waiting(); }));
  EXPECT_EQ(row.message(), "The sign-in code expired. Click Sign In to DezeZeriv to get a new one.");
  EXPECT_EQ(row.status(), "Not signed in");
  EXPECT_TRUE(row.button(DezeZerivSignIn::signInID)->isVisible());
  // The run must not ask a fourth time after it has reported the expiry.
  timers->advance(30);
  test::processPendingEvents();
  EXPECT_EQ(tokenRequests(), 3u);
  EXPECT_EQ(storedVaultEntry(), "") << "nothing written";
  EXPECT_FALSE(NativeSecrets::contains(NativeDezeZeriv::account));
  EXPECT_EQ(posted, 0);
}

TEST_F(DezeZerivSignInTest, AFailureIsShownAndTheSignInStateStays) {
  struct Case {
    const char* name;
    // Some cases start signed in and others not, so a failure is shown to leave either state as it
    // was.
    bool stored;
    int registerStatus;
    std::pair<int, std::string> token;
    const char* message;
  };
  const std::vector<Case> cases{
      {"registration refused", false, 500, {400, oauthError("authorization_pending")},
       "DezeZeriv did not accept Vellumbright\u2019s sign-in (HTTP 500). Try again later."},
      {"declined", false, 201, {400, oauthError("access_denied")}, "The DezeZeriv sign-in was declined."},
      {"code expired at the service", true, 201, {400, oauthError("expired_token")},
       "The DezeZeriv sign-in code expired. Sign in again."},
      {"any other refusal", true, 201, {400, oauthError("invalid_grant")},
       "DezeZeriv sign-in failed (HTTP 400: invalid_grant)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Saving an empty string removes the tokens that an earlier case may have left.
    NativeSecrets::save("", NativeDezeZeriv::account);
    if (c.stored) storeTokens();
    // The raw entry is kept for comparison, so a failed sign-in that rewrote the stored tokens
    // would be noticed.
    const std::string before = storedVaultEntry();
    server->answer("/api/oauth/register", c.registerStatus,
                   c.registerStatus == 201 ? R"({"client_id":"client-1"})" : R"({"error":"server_error"})");
    answerTokens({c.token});
    server->forget();
    posted = 0;
    Row row(*studio);
    click(row.button(DezeZerivSignIn::signInID));
    // A refused registration ends the run before there is a code, so there is no wait to advance
    // and no token request to expect.
    if (c.registerStatus == 201) {
      ASSERT_TRUE(test::eventually([&] { return row.waiting() && timers->sleepers() == 1; }));
      timers->advance(5);
    }
    ASSERT_TRUE(test::eventually([&] { return row.message().toStdString() == c.message; }))
        << row.message().toStdString();
    EXPECT_EQ(tokenRequests(), c.registerStatus == 201 ? 1u : 0u);
    EXPECT_FALSE(row.waiting());
    EXPECT_EQ(row.row->signedIn(), c.stored);
    EXPECT_EQ(row.status(), c.stored ? "Signed in" : "Not signed in");
    EXPECT_TRUE(row.button(DezeZerivSignIn::signInID)->isVisible());
    EXPECT_EQ(storedVaultEntry(), before);
    EXPECT_EQ(posted, 0);
    EXPECT_EQ(timers->sleepers(), 0);
  }
}

// The approval comes, and then either the studio was signed in already, or the keyring refuses
// the tokens.
TEST_F(DezeZerivSignInTest, TheApprovedTokensAreKeptOnlyWhereTheKeyringTakesThem) {
  struct Case {
    const char* name;
    bool stored;
    bool keyringFails;
  };
  for (const Case& c : {Case{"signing in again while signed in", true, false},
                        Case{"the keyring refuses the tokens", false, true}}) {
    SCOPED_TRACE(c.name);
    // Configuring again makes NativeSecrets read the keyring afresh. Without it the vault data
    // written on the next line could go unnoticed.
    NativeSecrets::configure(vault_);
    putVaultData("{}");
    if (c.stored) storeTokens();
    answerTokens({{200, approved}});
    server->forget();
    posted = 0;
    Row row(*studio);
    ASSERT_TRUE(signIn(row));
    // Stored tokens decide the status even while a new code waits for approval.
    EXPECT_EQ(row.status(), c.stored ? "Signed in" : "Waiting for approval on studio.dezezeriv.test");
    if (c.keyringFails) {
      NativeSecrets::configure(vault_);  // read afresh, as a new process would
      // The vault is spoiled after the code is shown and before the approval, so the failure
      // strikes when the tokens are saved.
      putVaultData("[]");
    }
    timers->advance(5);
    ASSERT_TRUE(test::eventually([&] { return !row.waiting(); }));
    EXPECT_EQ(tokenRequests(), 1u);
    if (c.keyringFails) {
      // Just the start is compared, because the part in brackets depends on the error.
      EXPECT_TRUE(row.message().startsWith("Keyring access failed (")) << row.message().toStdString();
      EXPECT_EQ(posted, 0);
    } else {
      EXPECT_EQ(row.message(), "Signed in to DezeZeriv.");
      EXPECT_EQ(NativeDezeZerivTokens::decode(storedVaultEntry()).value().access, "at-1");
      EXPECT_EQ(posted, 1);
    }
    EXPECT_EQ(row.row->signedIn(), c.stored);
    EXPECT_EQ(row.status(), c.stored ? "Signed in" : "Not signed in");
  }
}

TEST_F(DezeZerivSignInTest, CancelDuringTheWaitLeavesNoTrace) {
  Row row(*studio);
  ASSERT_TRUE(signIn(row));
  ASSERT_TRUE(poll(row, 1));
  events.clear();
  click(row.button(DezeZerivSignIn::cancelID));
  EXPECT_EQ(rowEvents(), std::vector<std::string>{"cancel"});
  EXPECT_EQ(events[0].text("control_id"), "c_fcdf054f675056d5");
  EXPECT_FALSE(row.waiting());
  EXPECT_EQ(row.message(), "");
  EXPECT_EQ(row.status(), "Not signed in");
  EXPECT_TRUE(row.button(DezeZerivSignIn::signInID)->isVisible());
  ASSERT_TRUE(test::eventually([&] { return timers->sleepers() == 0; })) << "the wait ends at once";
  // Without the cancel, this minute would bring twelve more requests.
  timers->advance(60);
  test::processPendingEvents();
  EXPECT_EQ(tokenRequests(), 1u);
  EXPECT_EQ(row.message(), "");

  // The next sign-in starts clean.
  ASSERT_TRUE(signIn(row));
  EXPECT_EQ(row.message(), "");
  // The total is 2: one request before the cancel and one from the new run.
  ASSERT_TRUE(poll(row, 2));
}

TEST_F(DezeZerivSignInTest, ASecondPressBeforeTheCodeArrivesStopsTheFirstRun) {
  // The first device request is held until the second run has started.
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  std::atomic<int> deviceRequests{0};
  server->on("/api/oauth/device", [&](const httplib::Request&, httplib::Response& response) {
    // Requests are numbered as they arrive, so the held answer belongs to the first press.
    const int number = ++deviceRequests;
    if (number == 1) {
      std::unique_lock lock(mutex);
      // The predicate covers a release that comes before the wait starts. The limit of 10 seconds
      // lets the server thread go on if the test stops early.
      released.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
    }
    response.status = 200;
    // The two runs get different codes, so a late answer from the first would show up as
    // FIRST-0001 in the label or device-first in the token request.
    response.set_content(number == 1 ? device("FIRST-0001", "device-first") : device(code, "device-second"),
                         "application/json");
  });
  Row row(*studio);
  click(row.button(DezeZerivSignIn::signInID));
  // The second press must wait until the first request is at the server, or the numbering could
  // not tell the runs apart.
  ASSERT_TRUE(test::eventually([&] { return deviceRequests == 1; }));
  click(row.button(DezeZerivSignIn::signInID));
  ASSERT_TRUE(test::eventually([&] { return deviceRequests == 2; }));
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  released.notify_all();
  ASSERT_TRUE(test::eventually([&] { return row.waiting() && timers->sleepers() == 1; }));
  // Let the first run come back, whichever way its request ended.
  ASSERT_TRUE(test::eventually([&] { return studio->pools().longJobs->activeThreadCount() == 0; }));
  // The results of the first run may still be queued for the main thread, so they are delivered
  // before the label is checked.
  test::processPendingEvents();
  EXPECT_EQ(row.text("dezeZerivCode").toStdString(), code);
  EXPECT_EQ(timers->sleepers(), 1) << "only the second run waits";
  ASSERT_TRUE(poll(row, 1));
  // "client_id=client-1&" has 19 characters, so the device code of the second run must begin at
  // position 19, directly after it.
  EXPECT_EQ(tokenBodies().at(0).find("device_code=device-second&"), std::string("client_id=client-1&").size());
  EXPECT_EQ(row.text("dezeZerivCode").toStdString(), code);
  // The second press is recorded as another sign-in and not as a cancel.
  EXPECT_EQ(rowEvents(), (std::vector<std::string>{"save_to_keychain", "save_to_keychain"}));
}

TEST_F(DezeZerivSignInTest, HidingTheRowStopsThePollingButKeepsTheWaitingBlock) {
  Row row(*studio);
  ASSERT_TRUE(signIn(row));
  ASSERT_TRUE(poll(row, 1));
  row.window.hide();
  ASSERT_TRUE(test::eventually([&] { return timers->sleepers() == 0; }));
  timers->advance(60);
  test::processPendingEvents();
  EXPECT_EQ(tokenRequests(), 1u);

  row.window.show();
  test::processPendingEvents();
  EXPECT_TRUE(row.waiting()) << "the stopped run's code stays until Cancel or a new sign-in";
  EXPECT_EQ(row.text("dezeZerivCode").toStdString(), code);
  EXPECT_EQ(row.message(), "");
  // Showing the row again does not resume the polling.
  timers->advance(60);
  test::processPendingEvents();
  EXPECT_EQ(tokenRequests(), 1u);
  // Cancel must clear the block even though no run is left to stop.
  click(row.button(DezeZerivSignIn::cancelID));
  EXPECT_FALSE(row.waiting());
  EXPECT_EQ(row.status(), "Not signed in");
}

TEST_F(DezeZerivSignInTest, SignOutRemovesTheTokensUnlessTheKeyringFails) {
  struct Case {
    const char* name;
    // Changes the keyring without telling the row, so the click on Sign Out meets a state the row
    // does not yet know.
    std::function<void()> before;  // after the row read "Signed in"
    const char* message;           // empty: the keyring's own failure
    bool signedIn;
    int notices;
  };
  const std::vector<Case> cases{
      {"tokens stored", [] {}, "Signed out of DezeZeriv.", false, 1},
      {"removed meanwhile without a notice", [] { NativeSecrets::save("", NativeDezeZeriv::account); },
       "Signed out of DezeZeriv.", false, 1},
      {"keyring unreadable",
       [this] {
         NativeSecrets::configure(vault_);  // read afresh, as a new process would
         putVaultData("[]");
       },
       "", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NativeSecrets::configure(vault_);
    putVaultData("{}");
    storeTokens();
    Row row(*studio);
    ASSERT_EQ(row.status(), "Signed in");
    c.before();
    // Reset after before() has run, so that just the notices of the sign-out are counted.
    posted = 0;
    events.clear();
    click(row.button(DezeZerivSignIn::signOutID));
    EXPECT_EQ(rowEvents(), std::vector<std::string>{"remove_credential"});
    EXPECT_EQ(events.at(0).text("control_id"), "c_4e8eebfe03fbd71d");
    if (*c.message) {
      EXPECT_EQ(row.message(), c.message);
    } else {
      EXPECT_TRUE(row.message().startsWith("Keyring access failed (")) << row.message().toStdString();
    }
    // If the removal fails the row must go on saying "Signed in", since the tokens were not
    // removed.
    EXPECT_EQ(row.row->signedIn(), c.signedIn);
    EXPECT_EQ(row.status(), c.signedIn ? "Signed in" : "Not signed in");
    EXPECT_EQ(row.button(DezeZerivSignIn::signOutID)->isVisible(), c.signedIn);
    EXPECT_EQ(posted, c.notices);
    // In the failing case the vault holds "[]", so searching it for leftover tokens would tell
    // nothing.
    if (c.signedIn) continue;
    EXPECT_EQ(storedVaultEntry(), "");
    EXPECT_FALSE(NativeSecrets::contains(NativeDezeZeriv::account));
  }
}

TEST_F(DezeZerivSignInTest, CopyCodeAndTheLinksRecordTheirEventsFirst) {
  Row row(*studio);
  ASSERT_TRUE(signIn(row));
  // Other text goes in first, so a button that copied nothing would be caught.
  QGuiApplication::clipboard()->setText("something else");
  events.clear();
  click(row.button(DezeZerivSignIn::copyID));
  EXPECT_EQ(rowEvents(), std::vector<std::string>{"copy"});
  EXPECT_EQ(events.at(0).text("control_id"), "c_b64d9e963fa57dc6");
  const QMimeData* copied = QGuiApplication::clipboard()->mimeData();
  ASSERT_TRUE(copied);
  // A single plain format means that no rich text version of the code is copied along.
  EXPECT_EQ(copied->formats(), QStringList{"text/plain"});
  EXPECT_EQ(copied->text().toStdString(), code);

  struct Case {
    const char* name;
    const char* id;
    const char* kind;
    std::function<void()> use;
  };
  const std::vector<Case> cases{
      {"Open Sign-In Page", DezeZerivSignIn::openID, "button", [&] { click(row.button(DezeZerivSignIn::openID)); }},
      {"the link", DezeZerivSignIn::linkID, "link",
       [&] { emit row.in<QLabel>(DezeZerivSignIn::linkID)->linkActivated(QString::fromStdString(link)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    opener.opened.clear();
    events.clear();
    std::vector<std::string> recordedAtOpen;
    // Takes the list of events at the moment the page opens. An event recorded afterwards would be
    // missing from this copy.
    opener.onOpen = [&] { recordedAtOpen = rowEvents(); };
    c.use();
    EXPECT_EQ(recordedAtOpen, std::vector<std::string>{"open_link"}) << "recorded before the page opens";
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].text("control_id"), c.id);
    EXPECT_EQ(events[0].text("control_type"), c.kind);
    ASSERT_EQ(opener.opened.size(), 1u);
    EXPECT_EQ(QUrl(opener.opened[0]), QUrl(QString::fromStdString(link)));
  }
  // The clock was not advanced, so copying and opening the page must not trigger a poll by
  // themselves.
  EXPECT_EQ(tokenRequests(), 0u);
}

TEST_F(DezeZerivSignInTest, AKeysChangedNoticeFromElsewhereTurnsEveryRowSignedIn) {
  Row first(*studio);
  Row second(*studio);
  ASSERT_TRUE(signIn(second));  // also while a code waits
  storeTokens();
  test::processPendingEvents();
  EXPECT_EQ(first.status(), "Not signed in") << "nothing before the notice";
  // The rows are checked right after this call without processing events, so they must update
  // while the notice is being posted.
  KeysChanged::post();
  for (Row* row : {&first, &second}) {
    EXPECT_EQ(row->status(), "Signed in");
    EXPECT_TRUE(row->row->signedIn());
  }
  EXPECT_EQ(first.button(DezeZerivSignIn::signInID)->text(), "Sign In Again\u2026");
  // The notice changes the status but does not end the sign-in that is still waiting.
  EXPECT_TRUE(second.waiting());
}

// As a new user would: the settings window, its Connections tab, DezeZeriv, and the sign-in.
TEST_F(DezeZerivSignInTest, SignInAndOutFromTheConnectionsTab) {
  answerTokens({{400, oauthError("authorization_pending")}, {200, approved}});
  DesktopSettings* settings = openSettings();
  ASSERT_TRUE(settings);
  settings->setCurrentIndex(DesktopSettings::connections);
  test::processPendingEvents();
  auto* tab = settings->findChild<NativeConnections*>();
  ASSERT_TRUE(tab);
  auto* picker = in<QComboBox>(tab, NativeConnections::serviceID);
  // The service is found by its item data, so the visible name in the list can change.
  picker->setCurrentIndex(picker->findData(QString("dezezeriv")));
  auto* row = tab->findChild<DezeZerivSignIn*>();
  ASSERT_TRUE(row);
  ASSERT_TRUE(row->isVisible());
  auto* status = row->findChild<QLabel*>("dezeZerivStatus");
  auto* signInButton = row->findChild<QPushButton*>(DezeZerivSignIn::signInID);
  EXPECT_EQ(status->text(), "Not signed in");
  EXPECT_EQ(signInButton->text(), "Sign In to DezeZeriv\u2026");

  click(signInButton);
  // This row was built by the settings window, so pending() stands in for the visibility check of
  // the Row helper.
  ASSERT_TRUE(test::eventually([&] { return row->pending() && timers->sleepers() == 1; }));
  EXPECT_EQ(opener.opened.size(), 1u);
  timers->advance(5);
  // The first answer is pending, so the run goes back to sleep; the second one brings the tokens.
  ASSERT_TRUE(test::eventually([&] { return tokenRequests() == 1 && timers->sleepers() == 1; }));
  timers->advance(5);
  ASSERT_TRUE(test::eventually([&] { return status->text() == "Signed in"; }));
  EXPECT_EQ(tokenRequests(), 2u);
  EXPECT_EQ(row->message(), "Signed in to DezeZeriv.");
  EXPECT_TRUE(tab->isVisible()) << "the same window, never reopened";
  EXPECT_EQ(posted, 1);

  click(row->findChild<QPushButton*>(DezeZerivSignIn::signOutID));
  EXPECT_EQ(status->text(), "Not signed in");
  EXPECT_EQ(row->message(), "Signed out of DezeZeriv.");
  EXPECT_EQ(signInButton->text(), "Sign In to DezeZeriv\u2026");
  // One notice came from the sign-in and one from the sign-out.
  EXPECT_EQ(posted, 2);
  EXPECT_FALSE(NativeSecrets::contains(NativeDezeZeriv::account));

  // Choosing another service takes the row off the screen, and with it a waiting sign-in.
  click(signInButton);
  ASSERT_TRUE(test::eventually([&] { return row->pending() && timers->sleepers() == 1; }));
  picker->setCurrentIndex(picker->findData(QString("openai")));
  EXPECT_FALSE(row->isVisible());
  ASSERT_TRUE(test::eventually([&] { return timers->sleepers() == 0; }));
  timers->advance(60);
  test::processPendingEvents();
  // The third sign-in was stopped before its first poll, so the total stays at the two requests of
  // the first.
  EXPECT_EQ(tokenRequests(), 2u);
}

}  // namespace
}  // namespace vb
