/*
 * Checks two steps taken before a render is sent to a provider: asking the meter's gate whether
 * the call may be made, and turning a take's recording into WAV data of sufficient length. The
 * first test puts the check in front of a real send and counts what reaches the loopback server.
 * The second writes tones of known length, converts them and measures the samples that come back.
 */
#include "VellumbrightCore/ProviderAdapters/SubmissionSteps.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TestSupport/FailureMessage.hpp"
#include "TestSupport/FloatWave.hpp"
#include "TestSupport/TempDir.hpp"
#include "TestSupport/WaveFile.hpp"
#include "VellumbrightCore/Billing/NativeMeter.hpp"
#include "VellumbrightCore/ProviderAdapters/ProviderAdapterLibrary.hpp"

namespace {

using nlohmann::json;
using vb::test::ProviderReply;
using vb::test::ProviderRequest;

// Removes the meter's gate when the test ends, however it ends.
struct GateInstalled {
  // The gate is static, so one left behind would also judge the calls of later tests.
  explicit GateInstalled(vb::NativeMeter::Gate gate) { vb::NativeMeter::setGate(std::move(gate)); }
  ~GateInstalled() { vb::NativeMeter::setGate(std::nullopt); }
};

TEST(SpendCheck, ARefusedRequestIsNeverSent) {
  vb::test::ProviderAdapterLibrary library;
  library.answerWith([](const ProviderRequest&) { return ProviderReply::json(200, {{"request_id", "r1"}}); });
  std::vector<vb::NativeCallGate> asked;
  GateInstalled gate([&](const vb::NativeCallGate& call) {
    asked.push_back(call);
    if (call.context.takeID == std::optional<std::string>("take-2")) throw vb::NativeFailure("Over the book’s budget.");
  });

  vb::platform::HttpRequest request;
  request.method = "POST";
  // The fixture gives all three providers this same root; the request is expected to be metered as
  // a Higgsfield video.
  request.url = library.root() + "/bytedance/seedance-2.5/image-to-video";
  request.body = R"({"prompt":"A lighthouse at dawn."})";
  const auto transport = library.transport();
  // A submission sends only what the check let through.
  const auto submit = [&](const std::string& take) {
    vb::NativeMeterContext context;
    context.chapterID = vb::test::chapterA;
    context.takeID = take;
    context.runID = "run-1";
    // A refusal leaves here as an exception, so the fetch below is not reached.
    vb::spendCheck(request, context);
    transport.fetch(request, {});
  };

  EXPECT_EQ(vb::test::failureMessage([&] { submit("take-2"); }), "Over the book’s budget.");
  EXPECT_TRUE(library.requests().empty());
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].provider, "Higgsfield");
  EXPECT_EQ(asked[0].step, vb::NativeCostStep::video);
  EXPECT_EQ(asked[0].context.runID, std::optional<std::string>("run-1"));
  // The context is bound only for the check.
  EXPECT_EQ(vb::NativeMeter::context(), vb::NativeMeterContext());

  // Another take passes the same gate: the server has now seen one request, while the gate was
  // asked twice.
  submit("take-3");
  EXPECT_EQ(library.requests().size(), 1u);
  EXPECT_EQ(asked.size(), 2u);
}

// Interleaved stereo at 48,000 Hz: a 440 Hz tone of `seconds`.
std::vector<float> tone(double seconds) {
  std::vector<float> samples;
  // 3 s makes 144,000 frames, which is 288,000 floats.
  const auto frames = static_cast<std::size_t>(seconds * 48000);
  for (std::size_t frame = 0; frame < frames; ++frame) {
    const auto value = static_cast<float>(0.5 * std::sin(2 * M_PI * 440 * static_cast<double>(frame) / 48000));
    samples.push_back(value);
    samples.push_back(value);
  }
  return samples;
}

TEST(TakeAudioWav, ShortTakesArePaddedWithSilenceAndLongOnesKept) {
  vb::test::TempDir folder;
  struct Case {
    const char* name;
    double take;
    double asked;
    double lasts;
  };
  const std::vector<Case> cases = {
      {"a 3 s take for 5 s", 3, 5, 5},
      {"a 6 s take for 5 s", 6, 5, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = folder.path() / (std::string(c.name) + ".wav");
    vb::test::writeFloatWave(file, tone(c.take));
    const vb::test::Wave wave = vb::test::readWave(vb::takeAudioWav(file, c.asked));
    ASSERT_GT(wave.channels, 0);
    ASSERT_GT(wave.rate, 0);
    // Samples are interleaved, so the count is divided by channels and then by rate; the two
    // checks above keep both from being zero.
    const double seconds = static_cast<double>(wave.samples.size()) / wave.channels / wave.rate;
    EXPECT_NEAR(seconds, c.lasts, 0.01);
    const auto at = [&](double second) {
      // Rounds to a whole frame before multiplying by the channels, so the position falls on a
      // frame's first sample.
      return wave.samples.begin() + static_cast<std::ptrdiff_t>(second * wave.rate) * wave.channels;
    };
    const auto loudest = [](auto from, auto to) {
      int peak = 0;
      for (auto sample = from; sample != to; ++sample) peak = std::max(peak, std::abs(static_cast<int>(*sample)));
      return peak;
    };
    // A peak of 0.5 is about 16,384 in 16-bit samples, well over this bound. The last 0.1 s of the
    // tone is left out.
    EXPECT_GT(loudest(wave.samples.begin(), at(c.take - 0.1)), 10000);
    // Only the 3 s take is padded: from 3.01 s to the end at 5 s each sample must be exactly zero.
    if (c.lasts > c.take) {
      EXPECT_EQ(loudest(at(c.take + 0.01), wave.samples.end()), 0);
    }
  }
  EXPECT_EQ(vb::test::failureMessage([&] {
              vb::test::writeFile(folder.path() / "noise.wav", "not audio");
              vb::takeAudioWav(folder.path() / "noise.wav", 5);
            }),
            "Could not read the take’s audio.");
}

}  // namespace
