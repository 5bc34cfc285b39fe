#pragma once
// The API base address of a hosted service. It is a setting: the studio preference named by
// `settingKey` when it holds a text, else the service's public address. It is read once, on
// first use; `set` replaces it for the rest of the process (tests point it at 127.0.0.1).
#include <mutex>
#include <optional>
#include <string>

namespace vb {

class NativeProviderBase {
 public:
  constexpr NativeProviderBase(const char* settingKey, const char* publicAddress)
      : settingKey_(settingKey), publicAddress_(publicAddress) {}

  std::string get() const;
  // None goes back to the stored preference or the public address.
  void set(std::optional<std::string> address) const;

  const char* settingKey() const { return settingKey_; }
  const char* publicAddress() const { return publicAddress_; }

 private:
  const char* settingKey_;
  const char* publicAddress_;
};

}  // namespace vb
