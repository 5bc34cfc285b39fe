#include "VellumbrightCore/Services/NativeSecrets.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "Platform/Characters.hpp"
#include "Platform/Vault.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {

namespace {

struct Store {
  std::recursive_mutex lock;
  NativeSecrets::Configuration configuration;
  std::optional<NativeSecrets::Map> values;
  std::optional<double> failedAt;
  std::optional<std::string> failure;
};

Store& store() {
  static Store instance;
  return instance;
}

std::string vaultReadMessage(int status) {
  return "Keyring access failed (" + std::to_string(status) +
         "). Unlock your login keyring, then choose Always Allow for Vellumbright.";
}

}  // namespace

void NativeSecrets::configure(Configuration configuration) {
  Store& s = store();
  std::lock_guard guard(s.lock);
  s.configuration = std::move(configuration);
  s.values.reset();
  s.failedAt.reset();
  s.failure.reset();
}

NativeSecrets::Configuration NativeSecrets::configuration() {
  Store& s = store();
  std::lock_guard guard(s.lock);
  return s.configuration;
}

NativeSecrets::Map NativeSecrets::readVault() {
  Configuration c = configuration();
  std::optional<std::string> data;
  try {
    data = platform::Vault::lookup(c.vaultService, c.vaultAccount);
  } catch (const platform::VaultError& error) {
    throw NativeFailure(vaultReadMessage(error.status));
  }
  if (!data) return {};
  nlohmann::json object = nlohmann::json::parse(*data, nullptr, false);
  if (object.is_discarded() || !object.is_object()) throw NativeFailure(vaultReadMessage(0));
  Map values;
  for (const auto& [account, secret] : object.items()) {
    if (!secret.is_string()) throw NativeFailure(vaultReadMessage(0));
    values[account] = secret.get<std::string>();
  }
  return values;
}

void NativeSecrets::writeVault(const Map& values) {
  Configuration c = configuration();
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [account, secret] : values) object[account] = secret;
  const std::string text = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  try {
    platform::Vault::store(c.vaultService, c.vaultAccount, label, text);
  } catch (const platform::VaultError& error) {
    throw NativeFailure("Could not save the keyring credential (" + std::to_string(error.status) + ").");
  }
}

bool NativeSecrets::legacyExists(const std::string& account) {
  try {
    return platform::Vault::exists(configuration().legacyService, account);
  } catch (const platform::VaultError&) {
    return false;
  }
}

std::optional<std::string> NativeSecrets::legacyRead(const std::string& account) {
  std::optional<std::string> secret;
  try {
    secret = platform::Vault::lookup(configuration().legacyService, account);
  } catch (const platform::VaultError& error) {
    throw NativeFailure("Keyring access failed (" + std::to_string(error.status) +
                        "). Unlock your login keyring and try again.");
  }
  if (secret && !platform::isValidUTF8(*secret)) return std::nullopt;
  return secret;
}

std::vector<std::string> NativeSecrets::legacyAccounts() {
  try {
    return platform::Vault::accounts(configuration().legacyService);
  } catch (const platform::VaultError&) {
    throw NativeFailure("Could not read the saved API-key accounts from the keyring.");
  }
}

void NativeSecrets::withVault(const std::function<void(Map&)>& body) {
  Store& s = store();
  std::lock_guard guard(s.lock);
  if (!s.values) {
    const double now = s.configuration.now();
    if (s.failedAt && now - *s.failedAt < 60 && s.failure) throw NativeFailure(*s.failure);
    try {
      s.values = readVault();
      s.failedAt.reset();
      s.failure.reset();
    } catch (const NativeFailure& failure) {
      s.failedAt = now;
      s.failure = failure.message;
      throw;
    }
  }
  Map working = *s.values;
  try {
    body(working);
  } catch (...) {
    s.values = std::move(working);
    throw;
  }
  s.values = std::move(working);
}

bool NativeSecrets::isAcceptable(std::string_view secret) {
  return secret.size() <= maximumSecretBytes && !platform::containsControlOrFormat(secret);
}

std::optional<std::string> NativeSecrets::read(const std::string& account) {
  std::optional<std::string> result;
  withVault([&](Map& map) {
    if (auto found = map.find(account); found != map.end()) {
      if (!found->second.empty()) result = found->second;
      return;
    }
    if (!legacyExists(account)) return;
    std::optional<std::string> secret = legacyRead(account);
    if (!secret || secret->empty()) return;
    map[account] = *secret;
    result = *secret;
    writeVault(map);
  });
  return result;
}

void NativeSecrets::save(const std::string& secret, const std::string& account) {
  if (!isAcceptable(secret)) throw NativeFailure("Credentials must be a single line of at most 16 KB.");
  withVault([&](Map& map) {
    // An empty value over an older item stays as a tombstone so the older secret never returns.
    if (!secret.empty() || legacyExists(account)) map[account] = secret;
    else map.erase(account);
    writeVault(map);
  });
}

bool NativeSecrets::contains(const std::string& account) {
  bool found = false;
  withVault([&](Map& map) {
    if (auto entry = map.find(account); entry != map.end()) found = !entry->second.empty();
    else found = legacyExists(account);
  });
  return found;
}

}  // namespace vb
