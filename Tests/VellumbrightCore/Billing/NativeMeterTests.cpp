#include "VellumbrightCore/Billing/NativeMeter.hpp"

#include <gtest/gtest.h>

namespace vb {
namespace {

class NativeMeterTest : public ::testing::Test {
 protected:
  void TearDown() override {
    NativeMeter::setGate(std::nullopt);
    NativeMeter::setRecorder(std::nullopt);
  }
  platform::HttpRequest request() {
    platform::HttpRequest outgoing;
    outgoing.method = "POST";
    outgoing.url = "https://api.openai.com/v1/responses";
    return outgoing;
  }
};

TEST_F(NativeMeterTest, WithoutAGateEveryRequestGoes) { EXPECT_NO_THROW(NativeMeter::check(request())); }

TEST_F(NativeMeterTest, TheGateSeesTheRequestAndItsRefusalComesOutUnchanged) {
  std::vector<std::string> asked;
  NativeMeter::setGate([&](const platform::HttpRequest& outgoing) {
    asked.push_back(outgoing.url);
    throw NativeFailure("This book is limited to local models.");
  });
  try {
    NativeMeter::check(request());
    FAIL() << "not refused";
  } catch (const NativeFailure& failure) {
    EXPECT_EQ(failure.message, "This book is limited to local models.");
  }
  EXPECT_EQ(asked, std::vector<std::string>{"https://api.openai.com/v1/responses"});

  NativeMeter::setGate(std::nullopt);
  EXPECT_NO_THROW(NativeMeter::check(request()));
}

TEST_F(NativeMeterTest, ObserveRecordsNothingYetAndNeverFails) {
  int entries = 0;
  NativeMeter::setRecorder([&](const Document&) { ++entries; });
  NativeMeter::observe(request(), R"({"id":"resp_1","usage":{"input_tokens":10}})");
  NativeMeter::observe(request(), "not json");
  EXPECT_EQ(entries, 0);
}

}  // namespace
}  // namespace vb
