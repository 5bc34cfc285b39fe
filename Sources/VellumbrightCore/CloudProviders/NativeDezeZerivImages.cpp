#include "VellumbrightCore/CloudProviders/NativeDezeZerivImages.hpp"

#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {
namespace {

[[noreturn]] void unavailable() {
  throw NativeFailure("DezeZeriv still images are not available in this version of Vellumbright.");
}

}  // namespace

NativeDezeZerivImageClient NativeDezeZerivImageClient::standard() {
  NativeDezeZerivImageClient client;
  client.accessToken = [](const std::optional<std::string>&, const std::string&, const Fetch&) -> std::string {
    unavailable();
  };
  client.image = [](const std::string&, const std::string&, const std::string&,
                    const std::vector<NativeKeyframes::Reference>&, std::int64_t, std::int64_t, const std::string&,
                    const Fetch&, const Progress&, double) -> NativeDezeZerivImage { unavailable(); };
  client.filled = [](const std::string&, std::int64_t, std::int64_t) -> std::string { unavailable(); };
  return client;
}

}  // namespace vb
