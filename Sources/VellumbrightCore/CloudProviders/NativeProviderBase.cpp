#include "VellumbrightCore/CloudProviders/NativeProviderBase.hpp"

#include <map>

#include "Platform/UserDefaults.hpp"

namespace vb {

namespace {

struct Addresses {
  std::mutex mutex;
  std::map<std::string, std::string> known;
};

Addresses& addresses() {
  static Addresses shared;
  return shared;
}

}  // namespace

std::string NativeProviderBase::get() const {
  auto& shared = addresses();
  std::lock_guard lock(shared.mutex);
  auto found = shared.known.find(settingKey_);
  if (found != shared.known.end()) return found->second;
  std::string address = publicAddress_;
  try {
    if (auto stored = platform::UserDefaults::standard().string(settingKey_); stored && !stored->empty())
      address = *stored;
  } catch (...) {
    // Preferences that cannot be read leave the public address in force.
  }
  shared.known.emplace(settingKey_, address);
  return address;
}

void NativeProviderBase::set(std::optional<std::string> address) const {
  auto& shared = addresses();
  std::lock_guard lock(shared.mutex);
  if (address) shared.known[settingKey_] = *address;
  else shared.known.erase(settingKey_);
}

}  // namespace vb
