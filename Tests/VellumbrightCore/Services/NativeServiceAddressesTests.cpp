#include "VellumbrightCore/Services/NativeServiceAddresses.hpp"

#include <stdlib.h>

#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "Platform/UserDefaults.hpp"
#include "Platform/Uuid.hpp"
#include "ProviderServer.hpp"
#include "TestSupport/TempDir.hpp"
#include "VellumbrightCore/Audio/NativeMusicRemoval.hpp"
#include "VellumbrightCore/Billing/NativeMeter.hpp"
#include "VellumbrightCore/Finishing/NativeVocalSeparation.hpp"
#include "VellumbrightCore/Billing/NativeModelPrices.hpp"
#include "VellumbrightCore/Keyframes/NativeImageModel.hpp"
#include "VellumbrightCore/Keyframes/NativeImageRequest.hpp"
#include "VellumbrightCore/Services/NativeHTTP.hpp"
#include "VellumbrightCore/Services/NativeOllama.hpp"
#include "VellumbrightCore/Services/NativeScriptDirection.hpp"

namespace vb {
namespace {

// The standard preferences of this suite live in a folder of its own, never the user's: set
// before any test makes them.
const bool privatePreferences = [] {
  static test::TempDir home;
  setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
  return true;
}();

class NativeServiceAddressesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(privatePreferences);
    NativeModelPrices::store(std::nullopt);
    NativeMeter::setGate([this](const NativeCallGate& call) { asked.push_back(call); });
    NativeMeter::setRecorder([this](const NativeBillingEntry& entry) { entries.push_back(entry); });
  }
  void TearDown() override {
    NativeMeter::setGate(std::nullopt);
    NativeMeter::setRecorder(std::nullopt);
    auto& standard = platform::UserDefaults::standard();
    for (const auto& row : NativeServiceAddresses::table()) {
      standard.remove(row.settingKey);
      if (row.retiredKey) standard.remove(row.retiredKey);
      NativeServiceAddresses::set(row.service, std::nullopt);
    }
  }

  test::ProviderServer server;
  test::LoopbackHttp http;
  std::vector<NativeCallGate> asked;
  std::vector<NativeBillingEntry> entries;
};

TEST_F(NativeServiceAddressesTest, OneSettingMovesTheTextModelTheImageRequestAndTheMeter) {
  platform::UserDefaults::standard().set("native.openai.base", server.base());
  NativeServiceAddresses::set(NativeService::openAI, std::nullopt);  // read the preferences again

  // The text-model client, with nothing but the setting pointing it here.
  server.reply(200, Document{{"id", "resp_" + platform::Uuid::makeLower()},
                             {"model", "gpt-6.1-sol"},
                             {"status", "completed"},
                             {"output", {{{"content", {{{"type", "output_text"}, {"text", "Mara."}}}}}}},
                             {"usage", {{"input_tokens", 1000}, {"output_tokens", 200}}}}
                        .dump());
  NativeScriptDirection::Settings settings;
  auto credentials = [](const std::string&) -> std::optional<std::string> { return "sk-test"; };
  EXPECT_EQ(NativeScriptDirection::complete(settings, "Be brief.", "Describe Mara.", {}, credentials,
                                            NativeScriptModels::makeDefaultSend(http.send(), [](double) {})),
            "Mara.");

  // The OpenAI image request, built with its default options.
  server.reply(200, R"({"data":[{"b64_json":"aGk="}],"usage":{"output_tokens":1000,"input_tokens":10}})");
  const auto image = NativeKeyframes::imageRequest(*NativeImageModel::named("gpt-image-1-mini"), "low", "A lighthouse.",
                                                   {}, "sk-test", NativeKeyframes::Canvas{1536, 1024});
  NativeHTTP::send(image.request, http.send(), [](double, std::stop_token) {});

  auto received = server.received();
  ASSERT_EQ(received.size(), 2u) << "one request each, both to the address in the setting";
  EXPECT_EQ(received[0].path, "/v1/responses");
  EXPECT_EQ(received[1].path, "/v1/images/generations");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].provider, "OpenAI");
  EXPECT_EQ(asked[0].step, NativeCostStep::writing);
  EXPECT_EQ(asked[1].provider, "OpenAI");
  EXPECT_EQ(asked[1].step, NativeCostStep::images);
  ASSERT_EQ(entries.size(), 2u) << "each priced once";
  EXPECT_EQ(entries[0].step, NativeCostStep::writing);
  EXPECT_EQ(entries[0].units, 1200);
  EXPECT_EQ(entries[1].step, NativeCostStep::images);
  EXPECT_EQ(entries[1].provider, "OpenAI");
}

TEST_F(NativeServiceAddressesTest, ARetiredKeyIsReadOnceIntoTheCurrentKey) {
  struct Case {
    NativeService service;
    const char* retired;
    const char* current;
  };
  const Case cases[] = {
      {NativeService::openAI, "native.images.openaiURL", "native.openai.base"},
      {NativeService::gemini, "native.images.geminiURL", "native.gemini.base"},
      {NativeService::xAI, "native.images.xaiURL", "native.xai.base"},
      {NativeService::dezeZeriv, "native.dezezeriv.api", "native.dezezeriv.base"},
      {NativeService::vast, "native.vast.api", "native.vast.base"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.retired);
    test::TempDir folder;
    platform::UserDefaults defaults("library", folder.path());
    defaults.set(c.retired, " http://127.0.0.1:7/stand-in/ ");
    EXPECT_EQ(NativeServiceAddresses::base(c.service, defaults), "http://127.0.0.1:7/stand-in/");
    EXPECT_FALSE(defaults.value(c.retired)) << "the retired key is removed";
    EXPECT_EQ(defaults.string(c.current), "http://127.0.0.1:7/stand-in/");
    EXPECT_EQ(NativeServiceAddresses::base(c.service, defaults), "http://127.0.0.1:7/stand-in/");

    // A current value wins over a retired one, which still goes.
    defaults.set(c.retired, "http://127.0.0.1:8/old");
    defaults.set(c.current, "http://127.0.0.1:9/new");
    EXPECT_EQ(NativeServiceAddresses::base(c.service, defaults), "http://127.0.0.1:9/new");
    EXPECT_FALSE(defaults.value(c.retired));

    // A blank retired value is dropped and the public address stays in force.
    defaults.remove(c.current);
    defaults.set(c.retired, "  ");
    EXPECT_EQ(NativeServiceAddresses::base(c.service, defaults), NativeServiceAddresses::entry(c.service).publicAddress);
    EXPECT_FALSE(defaults.value(c.retired));
    EXPECT_FALSE(defaults.value(c.current));
  }
}

TEST_F(NativeServiceAddressesTest, TheLibrarysOwnPreferencesAreMigratedOnFirstUse) {
  auto& standard = platform::UserDefaults::standard();
  standard.set("native.images.openaiURL", server.base());
  NativeServiceAddresses::set(NativeService::openAI, std::nullopt);
  EXPECT_EQ(NativeServiceAddresses::base(NativeService::openAI), server.base());
  EXPECT_EQ(NativeImageEndpoints().openAI, server.base());
  EXPECT_EQ(NativeScriptEndpoints().openAI, server.base());
  EXPECT_FALSE(standard.value("native.images.openaiURL"));
  EXPECT_EQ(standard.string("native.openai.base"), server.base());
  platform::HttpRequest request;
  request.method = "POST";
  request.url = NativeServiceAddresses::url(NativeService::openAI, "v1/images/generations");
  request.body = R"({"model":"gpt-image-1-mini"})";
  ASSERT_TRUE(NativeMeter::describe(request));
  EXPECT_EQ(NativeMeter::describe(request)->step, NativeCostStep::images);
}

TEST(NativeServiceAddresses, EveryServiceHasOneKeyOfOneForm) {
  std::set<std::string> keys;
  for (const auto& row : NativeServiceAddresses::table()) {
    SCOPED_TRACE(row.name);
    const std::string key = row.settingKey;
    EXPECT_EQ(key.rfind("native.", 0), 0u);
    EXPECT_EQ(key.substr(key.size() - 5), ".base");
    EXPECT_EQ(key.find('.', 7), key.size() - 5) << "one service name between the dots";
    EXPECT_TRUE(keys.insert(key).second);
    EXPECT_EQ(std::string(row.publicAddress).rfind("https://", 0), 0u);
    EXPECT_EQ(&NativeServiceAddresses::entry(row.service), &row);
  }
}

std::string readAll(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// What a reader of the code would have to find to move a service: every string literal naming a
// "native.<something>.base", ".api" or "...URL" setting, and every redirect switch.
TEST(NativeServiceAddresses, NoOtherAddressSettingOrRedirectSwitchInTheSources) {
  const std::filesystem::path sources = std::filesystem::path(VB_TEST_SOURCE_DIR) / ".." / "Sources";
  ASSERT_TRUE(std::filesystem::is_directory(sources));
  // The user's own Ollama server is chosen per chapter; its preference is that choice's default,
  // not a hosted service's address. The music-separation and Demucs checkpoints' addresses each
  // name one file.
  const std::set<std::string> notServiceAddresses = {NativeOllama::preferenceKey, NativeMusicRemoval::modelURLKey,
                                                     NativeDemucsSetup::modelURLKey};
  std::vector<std::string> found;
  for (const auto& item : std::filesystem::recursive_directory_iterator(sources)) {
    const auto extension = item.path().extension();
    if (!item.is_regular_file() || (extension != ".cpp" && extension != ".hpp")) continue;
    const std::string relative = std::filesystem::relative(item.path(), sources).string();
    const std::string text = readAll(item.path());
    if (relative.rfind("Platform/Http.", 0) != 0 && text.find("followRedirects") != std::string::npos)
      found.push_back(relative + ": followRedirects");
    if (relative.rfind("VellumbrightCore/Services/NativeServiceAddresses.", 0) == 0) continue;  // the table
    for (auto at = text.find("\"native."); at != std::string::npos; at = text.find("\"native.", at + 1)) {
      const auto end = text.find('"', at + 1);
      if (end == std::string::npos) break;
      const std::string key = text.substr(at + 1, end - at - 1);
      const bool address = key.ends_with(".base") || key.ends_with(".api") || key.ends_with("URL") ||
                           key.ends_with("Url") || key.ends_with(".url");
      if (address && !notServiceAddresses.count(key)) found.push_back(relative + ": " + key);
    }
  }
  EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
}

}  // namespace
}  // namespace vb
