#pragma once
// Tests against the real Secret Service that scripts/test starts (gnome-keyring on a private
// D-Bus session). Each test gets services of its own, so parallel runs never meet, removes its
// items afterwards, and is aborted by a watchdog if a keyring call hangs.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "Platform/Uuid.hpp"
#include "Platform/Vault.hpp"
#include "VellumbrightCore/Services/NativeSecrets.hpp"

namespace vb::test {

class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
      GTEST_SKIP() << "needs the Secret Service of scripts/test (run: bash scripts/test)";
    }
    watchdog_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      if (!done_.wait_for(lock, std::chrono::seconds(45), [this] { return finished_; })) {
        std::fprintf(stderr, "keyring test timed out: is the Secret Service running?\n");
        std::_Exit(3);
      }
    });
    const std::string run = vb::platform::Uuid::makeLower();
    config_.vaultService = "com.vellumbright.test." + run + ".vault";
    config_.legacyService = "com.vellumbright.test." + run + ".credentials";
    config_.now = [this] { return now_; };
    vb::NativeSecrets::configure(config_);
  }

  void TearDown() override {
    if (!watchdog_.joinable()) return;
    try {
      vb::platform::Vault::remove(config_.vaultService, config_.vaultAccount);
      for (const std::string& account : vb::platform::Vault::accounts(config_.legacyService)) {
        vb::platform::Vault::remove(config_.legacyService, account);
      }
    } catch (const std::exception&) {
    }
    vb::NativeSecrets::configure({});
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    done_.notify_all();
    watchdog_.join();
  }

  // The vault item's data as stored in the keyring.
  std::optional<std::string> vaultData() {
    return vb::platform::Vault::lookup(config_.vaultService, config_.vaultAccount);
  }
  void putVaultData(const std::string& data) {
    vb::platform::Vault::store(config_.vaultService, config_.vaultAccount, "test", data);
  }
  void putLegacy(const std::string& account, const std::string& secret) {
    vb::platform::Vault::store(config_.legacyService, account, "older", secret);
  }
  // Forgets the loaded vault, as a new process would.
  void restart() { vb::NativeSecrets::configure(config_); }

  vb::NativeSecrets::Configuration config_;
  double now_ = 1000;

 private:
  std::thread watchdog_;
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
};

}  // namespace vb::test
