#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "VellumbrightCore/Vast/VastRental.hpp"

namespace {

TEST(VastRental, RecordWithoutOptionalsWritesOnlyIdAndMessage) {
  vb::VastRental rental;
  rental.id = "vb-1";
  rental.message = "Renting…";
  nlohmann::json json = rental;
  EXPECT_EQ(json, (nlohmann::json{{"id", "vb-1"}, {"message", "Renting…"}}));
}

TEST(VastRental, DatesAreSecondsSince2001AndRoundTrip) {
  vb::VastRental rental;
  rental.id = "vb-2";
  rental.message = "Ready";
  rental.instanceID = 12345;
  rental.createdAt = vb::VastRental::referenceDateOffset;  // 2001-01-01 00:00:00 UTC
  rental.destroyedAt = 1772373909.5;
  rental.group = "Night";
  rental.maxJobs = 6;
  rental.hourly = 0.42;
  nlohmann::json json = rental;
  EXPECT_EQ(json["createdAt"].get<double>(), 0.0);
  EXPECT_DOUBLE_EQ(json["destroyedAt"].get<double>(), 1772373909.5 - 978307200);
  EXPECT_TRUE(json["instanceID"].is_number_integer());
  EXPECT_EQ(json.get<vb::VastRental>(), rental);
}

TEST(VastRental, JournalKeepsOrderAndFailsAsAWhole) {
  std::vector<vb::VastRental> rentals(3);
  for (int i = 0; i < 3; ++i) {
    rentals[i].id = "r" + std::to_string(i);
    rentals[i].message = "m";
    rentals[i].instanceID = 10 - i;
  }
  EXPECT_EQ(vb::rentalsFromJSON(vb::rentalsJSON(rentals)), rentals);

  const char* broken[] = {
      R"([{"id":"a","message":"m"},{"id":"b"}])",                 // no message
      R"([{"id":"a","message":"m","instanceID":"12"}])",          // wrong type
      R"([{"id":"a","message":"m","maxJobs":2.5}])",              // not a whole number
      R"({"id":"a","message":"m"})",                              // not a list
  };
  for (const char* text : broken) {
    SCOPED_TRACE(text);
    EXPECT_ANY_THROW(vb::rentalsFromJSON(text));
  }
  auto nulls = vb::rentalsFromJSON(R"([{"id":"a","message":"m","group":null,"other":1}])");
  ASSERT_EQ(nulls.size(), 1u);
  EXPECT_FALSE(nulls[0].group);
}

}  // namespace
