#include "VellumbrightCore/RenderQueue/RenderFailures.hpp"

#include <filesystem>

#include "Platform/Http.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"
#include "VellumbrightCore/Services/NativeProviderRetry.hpp"

namespace vb {

std::string failureDescription(std::exception_ptr failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const NativeFailure& error) {
    return error.message;
  } catch (const platform::HttpTransportError& error) {
    return error.message;
  } catch (const std::filesystem::filesystem_error& error) {
    const std::string name = error.path1().filename().string();
    return (name.empty() ? std::string() : name + ": ") + error.code().message();
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
  }
  return "An unknown error occurred.";
}

std::optional<long> failureStatus(std::exception_ptr failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const NativeProviderError& error) {
    return error.status;
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace vb
