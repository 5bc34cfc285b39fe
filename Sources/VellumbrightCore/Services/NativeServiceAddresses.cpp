#include "VellumbrightCore/Services/NativeServiceAddresses.hpp"
#include "Platform/Url.hpp"

#include <array>
#include <map>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "Platform/Text.hpp"
#include "Platform/UserDefaults.hpp"

namespace vb {

namespace {

constexpr std::array<NativeServiceAddress, 13> kAddresses{{
    {NativeService::openAI, "OpenAI", "native.openai.base", "https://api.openai.com", "native.images.openaiURL"},
    {NativeService::gemini, "Google Gemini", "native.gemini.base", "https://generativelanguage.googleapis.com",
     "native.images.geminiURL"},
    {NativeService::anthropic, "Anthropic", "native.anthropic.base", "https://api.anthropic.com"},
    {NativeService::xAI, "xAI", "native.xai.base", "https://api.x.ai", "native.images.xaiURL"},
    {NativeService::elevenLabs, "ElevenLabs", "native.elevenlabs.base", "https://api.elevenlabs.io"},
    {NativeService::higgsfield, "Higgsfield", "native.higgsfield.base", "https://platform.higgsfield.ai"},
    {NativeService::fal, "fal", "native.fal.base", "https://queue.fal.run"},
    {NativeService::heyGen, "HeyGen", "native.heygen.base", "https://api.heygen.com"},
    {NativeService::dezeZeriv, "DezeZeriv", "native.dezezeriv.base", "https://api.dezezeriv.com", "native.dezezeriv.api"},
    {NativeService::vast, "Vast.ai", "native.vast.base", "https://console.vast.ai/api/", "native.vast.api"},
    {NativeService::openRouter, "OpenRouter", "native.openrouter.base", "https://openrouter.ai"},
    {NativeService::dezeZerivWeb, "DezeZeriv", "native.dezezerivweb.base", "https://dezezeriv.com"},
    {NativeService::dezeZerivSignIn, "DezeZeriv sign-in", "native.dezezerivsignin.base", "https://clerk.dezezeriv.com"},
}};

struct Known {
  std::mutex mutex;
  std::map<NativeService, std::string> addresses;
};

Known& known() {
  static Known shared;
  return shared;
}

std::optional<std::string> usable(const std::optional<std::string>& stored) {
  if (!stored) return std::nullopt;
  std::string address = platform::Text::trimmed(*stored);
  if (address.empty()) return std::nullopt;
  return address;
}

std::string read(const NativeServiceAddress& entry, platform::UserDefaults& defaults) {
  std::optional<std::string> current = usable(defaults.string(entry.settingKey));
  if (entry.retiredKey && defaults.value(entry.retiredKey)) {
    // Nothing the user set is lost: the retired key's address becomes the current key's, unless
    // the current key already holds one.
    std::optional<std::string> retired = usable(defaults.string(entry.retiredKey));
    try {
      if (!current && retired) {
        defaults.set(entry.settingKey, *retired);
        current = retired;
      }
      defaults.remove(entry.retiredKey);
    } catch (const std::exception&) {
      // Preferences that cannot be written keep both keys; the address still reads the same.
      if (!current) current = retired;
    }
  }
  return current.value_or(entry.publicAddress);
}

}  // namespace

std::span<const NativeServiceAddress> NativeServiceAddresses::table() { return kAddresses; }

const NativeServiceAddress& NativeServiceAddresses::entry(NativeService service) {
  for (const auto& entry : kAddresses)
    if (entry.service == service) return entry;
  return kAddresses.front();
}

std::string NativeServiceAddresses::base(NativeService service) {
  auto& shared = known();
  std::lock_guard lock(shared.mutex);
  auto found = shared.addresses.find(service);
  if (found != shared.addresses.end()) return found->second;
  const NativeServiceAddress& row = entry(service);
  std::string address = row.publicAddress;
  try {
    address = read(row, platform::UserDefaults::standard());
  } catch (...) {
    // Preferences that cannot be read leave the public address in force.
  }
  shared.addresses.emplace(service, address);
  return address;
}

std::string NativeServiceAddresses::base(NativeService service, platform::UserDefaults& defaults) {
  return read(entry(service), defaults);
}

void NativeServiceAddresses::set(NativeService service, std::optional<std::string> address) {
  auto& shared = known();
  std::lock_guard lock(shared.mutex);
  if (address) shared.addresses[service] = *address;
  else shared.addresses.erase(service);
}

std::string NativeServiceAddresses::url(NativeService service, std::string_view path) {
  std::string left = base(service);
  while (!left.empty() && left.back() == '/') left.pop_back();
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return left + "/" + std::string(path);
}

std::string NativeServiceAddresses::hostOf(const std::string& url) {
  if (url.empty()) return "";
  const auto parsed = platform::Url::parse(url);
  return parsed ? parsed->lowerHost() : "";
}

std::optional<NativeService> NativeServiceAddresses::serviceOf(const std::string& url) {
  const std::string host = hostOf(url);
  if (host.empty()) return std::nullopt;
  for (const auto& row : kAddresses)
    if (hostOf(base(row.service)) == host) return row.service;
  return std::nullopt;
}

}  // namespace vb
