#pragma once
// The API base address of every hosted service, in one table: the service, the setting that
// holds its address, and its public address. Every client, the meter's classification and the
// cost estimate read an address through `NativeServiceAddresses::base`, so changing one setting
// moves all of them together (tests point a service at 127.0.0.1 the same way).
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vb {

namespace platform {
class UserDefaults;
}

// `dezeZerivWeb` is the origin of DezeZeriv's web site (scheme and host) and `dezeZerivSignIn` the
// issuer of its browser sessions; both serve the path through the user's signed-in browser.
enum class NativeService {
  openAI, gemini, anthropic, xAI, elevenLabs, higgsfield, fal, heyGen, dezeZeriv, vast, openRouter,
  dezeZerivWeb, dezeZerivSignIn
};

struct NativeServiceAddress {
  NativeService service;
  const char* name;           // as the user knows it: "OpenAI"
  const char* settingKey;     // "native.<service>.base"
  const char* publicAddress;  // the default
  // A key an earlier version kept this address under: read once into `settingKey`, then removed.
  const char* retiredKey = nullptr;
};

struct NativeServiceAddresses {
  static std::span<const NativeServiceAddress> table();
  static const NativeServiceAddress& entry(NativeService service);

  // The service's address: the setting when it holds a text that is not blank, else the public
  // address. The standard preferences are read once per process (moving a retired key's value to
  // the current key on the way); `set` replaces the address for the rest of the process.
  static std::string base(NativeService service);
  // The same read from `defaults`, every time, migrating a retired key there.
  static std::string base(NativeService service, platform::UserDefaults& defaults);
  // None drops the replacement and reads the preferences again on next use.
  static void set(NativeService service, std::optional<std::string> address);

  // `base(service)` followed by `path`, with exactly one "/" between them.
  static std::string url(NativeService service, std::string_view path);
  // The service whose address has the host of `url` (compared without case), if any.
  static std::optional<NativeService> serviceOf(const std::string& url);
  // The host of `url` in lower case, or "" when it is not an address.
  static std::string hostOf(const std::string& url);
};

}  // namespace vb
