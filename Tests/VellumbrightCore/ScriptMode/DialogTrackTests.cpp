#include "VellumbrightCore/ScriptMode/DialogTrack.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/Crypto.hpp"
#include "TestSupport/FailureMessage.hpp"
#include "TestSupport/TempDir.hpp"
#include "VellumbrightCore/ScriptMode/ScriptModelServer.hpp"

namespace vb {
namespace {

using nlohmann::json;
using test::failureMessage;
using test::ScriptedReply;

constexpr double lastDayOf2026 = 1798761599;  // 2026-12-31T23:59:59Z
constexpr double newYear2027 = 1798761600;

// Half a second of 24 kHz 16-bit mono samples, as the speech service sends them: in a WAV file.
ScriptedReply halfASecond() {
  const std::string wav = NativeNarration::wav(std::string(24'000, '\x01'));
  const json reply = {{"steps", {{{"type", "model_output"}, {"content", {{{"type", "audio"}, {"data", platform::Crypto::base64Encode(wav)}}}}}}}};
  return {200, reply.dump(), {}};
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class DialogTrack : public ::testing::Test {
 protected:
  DialogTrack() {
    model.server.handle([this](const test::ReceivedRequest&) {
      std::lock_guard hold(mutex);
      if (!failures.empty()) {
        int status = failures.front();
        failures.erase(failures.begin());
        return ScriptedReply{status, R"({"error":{"message":"busy"}})", {}};
      }
      return halfASecond();
    });
  }

  NativeScriptPerformance generate(const std::vector<NativeScriptDialogLine>& lines, const std::string& voice = "Kore",
                                   double at = lastDayOf2026, NativeNarration::Send send = {}) {
    return NativeScriptMode::generateTrack(
        lines, voice, output, credentials, send ? send : model.send(),
        [this](double seconds) {
          std::lock_guard hold(mutex);
          waits.push_back(seconds);
        },
        [this](const NativeScriptProgress& progress) { reports.push_back(progress); }, {}, [at] { return at; });
  }

  test::ScriptModelServer model;
  test::TempDir dir;
  std::filesystem::path output = dir.path() / "chapter" / "media" / "dialog.wav";
  NativeNarration::Credentials credentials = [](const std::string& account) -> std::optional<std::string> {
    return account == "gemini" ? std::optional<std::string>("gm-key") : std::nullopt;
  };
  std::mutex mutex;
  std::vector<int> failures;
  std::vector<double> waits;
  std::vector<NativeScriptProgress> reports;
};

TEST_F(DialogTrack, TwoLinesMakeOneTrackWithACuePerLine) {
  const std::vector<NativeScriptDialogLine> lines = {{"Alice", "Hello there.", ""}, {"Narrator", "It rained.", ""}};
  const NativeScriptPerformance track = generate(lines);
  const std::string bytes = readFile(output);
  EXPECT_EQ(bytes.size(), 93'644u);
  EXPECT_EQ(bytes.substr(0, 44), NativeNarration::wavHeader(93'600));
  EXPECT_EQ(track.file, output);
  EXPECT_DOUBLE_EQ(track.seconds, 1.95);
  EXPECT_EQ(track.voice, "Kore");
  ASSERT_EQ(track.cues.size(), 2u);
  EXPECT_DOUBLE_EQ(track.cues[0].start, 0.3);
  EXPECT_DOUBLE_EQ(track.cues[0].end, 0.8);
  EXPECT_DOUBLE_EQ(track.cues[1].start, 1.15);
  EXPECT_DOUBLE_EQ(track.cues[1].end, 1.65);
  EXPECT_EQ(track.lines(), lines);
  // Silence before, between and after the lines; speech inside the cues.
  EXPECT_EQ(bytes.substr(44, 14'400), std::string(14'400, '\0'));
  EXPECT_EQ(bytes.substr(44 + 14'400, 24'000), std::string(24'000, '\x01'));
  EXPECT_EQ(bytes.substr(44 + 38'400, 16'800), std::string(16'800, '\0'));
  EXPECT_NEAR(track.costUSD, 0.00022775, 1e-15);

  const auto received = model.server.received();
  ASSERT_EQ(received.size(), 2u);
  for (const auto& request : received) {
    EXPECT_EQ(request.path, "/v1beta/interactions");
    EXPECT_EQ(request.header("x-goog-api-key"), "gm-key");
  }
}

TEST_F(DialogTrack, TheCostDoublesFromNewYear2027) {
  const std::vector<NativeScriptDialogLine> lines = {{"Alice", "Hello there.", ""}, {"Narrator", "It rained.", ""}};
  EXPECT_NEAR(generate(lines, "Kore", lastDayOf2026).costUSD, 0.00022775, 1e-15);
  EXPECT_NEAR(generate(lines, "Kore", newYear2027).costUSD, 0.0004555, 1e-15);
}

TEST_F(DialogTrack, ALongLineIsSpokenInPassagesAndAnEmptyOneTakesNoTime) {
  std::string longText;
  while (longText.size() < 1'600) longText += "The tide came in. ";
  const NativeScriptPerformance track = generate({{"A", longText, "calm"}, {"B", "   ", ""}, {"C", "Done.", ""}});
  ASSERT_EQ(track.cues.size(), 3u);
  EXPECT_DOUBLE_EQ(track.cues[0].end - track.cues[0].start, 1.25);
  EXPECT_DOUBLE_EQ(track.cues[1].start, track.cues[1].end);
  EXPECT_DOUBLE_EQ(track.cues[1].start - track.cues[0].end, 0.35);
  EXPECT_DOUBLE_EQ(track.cues[2].start - track.cues[1].end, 0.35);
  EXPECT_EQ(model.server.received().size(), 3u);
  // Lines are spoken side by side, so the requests may arrive in any order.
  std::size_t styled = 0;
  for (const auto& request : model.server.received()) {
    const json part = json::parse(request.body)["input"][0]["content"][0];
    if (part["text"].get<std::string>().rfind("The tide", 0) != 0) continue;
    ++styled;
    EXPECT_EQ(part["annotations"], json({{{"type", "speech_metadata"}, {"style", "calm"}}}));
  }
  EXPECT_EQ(styled, 2u);
}

TEST_F(DialogTrack, NothingIsSpokenWithoutLinesOrAValidVoice) {
  EXPECT_EQ(failureMessage([&] { generate({}); }), "Add the dialog first.");
  for (const char* voice : {"Kore.1", "", "Ko re", "Kore\n"}) {
    SCOPED_TRACE(voice);
    EXPECT_EQ(failureMessage([&] { generate({{"A", "Hi.", ""}}, voice); }), "Choose a voice for the dialog.");
  }
  EXPECT_EQ(failureMessage([&] { generate({{"A", "Hi.", ""}}, std::string(129, 'a')); }), "Choose a voice for the dialog.");
  EXPECT_TRUE(model.server.received().empty());
  EXPECT_FALSE(std::filesystem::exists(output));
}

TEST_F(DialogTrack, BusySpeechIsTriedAgainAfterLongerWaits) {
  failures = {503};
  generate({{"A", "Hi.", ""}});
  EXPECT_EQ(waits, std::vector<double>{5});

  std::filesystem::remove(output);
  waits.clear();
  failures = {503, 429, 500, 504};
  try {
    generate({{"A", "Hi.", ""}});
    ADD_FAILURE() << "no failure";
  } catch (const NativeProviderError& error) {
    EXPECT_EQ(error.status, 504);
  }
  EXPECT_EQ(waits, (std::vector<double>{5, 20, 45}));
  EXPECT_FALSE(std::filesystem::exists(output)) << "a failed track writes nothing";

  waits.clear();
  failures = {400};
  EXPECT_THROW(generate({{"A", "Hi.", ""}}), NativeProviderError);
  EXPECT_TRUE(waits.empty());
}

TEST_F(DialogTrack, AtMostFiveLinesAreSpokenAtOnce) {
  std::mutex gate;
  std::condition_variable changed;
  int open = 0;
  int most = 0;
  bool released = false;
  const NativeNarration::Send plain = model.send();
  // The first requests wait until five are open, so the lines really overlap.
  NativeNarration::Send counting = [&](const platform::HttpRequest& request) {
    {
      std::unique_lock hold(gate);
      most = std::max(most, ++open);
      if (!released) changed.wait_for(hold, std::chrono::seconds(10), [&] { return open >= 5; });
      released = true;
      changed.notify_all();
    }
    std::string body = plain(request);
    std::lock_guard hold(gate);
    --open;
    return body;
  };
  std::vector<NativeScriptDialogLine> lines;
  for (int i = 0; i < 12; ++i) lines.push_back({"A", "Line " + std::to_string(i) + ".", ""});
  const NativeScriptPerformance track = generate(lines, "Kore", lastDayOf2026, counting);
  EXPECT_EQ(most, 5);
  ASSERT_EQ(track.cues.size(), 12u);
  for (std::size_t i = 1; i < 12; ++i) EXPECT_GT(track.cues[i].start, track.cues[i - 1].start);
  ASSERT_EQ(reports.size(), 13u);
  for (std::size_t i = 0; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i].stage, "narration");
    EXPECT_EQ(reports[i].message, "Speaking the dialog…");
    EXPECT_EQ(reports[i].current, static_cast<std::int64_t>(i));
    EXPECT_EQ(reports[i].total, 12);
  }
  EXPECT_FALSE(reports[0].focus);
  EXPECT_TRUE(reports[1].focus && reports[1].focus->rfind("A: Line ", 0) == 0);
}

}  // namespace
}  // namespace vb
