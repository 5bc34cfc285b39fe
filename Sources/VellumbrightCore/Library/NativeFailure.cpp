#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {

std::string describeFailure(const std::exception_ptr& error, const std::string& fallback) {
  if (!error) return fallback;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& failure) {
    // A NativeFailure's what() is its message.
    return failure.what();
  } catch (...) {
    return fallback;
  }
}

}  // namespace vb
