#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "KeyringFixture.hpp"
#include "TestSupport/TempDir.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"
#include "VellumbrightCore/Services/NativeProviderKey.hpp"
#include "VellumbrightCore/Services/NativeSecrets.hpp"
#include "TestSupport/FailureMessage.hpp"

using vb::NativeFailure;
using vb::NativeSecrets;

namespace {

const std::string vaultMessage0 =
    "Keyring access failed (0). Unlock your login keyring, then choose Always Allow for Vellumbright.";

std::string run(const std::string& command) {
  std::array<char, 4096> buffer{};
  std::string output;
  std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), &pclose);
  if (!pipe) return output;
  while (size_t n = fread(buffer.data(), 1, buffer.size(), pipe.get())) output.append(buffer.data(), n);
  return output;
}

}  // namespace

using NativeSecretsKeyring = vb::test::KeyringTest;

TEST_F(NativeSecretsKeyring, SavesIntoOneItemThatOtherToolsReadAndRemovesOnEmpty) {
  EXPECT_FALSE(NativeSecrets::read("fal"));
  EXPECT_FALSE(vaultData()) << "reading creates nothing";
  NativeSecrets::save("k1", "fal");
  NativeSecrets::save("sk-2", "openai");
  EXPECT_EQ(NativeSecrets::read("fal"), "k1");
  EXPECT_TRUE(NativeSecrets::contains("openai"));

  nlohmann::json stored = nlohmann::json::parse(vaultData().value());
  EXPECT_EQ(stored, nlohmann::json({{"fal", "k1"}, {"openai", "sk-2"}}));
  if (std::system("command -v secret-tool >/dev/null 2>&1") == 0) {
    const std::string shown =
        run("secret-tool lookup service '" + config_.vaultService + "' account credentials 2>/dev/null");
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(nlohmann::json::parse(shown)["fal"], "k1");
    const std::string listed = run("secret-tool search --all service '" + config_.vaultService + "' 2>/dev/null");
    EXPECT_NE(listed.find("label = Vellumbright credentials"), std::string::npos) << listed;
  }

  NativeSecrets::save("", "fal");
  EXPECT_FALSE(NativeSecrets::read("fal"));
  EXPECT_EQ(nlohmann::json::parse(vaultData().value()), nlohmann::json({{"openai", "sk-2"}}));

  restart();  // a new process loads what the keyring holds
  EXPECT_EQ(NativeSecrets::read("openai"), "sk-2");
  EXPECT_FALSE(NativeSecrets::contains("fal"));
}

TEST_F(NativeSecretsKeyring, TakesAnOlderItemOverOnItsFirstReadAndHidesItAfterAnEmptySave) {
  putLegacy("openai", "sk-old");
  EXPECT_TRUE(NativeSecrets::contains("openai"));
  EXPECT_FALSE(vaultData()) << "contains takes nothing over";
  EXPECT_EQ(NativeSecrets::read("openai"), "sk-old");
  EXPECT_EQ(nlohmann::json::parse(vaultData().value()), nlohmann::json({{"openai", "sk-old"}}));

  NativeSecrets::save("", "openai");
  EXPECT_FALSE(NativeSecrets::read("openai"));
  EXPECT_FALSE(NativeSecrets::contains("openai"));
  EXPECT_EQ(nlohmann::json::parse(vaultData().value()), nlohmann::json({{"openai", ""}})) << "a tombstone";
  restart();
  EXPECT_FALSE(NativeSecrets::read("openai"));
  EXPECT_TRUE(vb::platform::Vault::exists(config_.legacyService, "openai")) << "older items are never deleted";
}

TEST_F(NativeSecretsKeyring, RefusesSecretsThatAreNotOneLineOfAtMost16KB) {
  NativeSecrets::save(std::string(16384, 'a'), "gemini");
  EXPECT_EQ(NativeSecrets::read("gemini")->size(), 16384u);
  const std::string before = vaultData().value();
  for (const std::string& secret :
       {std::string(16385, 'a'), std::string("a\tb"), std::string("a\xE2\x80\x8D" "b"), std::string("a\nb"),
        std::string("a\rb"), std::string("a\xC2\x85" "b"), std::string("\xE2\x80\x8F" "rtl"), std::string("bad\xFF")}) {
    SCOPED_TRACE(secret.size() > 20 ? "long" : secret);
    EXPECT_EQ(vb::test::failureMessage([&] { NativeSecrets::save(secret, "xai"); }),
              "Credentials must be a single line of at most 16 KB.");
  }
  EXPECT_EQ(vaultData(), before) << "nothing was written";
  EXPECT_FALSE(NativeSecrets::contains("xai"));
  NativeSecrets::save("caf\xC3\xA9 \xE2\x9C\x93", "xai");
  EXPECT_EQ(NativeSecrets::read("xai"), "caf\xC3\xA9 \xE2\x9C\x93");
}

TEST_F(NativeSecretsKeyring, ADamagedItemFailsEverythingThenCoolsDownForAMinute) {
  for (const char* damaged : {"[1,2]", "{\"fal\":3}", "not json"}) {
    SCOPED_TRACE(damaged);
    restart();
    putVaultData(damaged);
    EXPECT_EQ(vb::test::failureMessage([] { NativeSecrets::read("fal"); }), vaultMessage0);
  }
  restart();
  putVaultData("[1,2]");
  EXPECT_EQ(vb::test::failureMessage([] { NativeSecrets::read("fal"); }), vaultMessage0);
  EXPECT_EQ(vb::test::failureMessage([] { NativeSecrets::save("k", "fal"); }), vaultMessage0);
  EXPECT_EQ(vb::test::failureMessage([] { NativeSecrets::contains("fal"); }), vaultMessage0);
  EXPECT_FALSE(vb::NativeProviderKey::isSaved("fal"));

  putVaultData("{\"fal\":\"repaired\"}");
  now_ += 59.9;
  EXPECT_EQ(vb::test::failureMessage([] { NativeSecrets::read("fal"); }), vaultMessage0)
      << "the keyring is not asked yet";
  EXPECT_EQ(vaultData(), "{\"fal\":\"repaired\"}") << "a failing save wrote nothing";
  now_ += 0.1;
  EXPECT_EQ(NativeSecrets::read("fal"), "repaired");
  EXPECT_TRUE(vb::NativeProviderKey::isSaved("fal"));
}

TEST_F(NativeSecretsKeyring, TheLoadedVaultIsServedFromMemory) {
  NativeSecrets::save("k1", "fal");
  // Another process changing the item is not seen until the next start.
  putVaultData("{\"fal\":\"elsewhere\"}");
  EXPECT_EQ(NativeSecrets::read("fal"), "k1");
  restart();
  EXPECT_EQ(NativeSecrets::read("fal"), "elsewhere");
}

// Without any Secret Service, every operation fails with the vault message, and no secret ends
// up in a file. Runs in a child process so that no D-Bus connection exists yet.
TEST(NativeSecretsWithoutKeyring, FailsAndWritesNoFile) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        vb::test::TempDir home;
        setenv("HOME", home.path().c_str(), 1);
        setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", home.path().c_str(), 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home / "no-bus").string()).c_str(), 1);
        NativeSecrets::configure({});
        const std::string secret = "sk-must-not-leak-4711";
        std::string message = vb::test::failureMessage([&] { NativeSecrets::save(secret, "openai"); });
        bool rightMessage = message.rfind("Keyring access failed (", 0) == 0 &&
                            message.find("). Unlock your login keyring, then choose Always Allow for Vellumbright.") !=
                                std::string::npos;
        rightMessage = rightMessage && vb::test::failureMessage([] { NativeSecrets::read("openai"); }) == message;
        bool leaked = false;
        for (auto& entry : std::filesystem::recursive_directory_iterator(home.path())) {
          if (entry.is_regular_file() && vb::test::readFile(entry.path()).find(secret) != std::string::npos) leaked = true;
        }
        std::fprintf(stderr, "message: %s\n", message.c_str());
        std::_Exit(rightMessage && !leaked ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "message: Keyring access failed");
}

TEST_F(NativeSecretsKeyring, SavesFromManyThreadsNeverLoseOneAnother) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i] {
      NativeSecrets::save("key-" + std::to_string(i), "render-server-" + std::to_string(i));
    });
  }
  for (auto& thread : threads) thread.join();
  restart();
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(NativeSecrets::read("render-server-" + std::to_string(i)), "key-" + std::to_string(i));
  }
  EXPECT_EQ(nlohmann::json::parse(vaultData().value()).size(), 8u);
}
