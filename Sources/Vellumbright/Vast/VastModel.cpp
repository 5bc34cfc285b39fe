/*
 * Passes requests on to NativeVast::standardSend, with or without a caller's own send function.
 */
#include "Vellumbright/Vast/VastModel.hpp"

#include "Platform/Http.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"
#include "VellumbrightCore/Vast/NativeVast.hpp"

namespace vb {

QCoro::Task<> VastModel::destroyStalled(std::int64_t) {
  throw NativeFailure("GPU server rental is not built yet.");
  // Never reached, but it makes the function a coroutine, so the failure is thrown where the task
  // is awaited.
  co_return;
}

std::string vastDefaultSend(const platform::HttpRequest& request) { return NativeVast::standardSend(request); }

std::string vastDefaultSend(const platform::HttpRequest& request, const platform::HttpSend& send) {
  return NativeVast::standardSend(request, send);
}

}  // namespace vb
