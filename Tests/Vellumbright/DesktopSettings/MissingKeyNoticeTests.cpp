#include "Vellumbright/DesktopSettings/MissingKeyNotice.hpp"

#include <memory>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "../StudioTestSupport.hpp"
#include "../UrlOpener.hpp"
#include "SettingsTestSupport.hpp"
#include "TestVault.hpp"
#include "Vellumbright/Shared/KeysChanged.hpp"
#include "VellumbrightCore/CloudProviders/DezeZerivOAuthServer.hpp"
#include "VellumbrightCore/CloudProviders/NativeDezeZeriv.hpp"
#include "VellumbrightCore/Services/NativeProviderKey.hpp"
#include "VellumbrightCore/Services/NativeSecrets.hpp"
#include "VellumbrightCore/Services/NativeServiceAddresses.hpp"

namespace vb {
namespace {

// A notice inside a form window of its own, against a vault of the test's own.
class MissingKeyNoticeTest : public test::SettingsFixture {
 protected:
  void SetUp() override {
    if (!test::TestVault::available()) GTEST_SKIP() << "needs the Secret Service of scripts/test (run: bash scripts/test)";
    test::SettingsFixture::SetUp();
    vault = std::make_unique<test::TestVault>();
  }
  void TearDown() override {
    if (!registry) return;
    form.reset();
    for (auto* widget : QApplication::topLevelWidgets()) widget->close();
    test::processPendingEvents();
    registry.reset();
    vault.reset();
    test::SettingsFixture::TearDown();
  }

  MissingKeyNotice* place(const std::string& account, const std::string& feature) {
    form = std::make_unique<QWidget>();
    form->setObjectName("form");
    auto* layout = new QVBoxLayout(form.get());
    auto* notice = new MissingKeyNotice(account, feature, DezeZerivSignIn::Services::of(*studio));
    layout->addWidget(notice);
    form->show();
    test::processPendingEvents();
    return notice;
  }
  static QString text(MissingKeyNotice* notice, const char* name) {
    auto* label = notice->findChild<QLabel*>(name);
    return label ? label->text() : QString("<missing %1>").arg(name);
  }
  static bool shows(MissingKeyNotice* notice, const char* name) {
    auto* widget = notice->findChild<QWidget*>(name);
    return widget && widget->isVisibleTo(notice);
  }

  std::unique_ptr<test::TestVault> vault;
  std::unique_ptr<QWidget> form;
};

TEST_F(MissingKeyNoticeTest, EachAccountGetsItsPanelOrNothing) {
  NativeSecrets::save("sk-saved", "gemini");
  struct Case {
    const char* account;
    const char* feature;
    const char* line;  // empty: nothing shown
    const char* link;
  };
  const Case cases[] = {
      {"openai", "Finding the dialog", "Finding the dialog needs an OpenAI API key", ">Get a OpenAI Key<"},
      {"xai", "Keyframes", "Keyframes needs a xAI (Grok) API key", ">Get a xAI (Grok) Key<"},
      {"anthropic", "Script writing", "Script writing needs an Anthropic (Claude) API key", ">Get a Anthropic (Claude) Key<"},
      {"dezezeriv", "Rendering", "Rendering needs you to sign in to DezeZeriv", ""},
      {"nobody", "Anything", "", ""},
      {"gemini", "Narration", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.account);
    MissingKeyNotice* notice = place(c.account, c.feature);
    const bool expected = *c.line != '\0';
    EXPECT_EQ(notice->showing(), expected);
    if (!expected) continue;
    EXPECT_EQ(text(notice, "missingKeyLine"), c.line);
    const bool dezeZeriv = std::string(c.account) == NativeDezeZeriv::account;
    EXPECT_EQ(shows(notice, "missingKeySteps"), !dezeZeriv);
    EXPECT_EQ(notice->findChild<DezeZerivSignIn*>() != nullptr && shows(notice, "dezeZerivStatus"), dezeZeriv);
    if (dezeZeriv) continue;
    EXPECT_EQ(text(notice, "missingKeySteps").toStdString(), NativeProviderKey::provider(c.account)->steps);
    EXPECT_TRUE(text(notice, MissingKeyNotice::linkID).contains(c.link));
    EXPECT_TRUE(text(notice, "missingKeySettingsLink").contains(">Open Settings \u2192 Connections<"));
  }
}

TEST_F(MissingKeyNoticeTest, TheArticleFollowsOnlyCapitalVowels) {
  EXPECT_EQ(MissingKeyNotice::keyLine("F", "OpenAI"), "F needs an OpenAI API key");
  EXPECT_EQ(MissingKeyNotice::keyLine("F", "ElevenLabs"), "F needs an ElevenLabs API key");
  EXPECT_EQ(MissingKeyNotice::keyLine("F", "fal"), "F needs a fal API key");
  EXPECT_EQ(MissingKeyNotice::keyLine("F", "etcetera"), "F needs a etcetera API key");
  EXPECT_EQ(MissingKeyNotice::keyLine("F", ""), "F needs a  API key");
}

TEST_F(MissingKeyNoticeTest, ItHidesOnTheNoticeOrWhenAWindowTakesTheFocus) {
  // After a save in the settings, and after a backup import: both post the notice.
  for (const char* way : {"settings save", "backup import"}) {
    SCOPED_TRACE(way);
    NativeSecrets::save("", "openai");
    MissingKeyNotice* notice = place("openai", "Finding the dialog");
    ASSERT_TRUE(notice->showing());
    if (std::string(way) == "settings save") {
      NativeSecrets::save("sk-new", "openai");
    } else {
      vault->put(R"({"openai":"sk-imported"})");
      vault->now += 61;
      NativeSecrets::configure(vault->configuration);  // the import replaces the loaded vault
    }
    KeysChanged::post();
    test::processPendingEvents();
    EXPECT_FALSE(notice->showing());
  }

  // Saved with no notice: seen once any studio window takes the focus.
  NativeSecrets::save("", "openai");
  MissingKeyNotice* notice = place("openai", "Finding the dialog");
  ASSERT_TRUE(notice->showing());
  NativeSecrets::save("sk-quiet", "openai");
  test::processPendingEvents();
  EXPECT_TRUE(notice->showing());
  QWidget other;
  other.show();
  emit qApp->focusWindowChanged(other.windowHandle());
  EXPECT_FALSE(notice->showing());
}

TEST_F(MissingKeyNoticeTest, ChangingTheAccountAloneDoesNotReadTheKeyringAgain) {
  NativeSecrets::save("sk-x", "xai");
  MissingKeyNotice* notice = place("openai", "Keyframes");
  ASSERT_TRUE(notice->showing());
  notice->setAccount("xai");
  EXPECT_TRUE(notice->showing()) << "still the last check's answer";
  EXPECT_EQ(text(notice, "missingKeyLine"), "Keyframes needs a xAI (Grok) API key");
  KeysChanged::post();
  test::processPendingEvents();
  EXPECT_FALSE(notice->showing());
}

TEST_F(MissingKeyNoticeTest, TheLinksRecordAndOpenTheirPlaces) {
  test::UrlOpener opener;
  MissingKeyNotice* notice = place("openai", "Finding the dialog");
  auto* link = notice->findChild<QLabel*>(MissingKeyNotice::linkID);
  const QString address = QString::fromStdString(NativeProviderKey::provider("openai")->url);
  events.clear();
  emit link->linkActivated(address);
  emit link->linkActivated(address);
  ASSERT_EQ(events.size(), 2u);
  for (const auto& recorded : events) {
    EXPECT_EQ(recorded.event, "open_link");
    EXPECT_EQ(recorded.text("control_id"), MissingKeyNotice::linkID);
    EXPECT_EQ(recorded.text("view_name"), MissingKeyNotice::view);
  }
  EXPECT_EQ(opener.opened, (std::vector<QString>{address, address}));

  events.clear();
  auto* settings = notice->findChild<QLabel*>("missingKeySettingsLink");
  emit settings->linkActivated("settings:");
  test::processPendingEvents();
  QWidget* window = registry->window("settings");
  ASSERT_TRUE(window);
  EXPECT_TRUE(window->isVisible());
  EXPECT_TRUE(std::none_of(events.begin(), events.end(), [](const auto& e) { return e.event == "open_link"; }));
  EXPECT_EQ(opener.opened.size(), 2u) << "the settings link opens no address";
}

// Signing in inside the notice's own row stores the tokens and posts the notice: the panel goes.
TEST_F(MissingKeyNoticeTest, SigningInInsideTheRowHidesThePanel) {
  test::UrlOpener opener;
  NativeServiceAddresses::set(NativeService::dezeZerivWeb, std::string("https://studio.dezezeriv.test"));
  test::OAuthServer server;
  server.answer("/api/oauth/register", 201, R"({"client_id":"client-1"})");
  server.answer("/api/oauth/device", 200,
                R"({"device_code":"device-1","user_code":"WXYZ-1234","verification_uri":"https://dezezeriv.test/device",)"
                R"("verification_uri_complete":"https://dezezeriv.test/device?code=WXYZ-1234","interval":2,"expires_in":600})");
  server.answer("/api/oauth/token", 200,
                R"({"access_token":"at-1","refresh_token":"rt-1","expires_in":3600,"scope":"models:read"})");
  MissingKeyNotice* notice = place("dezezeriv", "Rendering");
  ASSERT_TRUE(notice->showing());
  click(notice->findChild<QPushButton*>(DezeZerivSignIn::signInID));
  ASSERT_TRUE(test::eventually([&] { return timers->sleepers() == 1; }));
  timers->advance(5);
  EXPECT_TRUE(test::eventually([&] { return !notice->showing(); }));
  EXPECT_TRUE(NativeProviderKey::isSaved(NativeDezeZeriv::account));
  NativeServiceAddresses::set(NativeService::dezeZerivWeb, std::nullopt);
}

}  // namespace
}  // namespace vb
