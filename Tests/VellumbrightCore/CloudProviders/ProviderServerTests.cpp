/*
 * Builds a render server from each of four providers and checks its fields, then checks the form
 * of the default addresses. Each provider is reached through a table of pointers to its shared
 * base setting and its server function, so one loop serves them all.
 */
#include <gtest/gtest.h>

#include "VellumbrightCore/CloudProviders/NativeDezeZeriv.hpp"
#include "VellumbrightCore/CloudProviders/NativeFal.hpp"
#include "VellumbrightCore/CloudProviders/NativeHeyGen.hpp"
#include "VellumbrightCore/CloudProviders/NativeHiggsfield.hpp"
#include "VellumbrightCore/Services/NativeRenderConfiguration.hpp"

namespace {

struct ProviderCase {
  const char* id;
  const char* name;
  const vb::NativeProviderBase* base;
  vb::NativeRenderServer (*server)(int);
};

TEST(ProviderServer, EachServiceQueuesUnderItsFixedEntry) {
  const ProviderCase cases[] = {
      {"fal", "fal", &vb::NativeFal::base, &vb::NativeFal::server},
      {"higgsfield", "Higgsfield", &vb::NativeHiggsfield::base, &vb::NativeHiggsfield::server},
      {"heygen", "HeyGen", &vb::NativeHeyGen::base, &vb::NativeHeyGen::server},
      {"dezezeriv", "DezeZeriv", &vb::NativeDezeZeriv::api, &vb::NativeDezeZeriv::server},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.id);
    item.base->set("http://127.0.0.1:9");
    auto server = item.server(7);
    // The base outlives this loop, so the override is cleared as soon as the server is built. The
    // address check below still expects the loopback address, which means a server keeps the
    // address it was built with.
    item.base->set(std::nullopt);
    EXPECT_EQ(server.id, item.id);
    EXPECT_EQ(server.name, item.name);
    EXPECT_EQ(server.group, "");
    EXPECT_EQ(server.address, "http://127.0.0.1:9");
    EXPECT_TRUE(server.enabled);
    EXPECT_EQ(server.maxJobs, 7);
    EXPECT_FALSE(server.vastInstanceID);
    EXPECT_EQ(server.credentialOverride, item.id);
    EXPECT_FALSE(server.reviewReason);
    EXPECT_EQ(server.provider, item.id);
  }
}

TEST(ProviderServer, BaseAddressesDefaultToHttpsOrigins) {
  for (const auto* base : {&vb::NativeFal::base, &vb::NativeHiggsfield::base, &vb::NativeHeyGen::base,
                           &vb::NativeDezeZeriv::api}) {
    SCOPED_TRACE(base->settingKey());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(std::string(base->publicAddress()).rfind("https://", 0), 0u);
  }
}

}  // namespace
