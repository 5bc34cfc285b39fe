/*
 * Drives the Connections tab through its widgets and holds it against a vault in the session's
 * keyring. The fixture gives NativeSecrets service names used by one test alone; the test opens
 * the settings window, works the fields and buttons found by object name, and compares the labels
 * with what NativeSecrets reads back. Two side channels are checked on the way: usage events,
 * gathered in `events`, and KeysChanged notices, counted in `posted`. The vault must be configured
 * before the tab opens, because the tab reads its status as soon as it is shown. The last test
 * takes KeysChanged by itself, across threads.
 */
#include "Vellumbright/DesktopSettings/NativeConnections.hpp"

#include <csignal>
#include <sys/types.h>
#include <signal.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <QComboBox>
#include <QDesktopServices>
#include <QGroupBox>
#include <QLineEdit>
#include <QThread>
#include <QUrl>

#include <gtest/gtest.h>

#include "../StudioTestSupport.hpp"
#include "../UrlOpener.hpp"
#include "Platform/Notifications.hpp"
#include "Platform/Uuid.hpp"
#include "Platform/Vault.hpp"
#include "SettingsTestSupport.hpp"
#include "Vellumbright/Shared/KeysChanged.hpp"
#include "VellumbrightCore/Services/NativeProviderKey.hpp"
#include "VellumbrightCore/Services/NativeSecrets.hpp"

namespace vb {
namespace {

// Where the key-page link was handed.
using Opener = test::UrlOpener;

// The Connections tab of a settings window, over a vault of the test's own in the real keyring
// of the test runner's session, with the key notices counted.
class NativeConnectionsTest : public test::SettingsFixture {
 protected:
  void SetUp() override {
    // The skip returns before the base SetUp has built anything. TearDown runs all the same and
    // knows this case by the null registry.
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
      GTEST_SKIP() << "needs the Secret Service of scripts/test (run: bash scripts/test)";
    }
    test::SettingsFixture::SetUp();
    // A new id for each run of SetUp keeps the vault item apart from those of other tests and from
    // the user's own in the same keyring.
    const std::string run = platform::Uuid::makeLower();
    vault_.vaultService = "com.vellumbright.test." + run + ".vault";
    vault_.legacyService = "com.vellumbright.test." + run + ".credentials";
    // The clock is read through `this` at each call, so adding to now_ moves the vault's time
    // without a second configure. The configuration must not outlive the fixture for the same
    // reason.
    vault_.now = [this] { return now_; };
    NativeSecrets::configure(vault_);
    notices_ = platform::NotificationCenter::defaultCenter().observe(
        KeysChanged::name, [this](const platform::Notification& note) {
          EXPECT_TRUE(note.object.empty());
          ++posted;
        });
  }
  void TearDown() override {
    // Without a registry SetUp has skipped: no vault was configured and the base SetUp did not
    // run, so its TearDown must not run either.
    if (!registry) return;
    notices_.reset();
    // The windows go before the vault they read is taken away. The base TearDown resets this
    // pointer again, which does nothing once it is null.
    registry.reset();
    try {
      // A failed removal is swallowed: an exception leaving here would skip the lines below and
      // leave a configuration whose clock points into this fixture.
      platform::Vault::remove(vault_.vaultService, vault_.vaultAccount);
    } catch (const std::exception&) {
    }
    NativeSecrets::configure({});
    test::SettingsFixture::TearDown();
  }

  // Opens the window through the registry, turns to the tab and lets waiting events run before it
  // looks the tab up by type. The result is null if the window or the tab is missing, so tests
  // assert it before they use the helpers below, which dereference what they find.
  NativeConnections* openConnections() {
    DesktopSettings* settings = openSettings();
    if (!settings) return nullptr;
    settings->setCurrentIndex(DesktopSettings::connections);
    test::processPendingEvents();
    return settings->findChild<NativeConnections*>();
  }

  static QComboBox* picker(NativeConnections* tab) { return in<QComboBox>(tab, NativeConnections::serviceID); }
  static QLineEdit* keyField(NativeConnections* tab) { return in<QLineEdit>(tab, NativeConnections::keyID); }
  static QPushButton* saveButton(NativeConnections* tab) { return in<QPushButton>(tab, NativeConnections::saveID); }
  static QPushButton* removeButton(NativeConnections* tab) { return in<QPushButton>(tab, NativeConnections::removeID); }
  // A missing label gives "<missing keyLink>" or the like, so that a comparison fails with the
  // name of the label instead of crashing on null.
  static QString textOf(NativeConnections* tab, const char* name) {
    auto* label = in<QLabel>(tab, name);
    return label ? label->text() : QString("<missing %1>").arg(name);
  }
  static QString status(NativeConnections* tab) { return textOf(tab, "keyStatusText"); }
  static QString message(NativeConnections* tab) { return textOf(tab, "connectionsMessage"); }
  // Chooses by the provider id stored as item data, not by the text shown. An unknown id makes
  // findData return -1, which leaves the picker with nothing selected.
  static void choose(NativeConnections* tab, const char* id) {
    QComboBox* box = picker(tab);
    box->setCurrentIndex(box->findData(QString(id)));
  }
  // Replaces the content of the field: without the clear, the insert would add to what an earlier
  // step left there.
  void type(NativeConnections* tab, const QString& text) {
    keyField(tab)->setFocus();
    keyField(tab)->clear();
    keyField(tab)->insert(text);
  }
  // Goes past NativeSecrets to the keyring item itself, which lets a test store content that is
  // not a JSON object, such as "[]".
  void putVaultData(const std::string& data) {
    platform::Vault::store(vault_.vaultService, vault_.vaultAccount, "test", data);
  }

  NativeSecrets::Configuration vault_;
  // The time the vault sees. It stands still until a test adds to it.
  double now_ = 1000;
  // Notices since SetUp, not reset between steps. NativeSecrets::save posts none by itself, so a
  // test can prepare keys with it and still expect exactly one notice for one click.
  int posted = 0;
  platform::NotificationCenter::Token notices_;
};

TEST_F(NativeConnectionsTest, FirstDisplayShowsGrokWithNoKeySaved) {
  NativeConnections* tab = openConnections();
  ASSERT_TRUE(tab);
  EXPECT_EQ(picker(tab)->currentText(), "xAI / Grok");
  EXPECT_EQ(tab->provider(), "xai");
  EXPECT_TRUE(keyField(tab)->text().isEmpty());
  EXPECT_EQ(keyField(tab)->echoMode(), QLineEdit::Password);
  EXPECT_EQ(saveButton(tab)->text(), "Save to Keyring");
  EXPECT_FALSE(saveButton(tab)->isEnabled());
  EXPECT_FALSE(removeButton(tab)->isEnabled());
  EXPECT_EQ(status(tab), "No key saved");
  // Only the order of the channels is compared, red over green over blue, so another shade of
  // orange passes too.
  const QColor orange = in<QLabel>(tab, "keyStatusText")->palette().color(QPalette::WindowText);
  EXPECT_GT(orange.red(), orange.green());
  EXPECT_GT(orange.green(), orange.blue());
  EXPECT_FALSE(in<QLabel>(tab, "keyStatusIcon")->pixmap().isNull());
  const auto grok = NativeProviderKey::provider("xai").value();
  EXPECT_EQ(textOf(tab, "keyHeading"), "How to get a xAI (Grok) key");
  // Compared with the provider's own record, so a new wording there needs no change here.
  EXPECT_EQ(textOf(tab, "keySteps").toStdString(), grok.steps);
  // Plain text keeps a character such as < in the steps from being read as markup.
  EXPECT_EQ(in<QLabel>(tab, "keySteps")->textFormat(), Qt::PlainText);
  EXPECT_TRUE(in<QLabel>(tab, "keySteps")->wordWrap());
  // The label holds HTML; the > and < around the words pin them as the text of the link, not a
  // part of its address.
  EXPECT_TRUE(textOf(tab, "keyLink").contains(">Get a xAI (Grok) Key<"));
  EXPECT_TRUE(textOf(tab, "keyLink").contains(QString::fromStdString(grok.url)));
  // The other sections: backup buttons and the model picker wait for their features.
  EXPECT_EQ(in<QGroupBox>(tab, "credentialsSection")->title(), "Credentials in the keyring");
  EXPECT_FALSE(in<QPushButton>(tab, NativeConnections::exportID)->isEnabled());
  EXPECT_FALSE(in<QPushButton>(tab, NativeConnections::importID)->isEnabled());
  EXPECT_FALSE(in<QWidget>(tab, "pg13Model")->isEnabled());
  // Opening the tab and reading the status must not announce a change of keys.
  EXPECT_EQ(posted, 0);
}

TEST_F(NativeConnectionsTest, SavesTheTrimmedKeyAndAnnouncesIt) {
  NativeConnections* tab = openConnections();
  ASSERT_TRUE(tab);
  // Spaces and line feeds alone trim to nothing, so there is nothing to save.
  type(tab, "  \n \n ");
  EXPECT_FALSE(saveButton(tab)->isEnabled());

  // Starts as true so that the check below also fails when the event never arrives: only the sink
  // can turn it to false.
  bool storedAtEvent = true;
  // Takes the place of the fixture's sink for this test and must go on filling `events`, which the
  // checks below read.
  VellumbrightAnalytics::sink = [&](const std::string& event, const VellumbrightAnalytics::Parameters& p) {
    events.push_back({event, p});
    if (event == "save_to_keychain" && events.back().text("control_id") == NativeConnections::saveID) {
      // Asks the vault in the middle of the click. A false here means that the event was recorded
      // before the key was stored.
      storedAtEvent = NativeSecrets::contains("xai");
    }
  };
  type(tab, " sk-1 \n");
  ASSERT_TRUE(saveButton(tab)->isEnabled());
  // Emptied after the typing, so that events.front() is the first event of the click itself.
  events.clear();
  click(saveButton(tab));
  // " sk-1 \n" was typed; the space before, and the space and line feed after, are gone.
  EXPECT_EQ(NativeSecrets::read("xai"), "sk-1");
  EXPECT_FALSE(storedAtEvent);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().event, "save_to_keychain");
  EXPECT_EQ(events.front().text("control_id"), NativeConnections::saveID);
  EXPECT_EQ(events.front().text("control_type"), "button");
  EXPECT_EQ(events.front().text("view_name"), NativeConnections::view);
  // A save that worked empties the field; a refused one, as in the next test, leaves the text to
  // be corrected.
  EXPECT_TRUE(keyField(tab)->text().isEmpty());
  EXPECT_EQ(message(tab), "Saved securely.");
  EXPECT_EQ(status(tab), "Key saved");
  const QColor green = in<QLabel>(tab, "keyStatusText")->palette().color(QPalette::WindowText);
  EXPECT_GT(green.green(), green.red());
  EXPECT_TRUE(removeButton(tab)->isEnabled());
  EXPECT_EQ(posted, 1);
}

TEST_F(NativeConnectionsTest, AKeyWithATabInsideIsRefusedAndNothingIsPosted) {
  NativeConnections* tab = openConnections();
  ASSERT_TRUE(tab);
  // The tab stands between other characters, so trimming leaves it and the button stays on. The
  // refusal comes from the save itself.
  type(tab, "sk-\t1");
  click(saveButton(tab));
  EXPECT_EQ(message(tab), "Credentials must be a single line of at most 16 KB.");
  EXPECT_EQ(keyField(tab)->text(), "sk-\t1");
  EXPECT_EQ(status(tab), "No key saved");
  EXPECT_FALSE(NativeSecrets::contains("xai"));
  EXPECT_EQ(posted, 0);
}

TEST_F(NativeConnectionsTest, RemoveDropsTheKeyAndLeavesTheTypedText) {
  // Stored before the window exists and without a notice, so "Key saved" below proves the tab's
  // first read, and the one notice counted later belongs to the removal.
  NativeSecrets::save("sk-old", "xai");
  NativeConnections* tab = openConnections();
  ASSERT_TRUE(tab);
  EXPECT_EQ(status(tab), "Key saved");
  // Text not yet saved, which removing the stored key must not touch.
  type(tab, "typed");
  events.clear();
  click(removeButton(tab));
  EXPECT_EQ(message(tab), "Credential removed.");
  EXPECT_EQ(status(tab), "No key saved");
  EXPECT_FALSE(removeButton(tab)->isEnabled());
  EXPECT_EQ(keyField(tab)->text(), "typed");
  EXPECT_FALSE(NativeSecrets::contains("xai"));
  EXPECT_EQ(posted, 1);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().event, "remove_credential");
  EXPECT_EQ(events.front().text("control_id"), NativeConnections::removeID);
  EXPECT_EQ(events.front().text("control_type"), "button");
}

TEST_F(NativeConnectionsTest, SwitchingTheServiceClearsTheFieldAndReadsItsStatus) {
  NativeSecrets::save("sk-open", "openai");
  NativeConnections* tab = openConnections();
  ASSERT_TRUE(tab);
  // Leaves a refused text and its message behind. Without them the two checks for emptiness after
  // the switch would pass on an untouched tab.
  type(tab, "sk-\t1");
  click(saveButton(tab));
  ASSERT_FALSE(message(tab).isEmpty());
  choose(tab, "openai");
  EXPECT_TRUE(keyField(tab)->text().isEmpty());
  EXPECT_TRUE(message(tab).isEmpty());
  EXPECT_EQ(status(tab), "Key saved");
  EXPECT_TRUE(textOf(tab, "keyLink").contains(">Get a OpenAI Key<"));

  struct Case {
    const char* id;
    const char* heading;
  };
  const std::vector<Case> cases{
      {"openai", "How to get an OpenAI key"},        {"anthropic", "How to get an Anthropic (Claude) key"},
      {"elevenlabs", "How to get an ElevenLabs key"}, {"xai", "How to get a xAI (Grok) key"},
      {"fal", "How to get a fal key"},               {"gemini", "How to get a Gemini key"},
      {"higgsfield", "How to get a Higgsfield key"}, {"heygen", "How to get a HeyGen key"},
  };
  // The first case is already the chosen service, so its choose changes nothing; the later ones
  // switch. Only openai has a key in this vault.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    choose(tab, c.id);
    EXPECT_EQ(textOf(tab, "keyHeading"), c.heading);
    EXPECT_EQ(status(tab), std::string(c.id) == "openai" ? "Key saved" : "No key saved");
  }
  // An empty id has an empty name, which leaves the two spaces around it side by side.
  EXPECT_EQ(NativeConnections::heading(""), "How to get a  key");
}

TEST_F(NativeConnectionsTest, DezeZerivShowsItsSignInPlacesInsteadOfAKey) {
  NativeConnections* tab = openConnections();
  ASSERT_TRUE(tab);
  choose(tab, "dezezeriv");
  EXPECT_EQ(tab->provider(), "dezezeriv");
  // isVisible asks for the parents too; it means something here because the window is open on this
  // tab.
  EXPECT_FALSE(keyField(tab)->isVisible());
  EXPECT_FALSE(saveButton(tab)->isVisible());
  EXPECT_FALSE(removeButton(tab)->isVisible());
  EXPECT_FALSE(in<QWidget>(tab, "connectionsMessage")->isVisible());
  EXPECT_FALSE(in<QWidget>(tab, "keyStatus")->isVisible());
  EXPECT_FALSE(in<QWidget>(tab, "keyHeading")->isVisible());
  EXPECT_TRUE(in<QWidget>(tab, "dezeZerivDivider")->isVisible());
  EXPECT_TRUE(in<QWidget>(tab, "dezeZerivAPIHeading")->isVisible());
  EXPECT_EQ(textOf(tab, "dezeZerivAPIHeading"), "API sign-in \u00b7 Seedance 2.5 (API) and other API models");
  EXPECT_TRUE(in<QWidget>(tab, "renderServerKeysCaption")->isVisible());
  EXPECT_TRUE(in<QWidget>(tab, "keyframeKeysCaption")->isVisible());
  // Switching back shows that the two sets of controls are exchanged in both directions.
  choose(tab, "gemini");
  EXPECT_TRUE(keyField(tab)->isVisible());
  EXPECT_FALSE(in<QWidget>(tab, "dezeZerivAPIHeading")->isVisible());
}

// The vault item cannot be read (not a JSON object): "No key saved" with the keyring's words;
// once it can be read again, the app coming back to the front reads it, and nothing else does.
TEST_F(NativeConnectionsTest, AnUnreadableVaultIsReadAgainWhenTheAppIsActive) {
  putVaultData("[]");
  NativeConnections* tab = openConnections();
  ASSERT_TRUE(tab);
  EXPECT_EQ(status(tab), "No key saved");
  EXPECT_TRUE(message(tab).startsWith("Keyring access failed ("));
  // Written from outside with no notice, so nothing tells the tab that the item is readable now.
  putVaultData("{\"xai\":\"sk-elsewhere\"}");
  now_ += 61;  // past the vault's cool-down after a failed load
  // Sent after the clock has moved, so that the wait cannot be what holds the read back: only the
  // state being inactive does.
  emit qApp->applicationStateChanged(Qt::ApplicationInactive);
  EXPECT_EQ(status(tab), "No key saved");
  emit qApp->applicationStateChanged(Qt::ApplicationActive);
  EXPECT_EQ(status(tab), "Key saved");
}

// A session bus that has no Secret Service at all, as on a desktop without a keyring daemon.
// Runs in a child process so that the keyring library has not yet connected to the runner's bus.
TEST_F(NativeConnectionsTest, WithoutASecretServiceTheTabSaysWhyAndAsksAgainWhenActive) {
  // The threadsafe style starts the test binary afresh for the child and runs it up to the
  // statement, where the fast style would go on in a fork of this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child exits with 3 if the bus did not start, with 1 if a check failed and with 0 if all
  // held. The pattern must also be found in what it wrote to stderr; the bar is escaped because it
  // would otherwise mean "or".
  EXPECT_EXIT(
      {
        const std::filesystem::path folder = this->folder.path() / "bare-bus";
        std::filesystem::create_directories(folder);
        // No service folders: nothing can be started on demand, so the keyring stays absent.
        {
          std::ofstream config(folder / "bus.conf");
          config << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                    "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                    "<busconfig><type>session</type><listen>unix:path="
                 << (folder / "bus").string()
                 << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                    "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                    "<allow own=\"*\"/></policy></busconfig>\n";
        }
        const std::string command =
            "dbus-daemon --fork --print-pid --config-file=" + (folder / "bus.conf").string();
        FILE* started = popen(command.c_str(), "r");
        int daemon = 0;
        if (!started || std::fscanf(started, "%d", &daemon) != 1) std::_Exit(3);
        pclose(started);
        setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (folder / "bus").string()).c_str(), 1);
        NativeConnections* tab = openConnections();
        bool right = tab && status(tab) == "No key saved" && message(tab).startsWith("Keyring access failed (") &&
                     message(tab).contains("Unlock your login keyring");
        std::fprintf(stderr, "first: %s | %s\n", qPrintable(status(tab)), qPrintable(message(tab)));
        // Clear the line by hand: only a new read can put the keyring's error back.
        in<QLabel>(tab, "connectionsMessage")->clear();
        now_ += 61;
        emit qApp->applicationStateChanged(Qt::ApplicationActive);
        right = right && status(tab) == "No key saved" && message(tab).startsWith("Keyring access failed (");
        std::fprintf(stderr, "again: %s | %s\n", qPrintable(status(tab)), qPrintable(message(tab)));
        kill(daemon, SIGTERM);
        std::_Exit(right ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "again: No key saved \\| Keyring access failed");
}

TEST_F(NativeConnectionsTest, AKeySavedElsewhereShowsAfterEachRefresh) {
  NativeConnections* tab = openConnections();
  ASSERT_TRUE(tab);
  // With its notice: at once.
  NativeSecrets::save("sk-x", "xai");
  // Posted by hand, since the save stores the key without announcing it.
  KeysChanged::post();
  EXPECT_EQ(status(tab), "Key saved");

  struct Trigger {
    const char* name;
    std::function<void()> run;
  };
  const std::vector<Trigger> triggers{
      {"tab shown",
       [&] {
         // Hidden first, because showing a tab that is already visible brings no new show event.
         tab->hide();
         tab->show();
       }},
      {"service changed",
       [&] {
         // Goes by way of another service: choosing the one already chosen would not count as a
         // change.
         choose(tab, "fal");
         choose(tab, "gemini");
       }},
      {"app active", [&] { emit qApp->applicationStateChanged(Qt::ApplicationActive); }},
  };
  for (const Trigger& trigger : triggers) {
    SCOPED_TRACE(trigger.name);
    choose(tab, "gemini");
    // Saving an empty text leaves no key, as the assertion below confirms, so each round starts
    // from "No key saved".
    NativeSecrets::save("", "gemini");
    KeysChanged::post();
    ASSERT_EQ(status(tab), "No key saved");
    NativeSecrets::save("sk-g", "gemini");  // no notice
    // Shows that the silent save alone changes nothing, so the new status after run() is the
    // trigger's doing.
    EXPECT_EQ(status(tab), "No key saved");
    trigger.run();
    EXPECT_EQ(status(tab), "Key saved");
  }
}

TEST_F(NativeConnectionsTest, TheLinkAndThePickerRecordTheirEvents) {
  Opener opener;
  NativeConnections* tab = openConnections();
  ASSERT_TRUE(tab);
  events.clear();
  std::size_t eventsAtOpen = 0;
  // Notes how many events exist at the moment of opening. The 1 expected below means that the
  // event was recorded before the address was handed on.
  opener.onOpen = [&] { eventsAtOpen = events.size(); };
  const QString address = QString::fromStdString(NativeProviderKey::provider("xai")->url);
  // Emitted directly, so the test need not find the link's place inside the label.
  emit in<QLabel>(tab, "keyLink")->linkActivated(address);
  ASSERT_EQ(opener.opened.size(), 1u);
  EXPECT_EQ(QUrl(opener.opened[0]), QUrl(address));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(eventsAtOpen, 1u);
  EXPECT_EQ(events[0].event, "open_link");
  EXPECT_EQ(events[0].text("control_id"), "c_7ffda7ca47161a0");
  EXPECT_EQ(events[0].text("control_type"), "link");

  std::vector<std::string> ids;
  for (const auto& service : NativeConnections::services()) ids.push_back(service.id);
  // The order counts as well as the set: it is the order of the services in the list, with Vast.ai
  // first in the picker.
  EXPECT_EQ(ids, (std::vector<std::string>{"vast", "xai", "openai", "fal", "higgsfield", "heygen", "dezezeriv",
                                           "elevenlabs", "gemini", "anthropic"}));
  EXPECT_EQ(picker(tab)->itemText(0), "Vast.ai");
  events.clear();
  choose(tab, "anthropic");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "change_service");
  EXPECT_EQ(events[0].text("control_id"), NativeConnections::serviceID);
  EXPECT_EQ(events[0].text("control_type"), "picker");
  EXPECT_EQ(events[0].text("selection"), "anthropic");
}

// The notice reaches a receiver on the main thread, also when posted elsewhere, and not once the
// receiver is gone.
TEST(KeysChangedTest, HandsTheNoticeToLiveReceiversOnTheMainThread) {
  int received = 0;
  // Held by pointer so that the receiver can be destroyed in the middle of the test.
  auto receiver = std::make_unique<KeysChanged>();
  // Connected without a context object, so the lambda runs in the thread that emits the signal,
  // and the thread check inside tells where that was.
  QObject::connect(receiver.get(), &KeysChanged::changed, [&] {
    EXPECT_EQ(QThread::currentThread(), qApp->thread());
    ++received;
  });
  // On the main thread the notice arrives before post returns; no events are processed before the
  // count is read.
  KeysChanged::post();
  EXPECT_EQ(received, 1);
  // Joined first, so the post is over; the notice then waits until the main thread processes its
  // events.
  std::thread([] { KeysChanged::post(); }).join();
  test::processPendingEvents();
  EXPECT_EQ(received, 2);
  // The notice is posted while the receiver lives but is due only after it has gone. It must be
  // dropped, and the count stays at 2.
  std::thread([] { KeysChanged::post(); }).join();
  receiver.reset();
  test::processPendingEvents();
  KeysChanged::post();
  EXPECT_EQ(received, 2);
}

}  // namespace
}  // namespace vb

