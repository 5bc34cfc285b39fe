#include "Vellumbright/Shared/SettingsLink.hpp"

#include <utility>

namespace vb::settingsLink {
namespace {

std::function<void()>& opener() {
  static std::function<void()> installed;
  return installed;
}

}  // namespace

void open() {
  if (const auto& installed = opener()) installed();
}

void install(std::function<void()> replacement) { opener() = std::move(replacement); }

}  // namespace vb::settingsLink
