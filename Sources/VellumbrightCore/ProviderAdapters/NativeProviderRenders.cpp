#include "VellumbrightCore/ProviderAdapters/NativeProviderRenders.hpp"

#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {

namespace {

[[noreturn]] void notBuilt() { throw NativeFailure("Rendering with hosted video providers is not built yet."); }

}  // namespace

void submitDezeZeriv(NativeEngine&, const nlohmann::json&, const NativeRenderServer&, const NativeRenderTransport&,
                     std::stop_token) {
  notBuilt();
}

}  // namespace vb
