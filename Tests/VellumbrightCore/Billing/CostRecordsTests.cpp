/*
 * Checks the vocabulary and value types that cost tracking is built on. Steps have a fixed order
 * that route lists and the badge text rely on. Routes say for each step where data goes, who
 * handles it and whether it costs money, judged from the script model, the Ollama address, the
 * image provider and the render servers. Billing entries must survive conversion to JSON and back,
 * and reading fails as a whole on a bad field. Estimates add up their cost lines and give a price
 * range per minute of film.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "VellumbrightCore/Billing/NativeCostRecords.hpp"
#include "VellumbrightCore/Services/NativeRenderConfiguration.hpp"

namespace {

using vb::NativeCostStep;
using vb::NativeDataLocation;
using vb::NativeDataLocations;

// Sets the required fields only, so the optional ones stay unset. Tests rely on that when they
// list the JSON keys and when they compare against a fresh copy.
vb::NativeBillingEntry entry() {
  return {"e1", 1772373909.7, "s1", NativeCostStep::voices, NativeDataLocation::cloud, "ElevenLabs",
          "eleven_v2", 2.5, "audio seconds", 0.0001, 1.23456};
}

// The order matters beyond this test, because route lists are indexed by position in allCostSteps.
// The raw values are also what the JSON stores.
TEST(CostRecords, StepsInFixedOrderWithTheirTexts) {
  std::vector<std::string> raw, shortNames;
  for (auto step : vb::allCostSteps) {
    raw.push_back(vb::rawValue(step));
    shortNames.push_back(vb::shortName(step));
    EXPECT_EQ(vb::costStep(vb::rawValue(step)), step);
  }
  EXPECT_EQ(raw, (std::vector<std::string>{"transcription", "writing", "narration", "voices", "soundEffects",
                                           "images", "video"}));
  EXPECT_EQ(shortNames[4], "sound effects");
  EXPECT_EQ(vb::title(NativeCostStep::writing), "Writing and scene breakdown");
  EXPECT_EQ(vb::title(NativeDataLocation::local), "Local");
  // The display name is not accepted as input: only the raw form "soundEffects" reads back as a
  // step.
  EXPECT_FALSE(vb::costStep("sound effects"));
}

// Local means loopback, link-local and private IPv4 ranges, ::1 with or without brackets,
// "localhost" in either case, and names ending in .local.
TEST(CostRecords, IsLocalHost) {
  const char* local[] = {"localhost", "LOCALHOST", "::1", "[::1]", "x.local", "127.5.5.5", "10.0.0.5",
                         "172.16.4.4", "169.254.1.1", "192.168.1.20", "172.31.255.255"};
  // Near misses: 172.15 and 172.32 lie just outside the private block 172.16 to 172.31, "10.1.2"
  // has three parts, and 256 is no valid octet. The name "10.1.2.3.example.net" only begins like a
  // private address, so a prefix test would wrongly take it for local. Empty and absent hosts
  // count as remote.
  const char* remote[] = {"", "172.32.0.1", "192.169.0.1", "10.1.2", "10.0.0.256", "10.1.2.3.example.net",
                          "a.10.0.0.5", "example.com", "8.8.8.8", "172.15.0.1", "10.0.0.5."};
  for (const char* host : local) {
    SCOPED_TRACE(host);
    EXPECT_TRUE(NativeDataLocations::isLocalHost(std::string(host)));
  }
  for (const char* host : remote) {
    SCOPED_TRACE(host);
    EXPECT_FALSE(NativeDataLocations::isLocalHost(std::string(host)));
  }
  EXPECT_FALSE(NativeDataLocations::isLocalHost(std::nullopt));
}

// The script model picks the provider. For "ollama" the host in the address decides between local
// and cloud, and an address that can't be read as a URL counts as cloud. Ollama is never billable
// in these cases, even on a remote host.
TEST(CostRecords, WritingRouteFollowsTheScriptModel) {
  struct Case {
    std::string model;
    std::string ollamaURL;
    NativeDataLocation location;
    std::string provider;
    bool billable;
  };
  const Case cases[] = {
      {"ollama", "http://192.168.1.20:11434", NativeDataLocation::local, "Ollama", false},
      {"ollama", "http://10.1.2.3.example.net:11434", NativeDataLocation::cloud, "Ollama", false},
      {"ollama", "http://studio.local:11434", NativeDataLocation::local, "Ollama", false},
      {"ollama", "http://[::1]:11434", NativeDataLocation::local, "Ollama", false},
      {"ollama", "not a url", NativeDataLocation::cloud, "Ollama", false},
      {"claude-opus-5", "", NativeDataLocation::cloud, "Anthropic", true},
      {"gemini-3.8-flash", "", NativeDataLocation::cloud, "Google Gemini", true},
      {"gpt-6-sol", "", NativeDataLocation::cloud, "OpenAI", true},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.model + " " + item.ollamaURL);
    auto routes = NativeDataLocations::routes(item.model, item.ollamaURL, "openai", {});
    // One route for each step, in the order of allCostSteps: index 1 is writing and index 4 is
    // sound effects.
    ASSERT_EQ(routes.size(), 7u);
    const auto& writing = routes[1];
    EXPECT_EQ(writing.step, NativeCostStep::writing);
    EXPECT_EQ(writing.location, item.location);
    EXPECT_EQ(writing.provider, item.provider);
    EXPECT_EQ(writing.billable, item.billable);
    EXPECT_FALSE(writing.note);
    // Sound effects use the same route as writing. The copy gets the writing step so that one
    // comparison covers all the remaining fields.
    auto effects = routes[4];
    EXPECT_EQ(effects.step, NativeCostStep::soundEffects);
    effects.step = NativeCostStep::writing;
    EXPECT_EQ(effects, writing);
  }
  auto routes = NativeDataLocations::routes("gpt-6.1-sol", "", "gemini", {});
  // The steps that stay in the cloud whatever the script model is. Indexes 1 and 4 follow that
  // model and 6 is video, which has its own test.
  for (int i : {0, 2, 3, 5}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(routes[i].step, vb::allCostSteps[i]);
    EXPECT_EQ(routes[i].location, NativeDataLocation::cloud);
    EXPECT_TRUE(routes[i].billable);
    EXPECT_EQ(routes[i].note, "No local option yet.");
  }
  // The third argument of routes picks the image provider. Transcription stays with OpenAI.
  EXPECT_EQ(routes[5].provider, "Google Gemini");
  EXPECT_EQ(routes[0].provider, "OpenAI");
}

// A server without a provider is the user's own, unless it has a Vast instance id, which makes it
// rented.
TEST(CostRecords, VideoRouteNamesTheRenderServices) {
  vb::NativeRenderServer own;
  own.address = "http://10.0.0.2:8189";
  auto rentedServer = own;
  rentedServer.vastInstanceID = 7;
  vb::NativeRenderServer fal, heygen;
  fal.provider = "fal";
  heygen.provider = "heygen";
  struct Case {
    std::string label;
    std::vector<vb::NativeRenderServer> servers;
    NativeDataLocation location;
    std::string provider;
    bool billable;
  };
  // One rented server among own ones is enough to make the whole step cloud and billable. When fal
  // and HeyGen are both present they are joined in the order shown, although HeyGen comes first in
  // the list, and the own server goes unnamed. An empty list counts as local and costs nothing.
  const Case cases[] = {
      {"own bridges", {own, own}, NativeDataLocation::local, "Your GPU server", false},
      {"one rented", {own, rentedServer}, NativeDataLocation::cloud, NativeDataLocations::providerName("vast"), true},
      {"fal and HeyGen", {heygen, own, fal}, NativeDataLocation::cloud, "fal and HeyGen", true},
      {"none", {}, NativeDataLocation::local, "No render server set up", false},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.label);
    // Video is the last step, so its route is the last one.
    auto video = NativeDataLocations::routes("gpt-6.1-sol", "", "openai", item.servers).back();
    EXPECT_EQ(video.step, NativeCostStep::video);
    EXPECT_EQ(video.location, item.location);
    EXPECT_EQ(video.provider, item.provider);
    EXPECT_EQ(video.billable, item.billable);
  }
  // Requires some display name for the key without fixing the wording. Keys that aren't known come
  // back unchanged.
  EXPECT_NE(NativeDataLocations::providerName("vast"), "vast");
  EXPECT_EQ(NativeDataLocations::providerName("own-gpu"), "Your GPU server");
  EXPECT_EQ(NativeDataLocations::providerName("Somebody"), "Somebody");
}

// Steps are listed in their fixed order, not in the order given, and a repeated step is named
// once.
TEST(CostRecords, Badge) {
  EXPECT_EQ(NativeDataLocations::badge({NativeCostStep::video, NativeCostStep::writing}), "Uses cloud: writing, video");
  EXPECT_EQ(NativeDataLocations::badge({NativeCostStep::soundEffects, NativeCostStep::soundEffects}),
            "Uses cloud: sound effects");
  EXPECT_EQ(NativeDataLocations::badge({}), "Fully local");
}

// Optional fields that aren't set are left out rather than written as null.
TEST(CostRecords, EntryJsonHasExactlyTheRequiredKeysWhenNothingOptionalIsSet) {
  nlohmann::json json = entry();
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  // Alphabetical, because nlohmann::json keeps object keys sorted by default.
  EXPECT_EQ(keys, (std::vector<std::string>{"at", "estimatedUSD", "id", "location", "model", "provider",
                                            "reconciled", "session", "step", "unit", "unitPrice", "units"}));
  EXPECT_EQ(json["step"], "voices");
  EXPECT_EQ(json["reconciled"], false);
  EXPECT_EQ(json.get<vb::NativeBillingEntry>(), entry());

  auto full = entry();
  full.bookID = "b";
  full.takeNumber = 12;
  // An actual charge of 0 differs from none at all, so it must be written and read back as set.
  full.actualUSD = 0;
  full.instanceID = 5;
  full.filmSeconds = 4.5;
  full.step = NativeCostStep::soundEffects;
  nlohmann::json fullJSON = full;
  EXPECT_EQ(fullJSON["step"], "soundEffects");
  EXPECT_TRUE(fullJSON["takeNumber"].is_number_integer());
  EXPECT_EQ(fullJSON.get<vb::NativeBillingEntry>(), full);
}

// A missing required key, an unknown enum value or a value of the wrong type makes the whole read
// throw, so no half-filled entry comes back.
TEST(CostRecords, EntryReadingFailsAsAWhole) {
  nlohmann::json good = entry();
  struct Case {
    std::string label;
    std::function<void(nlohmann::json&)> change;
  };
  const Case cases[] = {
      {"no reconciled", [](auto& j) { j.erase("reconciled"); }},
      {"no at", [](auto& j) { j.erase("at"); }},
      {"step with a space", [](auto& j) { j["step"] = "sound effects"; }},
      {"unknown location", [](auto& j) { j["location"] = "moon"; }},
      {"units as text", [](auto& j) { j["units"] = "2.5"; }},
      {"take number as text", [](auto& j) { j["takeNumber"] = "12"; }},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.label);
    auto json = good;
    item.change(json);
    EXPECT_ANY_THROW(json.get<vb::NativeBillingEntry>());
  }
  // What reading tolerates: null in an optional field counts as unset, and an unknown key is
  // ignored.
  auto nulls = good;
  nulls["bookTitle"] = nullptr;
  nulls["unknown"] = 1;
  EXPECT_EQ(nulls.get<vb::NativeBillingEntry>(), entry());
}

TEST(CostRecords, CostCountsTheActualChargeWhenKnown) {
  auto charged = entry();
  EXPECT_DOUBLE_EQ(charged.costUSD(), 1.23456);
  // A known charge of 0 wins over the estimate of 1.23456. Code that treated 0 as "not known"
  // would fail here.
  charged.actualUSD = 0;
  EXPECT_EQ(charged.costUSD(), 0);
}

// Low is 0.25 + 0.75 = 1 and high is 0.5 + 1.5 = 2. Spread over 120 seconds, or two minutes, that
// makes 0.5 to 1 per minute.
TEST(CostRecords, EstimateTotalsAndPerMinute) {
  std::vector<vb::NativeCostLine> lines{
      {NativeCostStep::images, NativeDataLocation::cloud, "OpenAI", "", 0.25, 0.5},
      {NativeCostStep::video, NativeDataLocation::local, "Your GPU server", "", 0.75, 1.5},
  };
  // Raw step name and provider are joined without a separator.
  EXPECT_EQ(lines[0].id(), "imagesOpenAI");
  vb::NativeCostEstimate estimate("Chapter", lines, 120, std::nullopt, std::nullopt);
  EXPECT_DOUBLE_EQ(estimate.lowUSD(), 1.0);
  EXPECT_DOUBLE_EQ(estimate.highUSD(), 2.0);
  ASSERT_TRUE(estimate.perMinute());
  EXPECT_DOUBLE_EQ(estimate.perMinute()->first, 0.5);
  EXPECT_DOUBLE_EQ(estimate.perMinute()->second, 1.0);
  EXPECT_EQ(estimate.cloudLines().size(), 1u);
  EXPECT_FALSE(estimate.credits);
  // Zero and unset film length both give no per-minute range, which avoids a division by zero.
  estimate.filmSeconds = 0;
  EXPECT_FALSE(estimate.perMinute());
  estimate.filmSeconds.reset();
  EXPECT_FALSE(estimate.perMinute());
  EXPECT_EQ(vb::NativeCostEstimate().lowUSD(), 0);
}

}  // namespace
