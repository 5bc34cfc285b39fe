#include "VellumbrightCore/CloudProviders/NativeProviderBase.hpp"

#include "Platform/Url.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {

std::string NativeProviderBase::address(std::string path, const char* invalid) const {
  if (path.rfind("https://", 0) != 0 && path.rfind('/', 0) != 0) path = "/" + path;
  const auto root = platform::Url::parse(get());
  const auto resolved = root ? root->resolved(path) : std::nullopt;
  if (!resolved || resolved->lowerHost() != root->lowerHost()) throw NativeFailure(invalid);
  return resolved->text();
}

}  // namespace vb
