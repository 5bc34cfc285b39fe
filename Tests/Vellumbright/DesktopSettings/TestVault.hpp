#pragma once
// A keyring vault of the test's own in the real Secret Service of the test runner's session, on
// a clock the test moves; removed again when the test ends.
#include <cstdlib>
#include <string>

#include "Platform/Uuid.hpp"
#include "Platform/Vault.hpp"
#include "VellumbrightCore/CloudProviders/NativeDezeZeriv.hpp"
#include "VellumbrightCore/Services/NativeSecrets.hpp"

namespace vb::test {

struct TestVault {
  // The runner's session bus holds the keyring; without it the tests skip.
  static bool available() { return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr; }

  TestVault() {
    const std::string run = platform::Uuid::makeLower();
    configuration.vaultService = "com.vellumbright.test." + run + ".vault";
    configuration.legacyService = "com.vellumbright.test." + run + ".credentials";
    configuration.now = [this] { return now; };
    NativeSecrets::configure(configuration);
  }
  ~TestVault() {
    try {
      platform::Vault::remove(configuration.vaultService, configuration.vaultAccount);
    } catch (const std::exception&) {
    }
    NativeSecrets::configure({});
  }
  TestVault(const TestVault&) = delete;
  TestVault& operator=(const TestVault&) = delete;

  // Writes the vault item directly, as another process would.
  void put(const std::string& data) {
    platform::Vault::store(configuration.vaultService, configuration.vaultAccount, "test", data);
  }
  // DezeZeriv tokens as the device sign-in stores them.
  static void storeDezeZerivTokens() {
    NativeSecrets::save(R"({"access":"old","clientID":"c0","expiresAt":1e10,"scope":"models:read"})",
                        NativeDezeZeriv::account);
  }

  NativeSecrets::Configuration configuration;
  double now = 1000;
};

}  // namespace vb::test
