#include "Vellumbright/DesktopSettings/DezeZerivSignInWindow.hpp"

#include <QLabel>
#include <QComboBox>
#include <QPushButton>
#include <QVBoxLayout>
#include <QTest>

#include <gtest/gtest.h>

#include "../StudioTestSupport.hpp"
#include "SettingsTestSupport.hpp"
#include "TestVault.hpp"
#include "../UrlOpener.hpp"
#include "Vellumbright/DesktopSettings/DesktopSettings.hpp"
#include "Vellumbright/DesktopSettings/MissingKeyNotice.hpp"
#include "Vellumbright/DesktopSettings/NativeConnections.hpp"
#include "Vellumbright/MainWindow/StudioView.hpp"
#include "VellumbrightCore/CloudProviders/DezeZerivOAuthServer.hpp"
#include "Vellumbright/Shared/KeysChanged.hpp"
#include "Vellumbright/StudioModel/SignInRequests.hpp"
#include "VellumbrightCore/CloudProviders/NativeDezeZeriv.hpp"
#include "VellumbrightCore/Services/NativeServiceAddresses.hpp"

namespace vb {
namespace {

constexpr const char* renderReason = "Rendering take 4 needs you to sign in to DezeZeriv.";

// The sign-in window as the studio opens it: a main window of the registry, the studio's own
// sign-in requests on the manual clock, and a vault of the test's own.
class DezeZerivSignInWindowTest : public test::SettingsFixture {
 protected:
  void SetUp() override {
    if (!test::TestVault::available()) GTEST_SKIP() << "needs the Secret Service of scripts/test (run: bash scripts/test)";
    test::SettingsFixture::SetUp();
    vault = std::make_unique<test::TestVault>();
    NativeServiceAddresses::set(NativeService::dezeZerivWeb, std::string("https://studio.dezezeriv.test"));
  }
  void TearDown() override {
    if (!registry) return;
    for (auto* widget : QApplication::topLevelWidgets()) widget->close();
    test::processPendingEvents();
    registry.reset();
    NativeServiceAddresses::set(NativeService::dezeZerivWeb, std::nullopt);
    vault.reset();
    test::SettingsFixture::TearDown();
  }

  SignInRequests& requests() { return studio->signIn(); }
  void showMainWindow() {
    ASSERT_TRUE(registry->open("studio"));
    test::processPendingEvents();
  }
  void ask(const std::string& reason, bool always = false) {
    requests().askDezeZerivSignIn(reason, always);
    test::processPendingEvents();
  }
  QWidget* window() const { return registry->window(DezeZerivSignInWindow::windowID); }
  bool windowOpen() const { return window() && window()->isVisible(); }
  DezeZerivSignInWindow* content() const { return window() ? window()->findChild<DezeZerivSignInWindow*>() : nullptr; }
  QString text(const char* name) const {
    auto* label = in<QLabel>(content(), name);
    return label ? label->text() : QString("<missing %1>").arg(name);
  }
  bool shows(const char* name) const {
    auto* widget = in(content(), name);
    return widget && widget->isVisibleTo(content());
  }
  QPushButton* button() const { return in<QPushButton>(content(), DezeZerivSignInWindow::buttonID); }
  int doneEvents() const {
    int count = 0;
    for (const auto& recorded : events) {
      count += recorded.event == "done" && recorded.text("view_name") == DezeZerivSignInWindow::view &&
               recorded.text("control_id") == DezeZerivSignInWindow::buttonID;
    }
    return count;
  }
  void closeWindow() {
    window()->close();
    test::processPendingEvents();
  }

  std::unique_ptr<test::TestVault> vault;
};

TEST_F(DezeZerivSignInWindowTest, ARequestOpensOneWindowThatSaysWhyAndComesForwardAgain) {
  showMainWindow();
  ask(renderReason);
  ASSERT_TRUE(windowOpen());
  EXPECT_EQ(window()->windowTitle(), "Sign In to DezeZeriv");
  EXPECT_EQ(text("signInTitle"), "Sign in to DezeZeriv");
  EXPECT_EQ(text("signInReason"), renderReason);
  EXPECT_TRUE(shows("signInReason"));
  EXPECT_TRUE(text("signInExplanation").contains("your browser opens studio.dezezeriv.test, you check the code"));
  EXPECT_TRUE(content()->findChild<DezeZerivSignIn*>());
  EXPECT_FALSE(shows("signInReady"));
  EXPECT_EQ(button()->text(), "Not Now");
  EXPECT_EQ(content()->width(), DezeZerivSignInWindow::fixedWidth);

  QWidget* first = window();
  ask("Rendering take 5 needs you to sign in to DezeZeriv.");
  EXPECT_EQ(window(), first);
  EXPECT_EQ(windowsNamed(DezeZerivSignInWindow::windowID), 1);
  EXPECT_EQ(text("signInReason"), "Rendering take 5 needs you to sign in to DezeZeriv.");
}

TEST_F(DezeZerivSignInWindowTest, OnlyARequestWithAReasonAfterTheFirstShowOpensIt) {
  // Asked before any main window was shown: nothing, until the next request.
  ask(renderReason);
  showMainWindow();
  EXPECT_FALSE(windowOpen());
  requests().closeDezeZerivSignIn(true);  // clears the reason, no snooze
  emit requests().dezeZerivSignInRequested();
  test::processPendingEvents();
  EXPECT_FALSE(windowOpen()) << "a counter change without a reason";
  ask("");
  EXPECT_TRUE(windowOpen()) << "an empty sentence is still a reason";
}

TEST_F(DezeZerivSignInWindowTest, NotNowAndTheWindowManagerSnoozeForTenMinutes) {
  showMainWindow();
  struct Way {
    const char* name;
    bool button;
  };
  for (const Way way : {Way{"Not Now", true}, Way{"window manager", false}}) {
    SCOPED_TRACE(way.name);
    ask(renderReason, true);
    ASSERT_TRUE(windowOpen());
    const int recorded = doneEvents();
    if (way.button) {
      click(button());
      test::processPendingEvents();
    } else {
      closeWindow();
    }
    EXPECT_FALSE(windowOpen());
    EXPECT_EQ(doneEvents(), recorded + (way.button ? 1 : 0));
    EXPECT_FALSE(requests().dezeZerivSignInReason());

    const auto counter = requests().dezeZerivSignInRequests();
    timers->advance(599);
    ask(renderReason);
    EXPECT_FALSE(requests().dezeZerivSignInReason());
    EXPECT_EQ(requests().dezeZerivSignInRequests(), counter);
    EXPECT_FALSE(windowOpen());
    timers->advance(1);
    ask(renderReason);
    EXPECT_TRUE(windowOpen()) << "600 s later";
    closeWindow();
    ask(renderReason, true);
    EXPECT_TRUE(windowOpen()) << "forced during the snooze";
    closeWindow();
  }
}

TEST_F(DezeZerivSignInWindowTest, EscapeDeclinesAndReturnOnlyAnswersOnceSignedIn) {
  showMainWindow();
  ask(renderReason);
  ASSERT_TRUE(windowOpen());
  QTest::keyClick(content(), Qt::Key_Return);
  test::processPendingEvents();
  EXPECT_TRUE(windowOpen()) << "Return is not the key of Not Now";
  QTest::keyClick(content(), Qt::Key_Escape);
  test::processPendingEvents();
  EXPECT_FALSE(windowOpen());
  EXPECT_EQ(doneEvents(), 1);
}

TEST_F(DezeZerivSignInWindowTest, AStoredSignInStillOpensAsNotSignedIn) {
  test::TestVault::storeDezeZerivTokens();
  showMainWindow();
  ask(renderReason);
  ASSERT_TRUE(windowOpen());
  EXPECT_EQ(text("signInTitle"), "Sign in to DezeZeriv");
  EXPECT_EQ(button()->text(), "Not Now");
  click(button());
  test::processPendingEvents();
  ask(renderReason);
  EXPECT_FALSE(windowOpen()) << "closed as not signed in: snoozed";
}

TEST_F(DezeZerivSignInWindowTest, TheSignInNoticeTurnsItIntoDoneAndASignOutTurnsItBack) {
  showMainWindow();
  ask(renderReason);
  ASSERT_TRUE(windowOpen());
  test::TestVault::storeDezeZerivTokens();
  KeysChanged::post();
  test::processPendingEvents();
  EXPECT_EQ(text("signInTitle"), "Signed in to DezeZeriv");
  EXPECT_EQ(text("signInReady"),
            "You can render with DezeZeriv now. If a take stopped for the sign-in, select it and render it again.");
  EXPECT_TRUE(shows("signInReady"));
  EXPECT_FALSE(shows("signInReason"));
  EXPECT_FALSE(shows("signInExplanation"));
  EXPECT_EQ(button()->text(), "Done");

  // Signing out in the row: the window goes back to asking.
  click(in<QPushButton>(content(), DezeZerivSignIn::signOutID));
  test::processPendingEvents();
  EXPECT_EQ(text("signInTitle"), "Sign in to DezeZeriv");
  EXPECT_EQ(button()->text(), "Not Now");

  test::TestVault::storeDezeZerivTokens();
  KeysChanged::post();
  test::processPendingEvents();
  QTest::keyClick(content(), Qt::Key_Return);
  test::processPendingEvents();
  EXPECT_FALSE(windowOpen());
  EXPECT_EQ(doneEvents(), 1);
  ask(renderReason);
  EXPECT_TRUE(windowOpen()) << "Done after a sign-in snoozes nothing";
}

// A new user's render reaches DezeZeriv without a sign-in: the core's call finds none and asks
// (as every DezeZeriv call does), the window opens with why; "Not Now", and the next render at
// once asks nothing. Signing in from Settings then hides an open form's notice in place.
TEST_F(DezeZerivSignInWindowTest, ANewUserDeclinesThenSignsInFromTheSettings) {
  test::UrlOpener opener;
  test::OAuthServer server;
  server.answer("/api/oauth/register", 201, R"({"client_id":"client-1"})");
  server.answer("/api/oauth/device", 200,
                R"({"device_code":"device-1","user_code":"WXYZ-1234","verification_uri":"https://dezezeriv.test/device",)"
                R"("verification_uri_complete":"https://dezezeriv.test/device?code=WXYZ-1234","interval":2,"expires_in":600})");
  server.answer("/api/oauth/token", 200,
                R"({"access_token":"at-1","refresh_token":"rt-1","expires_in":3600,"scope":"models:read"})");
  showMainWindow();

  (void)NativeDezeZeriv::missing("Rendering take 4");
  test::processPendingEvents();
  ASSERT_TRUE(windowOpen());
  EXPECT_EQ(text("signInReason").toStdString(), NativeDezeZeriv::missingMessage("Rendering take 4"));
  click(button());
  test::processPendingEvents();
  EXPECT_FALSE(windowOpen());
  (void)NativeDezeZeriv::missing("Rendering take 4");
  test::processPendingEvents();
  EXPECT_FALSE(windowOpen()) << "declined a moment ago";

  QWidget form;
  auto* layout = new QVBoxLayout(&form);
  auto* notice = new MissingKeyNotice(NativeDezeZeriv::account, "Rendering", DezeZerivSignIn::Services::of(*studio));
  layout->addWidget(notice);
  form.show();
  test::processPendingEvents();
  ASSERT_TRUE(notice->showing());

  DesktopSettings* settings = openSettings();
  ASSERT_TRUE(settings);
  settings->setCurrentIndex(DesktopSettings::connections);
  test::processPendingEvents();
  auto* picker = settings->findChild<QComboBox*>(NativeConnections::serviceID);
  picker->setCurrentIndex(picker->findData(QString(NativeDezeZeriv::account)));
  test::processPendingEvents();
  DezeZerivSignIn* row = nullptr;
  for (auto* candidate : settings->findChildren<DezeZerivSignIn*>()) {
    if (candidate->isVisible()) row = candidate;
  }
  ASSERT_TRUE(row);
  click(row->findChild<QPushButton*>(DezeZerivSignIn::signInID));
  ASSERT_TRUE(test::eventually([&] { return timers->sleepers() == 1; }));
  timers->advance(5);
  ASSERT_TRUE(test::eventually([&] { return row->signedIn(); }));
  test::processPendingEvents();
  EXPECT_FALSE(notice->showing());
  EXPECT_TRUE(form.isVisible()) << "the form stays as it was";
  EXPECT_FALSE(windowOpen());
}

}  // namespace
}  // namespace vb
