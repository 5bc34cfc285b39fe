#include "VellumbrightCore/Vast/VastOffers.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "TestSupport/FailureMessage.hpp"
#include "VellumbrightCore/Vast/NativeVast.hpp"
#include "VellumbrightCore/Vast/VastFake.hpp"
#include "VellumbrightCore/Vast/VastRental.hpp"

namespace vb {
namespace {

using nlohmann::json;
using test::VastReply;

const char* const kBundles = "POST /api/v0/bundles/";

json goodOffer(std::int64_t id) {
  return {{"ask_contract_id", id}, {"dph_total", 0.5}, {"disk_space", 200}, {"gpu_name", "RTX PRO 6000"},
          {"geolocation", "Texas, US"}};
}

class VastOfferSearch : public test::VastManagerTest {
 protected:
  std::vector<VastOffer> searchWith(const std::vector<json>& items, bool usOnly = false) {
    fake->answerInTurn(kBundles, {VastReply::json({{"offers", items}})});
    return manager->search(usOnly);
  }
};

TEST_F(VastOfferSearch, TheQueryIsSentAsItIs) {
  searchWith({});
  const auto log = fake->log();
  ASSERT_EQ(log.size(), 1u);
  const json sent = json::parse(log[0].body);
  EXPECT_EQ(sent, NativeVast::offerQuery(false));
  EXPECT_EQ(sent.size(), 10u);
  EXPECT_EQ(sent, (json{{"gpu_name", {{"in", {"RTX PRO 5000", "RTX PRO 5000 S", "RTX PRO 5000 WS", "RTX PRO 6000",
                                               "RTX PRO 6000 S", "RTX PRO 6000 WS"}}}},
                        {"num_gpus", {{"eq", 1}}},
                        {"disk_space", {{"gte", 200}}},
                        {"verified", {{"eq", true}}},
                        {"rentable", {{"eq", true}}},
                        {"rented", {{"eq", false}}},
                        {"type", "ondemand"},
                        {"allocated_storage", 200},
                        {"order", json::array({json::array({"dph_total", "asc"})})},
                        {"limit", 100}}));
  json us = NativeVast::offerQuery(true);
  EXPECT_EQ(us.size(), 11u);
  EXPECT_EQ(us["geolocation"], (json{{"eq", "US"}}));
}

TEST_F(VastOfferSearch, InvalidOffersAreDroppedAndFieldsReadLeniently) {
  struct Case {
    std::string name;
    json change;  // merged into a good offer; null members are removed
    bool kept;
  };
  const std::vector<Case> cases = {
      {"disk 199.9", {{"disk_space", 199.9}}, false},
      {"disk 200", {{"disk_space", 200}}, true},
      {"Blackwell", {{"gpu_name", "RTX PRO 6000 Blackwell"}}, false},
      {"lower case", {{"gpu_name", "rtx pro 6000"}}, false},
      {"4000", {{"gpu_name", "RTX PRO 4000"}}, false},
      {"WS", {{"gpu_name", "RTX PRO 6000 WS"}}, true},
      {"5000", {{"gpu_name", "RTX PRO 5000"}}, true},
      {"negative price", {{"dph_total", -0.1}}, false},
      {"price as text", {{"dph_total", "0.42"}}, true},
      {"contract as text", {{"ask_contract_id", "7"}}, false},
      {"contract 0", {{"ask_contract_id", 0}}, false},
      {"contract 0 beside a good id", {{"ask_contract_id", 0}, {"id", 8}}, false},
      {"id alone", {{"ask_contract_id", nullptr}, {"id", 7}}, true},
  };
  std::vector<json> items;
  for (const Case& item : cases) {
    json offer = goodOffer(static_cast<std::int64_t>(items.size()) + 100);
    for (const auto& [key, value] : item.change.items()) {
      if (value.is_null()) offer.erase(key);
      else offer[key] = value;
    }
    items.push_back(offer);
  }
  const std::vector<VastOffer> found = searchWith(items);
  std::size_t at = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    if (!cases[i].kept) {
      for (const VastOffer& offer : found) EXPECT_NE(offer.id, static_cast<std::int64_t>(i) + 100);
      continue;
    }
    ASSERT_LT(at, found.size());
    const VastOffer& offer = found[at++];
    if (cases[i].name == "id alone") {
      EXPECT_EQ(offer.id, 7);
    } else {
      EXPECT_EQ(offer.id, static_cast<std::int64_t>(i) + 100);
    }
    if (cases[i].name == "price as text") {
      EXPECT_EQ(offer.hourly, 0.42);
    }
    EXPECT_EQ(offer.quotedAt, clock);
  }
  EXPECT_EQ(at, found.size());
}

TEST_F(VastOfferSearch, OptionalFiguresAndHistory) {
  // A machine this computer rented twice: once ready in time, once not.
  VastRental ready;
  ready.id = "a";
  ready.message = "m";
  ready.machineID = 77;
  ready.createdAt = 1000;
  ready.readyAt = 1000 + 600;
  ready.readyWithinIdleDeadline = true;
  VastRental late = ready;
  late.id = "b";
  late.readyWithinIdleDeadline = false;
  manager->saveRentals({ready, late});

  json rich = goodOffer(1);
  rich.update({{"machine_id", 77}, {"host_id", "12"}, {"reliability2", 1.2}, {"reliability", 0.9},
               {"gpu_ram", 97887}, {"cpu_ram", "64000"}, {"cpu_cores_effective", 16}, {"inet_down", 900.5},
               {"inet_up", "abc"}, {"verification", "deverified"}});
  json older = goodOffer(2);
  older.update({{"reliability", 0.9}, {"verified", true}, {"geolocation", nullptr}});
  json unverified = goodOffer(3);
  unverified.update({{"verified", false}});
  const auto found = searchWith({rich, older, unverified});
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].machineID, 77);
  EXPECT_EQ(found[0].hostID, 12);
  EXPECT_EQ(found[0].reliability, std::nullopt);
  ASSERT_TRUE(found[0].gpuRamGB);
  EXPECT_DOUBLE_EQ(*found[0].gpuRamGB, 97.887);
  EXPECT_EQ(found[0].cpuRamGB, 64.0);
  EXPECT_EQ(found[0].cpuCores, 16.0);
  EXPECT_EQ(found[0].downloadMbps, 900.5);
  EXPECT_EQ(found[0].uploadMbps, std::nullopt);
  EXPECT_EQ(found[0].verification, "deverified");
  EXPECT_EQ(found[0].history, (VastMachineHistory{2, 1, 10.0}));
  EXPECT_EQ(found[1].reliability, 0.9);
  EXPECT_EQ(found[1].verification, "verified");
  EXPECT_EQ(found[1].location, "Unknown");
  EXPECT_EQ(found[1].history, (VastMachineHistory{0, 0, std::nullopt}));
  EXPECT_EQ(found[2].verification, std::nullopt);
}

TEST_F(VastOfferSearch, RepliesWithoutAnOfferListFail) {
  for (const json& reply : {json{{"offers", json::object()}}, json::object(), json{{"offers", {1}}}}) {
    SCOPED_TRACE(reply.dump());
    fake->answerInTurn(kBundles, {VastReply::json(reply)});
    EXPECT_EQ(test::failureMessage([&] { manager->search(false); }), "Vast returned no valid offer list.");
  }
}

TEST_F(VastOfferSearch, AnUnreadableJournalFailsTheSearch) {
  std::filesystem::create_directories(manager->root());
  test::writeFile(journalFile(), R"([{"id":"a"}])");
  fake->answerInTurn(kBundles, {VastReply::json({{"offers", {goodOffer(1)}}})});
  EXPECT_EQ(test::failureMessage([&] { manager->search(false); }),
            "Can't read the rental record: \"message\" is missing.");
}

TEST_F(VastOfferSearch, UsOnlyKeepsLocationsEndingInUS) {
  struct Case {
    json location;
    bool kept;
  };
  const std::vector<Case> cases = {
      {" Texas,  US ", true}, {"US", true},     {"Ontario, CA", false}, {"Texas, us", false},
      {"US, Texas", false},   {"Texas, US,", true}, {"", false},          {nullptr, false},
      {"Texas,\tUS\t", true}, {"Texas, US\n", false},
  };
  std::vector<json> items;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    json offer = goodOffer(static_cast<std::int64_t>(i) + 1);
    if (cases[i].location.is_null()) offer.erase("geolocation");
    else offer["geolocation"] = cases[i].location;
    items.push_back(offer);
  }
  const auto found = searchWith(items, true);
  EXPECT_EQ(json::parse(fake->log().back().body)["geolocation"], (json{{"eq", "US"}}));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].location.dump());
    const bool kept = std::any_of(found.begin(), found.end(),
                                  [&](const VastOffer& offer) { return offer.id == static_cast<std::int64_t>(i) + 1; });
    EXPECT_EQ(kept, cases[i].kept);
  }
  EXPECT_EQ(searchWith(items, false).size(), cases.size());
}

TEST(VastTemplateHash, HashesAndLinks) {
  const std::vector<std::string> hosts = {"cloud.vast.ai", "console.vast.ai"};
  const std::string numeric = "Use a template hash, not a numeric template ID.";
  const std::string link = "Use a Vast template sharing link or hash.";
  struct Case {
    std::string setting, expected;
  };
  const std::vector<Case> cases = {
      {" abc-123 \n", "abc-123"},
      {"12345", numeric},
      {"", numeric},
      {"abc 123", numeric},
      {"abc_123", numeric},
      {std::string(100, 'a'), std::string(100, 'a')},
      {std::string(101, 'a'), numeric},
      {"https://example.com/?template_hash_id=abc", link},
      {"https://Cloud.vast.ai/?template_hash_id=abc", link},
      {"https://cloud.vast.ai/?template_id=42", numeric},
      {"https://console.vast.ai/templates/?ref=1&template_hash_id=f00d&template_hash=beef", "f00d"},
      {"https://console.vast.ai/?template_hash=beef&template_hash_id=f00d", "beef"},
      {"https://cloud.vast.ai/?template_hash_id", numeric},
      {"https://cloud.vast.ai/templates", numeric},
      {"https://cloud.vast.ai/?template_hash_id=ab%2Dcd", "ab-cd"},
      {"://", link},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.setting);
    std::string result;
    try {
      result = NativeVast::templateHash(item.setting, hosts);
    } catch (const NativeFailure& failure) {
      result = failure.message;
    }
    EXPECT_EQ(result, item.expected);
  }
  // The console hosts are settings with the public hosts as defaults.
  EXPECT_EQ(NativeVast::consoleHosts(), hosts);
}

TEST(VastMachineHistory, SummaryOfOneMachine) {
  const auto rental = [](std::string id, std::optional<std::int64_t> machine, std::optional<double> created,
                         std::optional<double> ready, std::optional<bool> inTime) {
    VastRental made;
    made.id = std::move(id);
    made.message = "m";
    made.machineID = machine;
    made.createdAt = created;
    made.readyAt = ready;
    made.readyWithinIdleDeadline = inTime;
    return made;
  };
  const std::vector<VastRental> journal = {
      rental("a", 5, 36000 - 600, 36000, true),       // ready at 10:00 after 10 minutes
      rental("b", 5, 43200 - 1800, 43200, true),      // ready at 12:00 after 30 minutes
      rental("c", 5, 50000, 50100, false),            // late
      rental("d", 5, 50000, 49000, true),             // ready before it was made
      rental("e", 5, std::nullopt, 50000, true),      // no creation time
      rental("f", 6, 0, 60, true),                    // another machine
  };
  EXPECT_EQ(VastMachineHistory::summarize(5, journal), (VastMachineHistory{5, 2, 30.0}));
  EXPECT_EQ(VastMachineHistory::summarize(0, journal), (VastMachineHistory{0, 0, std::nullopt}));
  EXPECT_EQ(VastMachineHistory::summarize(std::nullopt, journal), (VastMachineHistory{0, 0, std::nullopt}));
  EXPECT_EQ(VastMachineHistory::summarize(9, journal), (VastMachineHistory{0, 0, std::nullopt}));
  // Equal ready times keep journal order: the first one's minutes count.
  const std::vector<VastRental> tie = {rental("x", 5, 100, 700, true), rental("y", 5, 400, 700, true)};
  EXPECT_EQ(VastMachineHistory::summarize(5, tie), (VastMachineHistory{2, 2, 10.0}));
}

TEST(VastOfferRecord, StoredFormKeepsQuoteTimeAndHistory) {
  VastOffer offer;
  offer.id = 9;
  offer.gpu = "RTX PRO 6000";
  offer.hourly = 0.5;
  offer.location = "Texas, US";
  offer.quotedAt = VastRental::referenceDateOffset + 30;
  json stored = offer;
  EXPECT_EQ(stored, (json{{"id", 9}, {"gpu", "RTX PRO 6000"}, {"hourly", 0.5}, {"location", "Texas, US"},
                          {"quotedAt", 30.0}}));
  EXPECT_EQ(stored.get<VastOffer>(), offer);
  offer.machineID = 4;
  offer.reliability = 0.9;
  offer.verification = "verified";
  offer.history = VastMachineHistory{3, 1, std::nullopt};
  stored = offer;
  EXPECT_EQ(stored["history"], (json{{"attempts", 3}, {"successes", 1}}));
  EXPECT_EQ(stored.get<VastOffer>(), offer);
  stored.erase("quotedAt");
  EXPECT_EQ(test::failureMessage([&] { (void)stored.get<VastOffer>(); }),
            "Can't read the offer record: \"quotedAt\" is missing.");
}

}  // namespace
}  // namespace vb
