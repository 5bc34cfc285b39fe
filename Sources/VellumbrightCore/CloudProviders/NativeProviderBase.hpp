#pragma once
// The API base address of a hosted service, as a handle on its row of the one address table
// (NativeServiceAddresses): the setting when it holds a text, else the public address.
#include <optional>
#include <string>

#include "VellumbrightCore/Services/NativeServiceAddresses.hpp"

namespace vb {

class NativeProviderBase {
 public:
  constexpr explicit NativeProviderBase(NativeService service) : service_(service) {}

  std::string get() const { return NativeServiceAddresses::base(service_); }
  // None goes back to the stored preference or the public address.
  void set(std::optional<std::string> address) const { NativeServiceAddresses::set(service_, std::move(address)); }

  // The address of a request to this service: `path` as it stands when it is a complete https
  // address, else resolved under the base (a leading "/" added when missing). The request carries
  // the user's key, so it must stay on the base's host; otherwise NativeFailure `invalid`.
  std::string address(std::string path, const char* invalid) const;

  NativeService service() const { return service_; }
  const char* settingKey() const { return NativeServiceAddresses::entry(service_).settingKey; }
  const char* publicAddress() const { return NativeServiceAddresses::entry(service_).publicAddress; }

 private:
  NativeService service_;
};

}  // namespace vb
