#pragma once
// The render-server entry under which a hosted video service's renders are queued. Every
// hosted service is listed the same way: enabled, in no group, at its API address, using the
// user's key for that service.
#include "VellumbrightCore/CloudProviders/NativeProviderBase.hpp"
#include "VellumbrightCore/Services/NativeRenderConfiguration.hpp"

namespace vb {

template <class Service>
NativeRenderServer hostedRenderServer(const NativeProviderBase& address, int maxJobs) {
  NativeRenderServer entry;
  entry.id = Service::serverID;
  entry.name = Service::name;
  entry.group.clear();
  entry.address = address.get();
  entry.enabled = true;
  entry.maxJobs = maxJobs;
  entry.vastInstanceID.reset();
  entry.credentialOverride = Service::account;
  entry.reviewReason.reset();
  entry.provider = Service::provider;
  return entry;
}

}  // namespace vb
