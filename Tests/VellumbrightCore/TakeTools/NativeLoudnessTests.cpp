#include "VellumbrightCore/TakeTools/NativeLoudness.hpp"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TestSupport/RunProgram.hpp"
#include "TestSupport/TempDir.hpp"
#include "VellumbrightCore/Audio/NativeChapterAudio.hpp"

namespace vb {
namespace {

using nlohmann::json;

std::string samples(const std::vector<std::int16_t>& values) {
  std::string bytes;
  for (std::int16_t value : values) {
    const auto raw = static_cast<std::uint16_t>(value);
    bytes.push_back(static_cast<char>(raw & 0xff));
    bytes.push_back(static_cast<char>(raw >> 8));
  }
  return bytes;
}

// A curve of `loud` everywhere except the quiet runs given as [first hop, end hop) at level 1.
NativeLoudness curve(std::size_t hops, float loud, const std::vector<std::pair<std::size_t, std::size_t>>& quiet) {
  NativeLoudness made;
  made.values.assign(hops, loud);
  for (const auto& [from, to] : quiet)
    for (std::size_t i = from; i < to; ++i) made.values[i] = 1;
  return made;
}

TEST(NativeLoudness, SquaresMeanFramesAndHops) {
  // Three channels, seven samples: two whole frames (means 2 and 5), the seventh sample dropped.
  NativeLoudness::Squares three(200, 3);  // one frame a hop
  three.add(samples({1, 2, 3, 4, 5, 6, 100}));
  const std::vector<float> values = three.finish();
  ASSERT_EQ(values.size(), 2u);
  EXPECT_FLOAT_EQ(values[0], std::sqrt((4.0f + 25.0f) / 2));
  EXPECT_FLOAT_EQ(values[1], std::sqrt((4.0f + 25.0f) / 2));

  // One hop only: the root of its own mean square; an open hop carries across blocks.
  NativeLoudness::Squares one(400, 1);  // two frames a hop
  one.add(samples({-3}));
  one.add(samples({4}));
  EXPECT_EQ(one.finish(), std::vector<float>{std::sqrt(12.5f)});

  NativeLoudness::Squares none(16'000, 1);
  EXPECT_TRUE(none.finish().empty());
}

TEST(NativeLoudness, SilenceLevelNeedsHopsAndContrast) {
  NativeLoudness tooShort = curve(100, 3000, {{40, 60}});
  EXPECT_FALSE(tooShort.silenceLevel(0.25));

  NativeLoudness steady = curve(1000, 3000, {});
  for (std::size_t i = 0; i < steady.values.size(); i += 2) steady.values[i] = 2000;  // under 10 dB apart
  EXPECT_FALSE(steady.silenceLevel(2.5));

  NativeLoudness speech = curve(1000, 3000, {{470, 540}});
  const std::optional<float> level = speech.silenceLevel(2.5);
  ASSERT_TRUE(level);
  // 5th percentile 0 dB, 90th about 69.5 dB: a quarter of the contrast above the quiet floor.
  EXPECT_NEAR(*level, 0.25f * 20 * std::log10(3000.0f), 1e-3);
}

TEST(NativeLoudness, GapsAreWholeRunsOfTheShortestLength) {
  NativeLoudness made = curve(400, 3000, {{100, 105}, {200, 206}, {300, 340}});
  // Five hops (0.025 s) are no gap; six (0.03 s) are one.
  EXPECT_EQ(made.gaps(0.4, 1.2, 30, 0.03), (std::vector<NativeLoudness::Gap>{{made.time(200), made.time(206)}}));
  // A gap that starts before the range is reported from its true start.
  EXPECT_EQ(made.gaps(1.6, 1.65, 30, 0.03), (std::vector<NativeLoudness::Gap>{{made.time(300), made.time(340)}}));
  EXPECT_TRUE(made.gaps(1.2, 1.2, 30, 0.03).empty());
  EXPECT_TRUE(NativeLoudness{}.gaps(0, 1, 30, 0.03).empty());
}

TEST(NativeLoudness, CutLandsLateInTheChosenPause) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::size_t, std::size_t>> quiet;
    double near, from, to;
    double low, high;  // where the cut must land
  };
  const std::vector<Case> cases = {
      // One pause 2.40-2.60 s before the wanted time: about 0.15 s before its end.
      {"one pause", {{480, 520}}, 2.7, 2.0, 3.0, 2.44, 2.54},
      // A pause just reached beats one as far ahead (distances ahead count 1.6 times).
      {"the pause reached", {{460, 480}, {520, 540}}, 2.5, 2.0, 3.0, 2.33, 2.36},
      // A pause of 0.06 s (2.45-2.51) has no inner window: its middle, clamped into the range.
      // The quiet run at 1.5 s gives the silence level and lies outside the search.
      {"a short pause", {{300, 340}, {490, 502}}, 2.5, 2.0, 3.0, 2.479, 2.481},
      {"a short pause clamped", {{300, 340}, {490, 502}}, 2.5, 2.49, 3.0, 2.49, 2.49},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const NativeLoudness made = curve(1000, 3000, c.quiet);
    const double cut = made.cut(c.near, c.from, c.to);
    EXPECT_GE(cut, c.low);
    EXPECT_LE(cut, c.high);
  }
}

TEST(NativeLoudness, WithoutALevelTheQuietestRunOrTheClampedTime) {
  // 100 hops: no silence level anywhere, so the quietest run decides.
  NativeLoudness small = curve(100, 3000, {{40, 46}});
  EXPECT_NEAR(small.cut(0.25, 0.1, 0.4), (small.time(40) + small.time(45)) / 2, 1e-9);
  // Nothing clearly quiet: the wanted time, clamped into the search range.
  NativeLoudness flat = curve(100, 3000, {});
  EXPECT_DOUBLE_EQ(flat.cut(0.25, 0.1, 0.4), 0.25);
  EXPECT_DOUBLE_EQ(flat.quietest(0.9, 0.1, 0.4), 0.4);
  EXPECT_DOUBLE_EQ(NativeLoudness{}.cut(3, 1, 2), 2);
}

TEST(NativeLoudness, PlaceCutsMovesOnlySharedBoundaries) {
  const NativeLoudness made = curve(2000, 3000, {{380, 420}, {1180, 1220}});
  auto take = [](double start, double end) { return json{{"start", start}, {"end", end}}; };
  struct Case {
    const char* name;
    std::vector<json> takes;
    bool moved;
  };
  const std::vector<Case> cases = {
      {"0.0005 s apart share the boundary", {take(0, 2.0), take(2.0005, 5)}, true},
      {"0.002 s apart keep their times", {take(0, 2.0), take(2.002, 5)}, false},
      {"no room for a cut", {take(1.7, 2.0), take(2.0, 2.3)}, false},
      {"a take without times", {take(0, 2.0), json{{"start", 2.0}}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<json> takes = c.takes;
    NativeChapterAudio::placeCuts(takes, made);
    if (!c.moved) {
      EXPECT_EQ(takes, c.takes);
      continue;
    }
    const double cut = takes[0]["end"].get<double>();
    EXPECT_EQ(takes[1]["start"].get<double>(), cut);
    EXPECT_DOUBLE_EQ(std::round(cut * 1000) / 1000, cut);
    EXPECT_GE(cut, 1.9);
    EXPECT_LE(cut, 2.1);
  }
  std::vector<json> one = {take(0, 2.0)};
  NativeChapterAudio::placeCuts(one, made);
  EXPECT_EQ(one, std::vector<json>{take(0, 2.0)});
}

TEST(NativeLoudness, MeasuresAFileAtSixteenKilohertz) {
  test::TempDir dir;
  // Half a second of silence, then half a second at a steady 1000.
  std::vector<std::int16_t> values(16'000, 0);
  for (std::size_t i = 8'000; i < values.size(); ++i) values[i] = 1000;
  const auto file = dir.path() / "steady.wav";
  test::writeFile(file, NativeChapterAudio::wav({samples(values), 16'000, 1}));

  const NativeLoudness measured = NativeChapterAudio::loudness(file);
  EXPECT_EQ(measured.start, 0);
  ASSERT_EQ(measured.values.size(), 200u);
  EXPECT_FLOAT_EQ(measured.values[10], 0);
  EXPECT_FLOAT_EQ(measured.values[99], std::sqrt(1'000'000.0f / 3));
  EXPECT_FLOAT_EQ(measured.values[150], 1000);

  const auto empty = dir.path() / "empty.wav";
  test::writeFile(empty, NativeChapterAudio::wav({"", 16'000, 1}));
  EXPECT_TRUE(NativeChapterAudio::loudness(empty).values.empty());
}

TEST(NativeLoudness, CutsARecordedPauseLateInIt) {
  // Two seconds of tone, half a second of silence, two seconds of tone, as a recording would be.
  test::TempDir dir;
  const auto gap = dir.path() / "gap.wav";
  test::runProgram({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "aevalsrc=if(between(t\\,2\\,2.5)\\,0\\,0.5*sin(2*PI*440*t)):s=16000:d=4.5", "-ac", "1", "-c:a",
                    "pcm_s16le", gap.string()});
  const NativeLoudness measured = NativeChapterAudio::loudness(gap);
  ASSERT_EQ(measured.values.size(), 900u);
  EXPECT_NEAR(measured.cut(2.1, 0, 4.5), 2.345, 0.005);

  auto take = [](double start, double end) { return json{{"start", start}, {"end", end}}; };
  std::vector<json> touching = {take(0, 2.1), take(2.1, 4.5)};
  NativeChapterAudio::placeCuts(touching, measured);
  EXPECT_EQ(touching[0]["end"].get<double>(), 2.345);
  EXPECT_EQ(touching[1]["start"].get<double>(), 2.345);
  EXPECT_EQ(touching[0]["start"], 0);
  EXPECT_EQ(touching[1]["end"], 4.5);

  const std::vector<json> apart = {take(0, 2.1), take(2.102, 4.5)};
  std::vector<json> kept = apart;
  NativeChapterAudio::placeCuts(kept, measured);
  EXPECT_EQ(kept, apart);
}

}  // namespace
}  // namespace vb
