#pragma once
// Temporary stand-in for the provider errors, retries and key catalogue, which arrive with the
// credential work; removed when that lands.
#include <functional>
#include <optional>
#include <string>

#include "Platform/Http.hpp"

namespace vb {

struct NativeProviderError : std::exception {
  long status = 0;
  std::optional<std::string> code;
  std::optional<std::string> detail;
  int attempts = 1;
  std::string description;

  NativeProviderError(long status, std::optional<std::string> code, std::optional<std::string> detail, int attempts = 1);
  NativeProviderError(long status, const std::string& body, int attempts = 1);
  std::string errorDescription() const;
  const char* what() const noexcept override { return description.c_str(); }
};

struct NativeProviderRetry {
  static constexpr int attempts = 3;
  static bool isTemporary(long status);
  static double delay();
  static std::string perform(const std::function<platform::HttpResponse()>& operation,
                             const std::function<void(double)>& wait);
};

struct NativeProviderKey {
  static std::string missingMessage(const std::string& account, const std::string& feature);
};

}  // namespace vb
