#include "VellumbrightCore/Audio/NativeChapterAudio.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Wait.hpp"
#include "TestSupport/RunProgram.hpp"
#include "TestSupport/TempDir.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"
#include "TestSupport/FailureMessage.hpp"

namespace audio = vb::NativeChapterAudio;
namespace fs = std::filesystem;

namespace {

std::uint32_t le32(const std::string& bytes, std::size_t offset) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[offset + i]);
  return value;
}

std::uint16_t le16(const std::string& bytes, std::size_t offset) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[offset]) |
                                    (static_cast<unsigned char>(bytes[offset + 1]) << 8));
}

int peak(const std::string& samples, std::size_t from = 0) {
  int highest = 0;
  for (std::size_t i = from; i + 1 < samples.size(); i += 2) {
    highest = std::max(highest, std::abs(static_cast<int>(static_cast<std::int16_t>(le16(samples, i)))));
  }
  return highest;
}

void ffmpeg(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {"ffmpeg", "-nostdin", "-v", "error", "-y"});
  vb::test::runProgram(arguments);
}

struct Blocks {
  std::vector<audio::PCM> blocks;
  audio::Chunk collect() {
    return [this](audio::PCM block) { blocks.push_back(std::move(block)); };
  }
};

// Recordings shared by the tests of this file, made once.
class ChapterAudio : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    media = std::make_unique<vb::test::TempDir>();
    const std::string dir = media->path().string();
    // 1 s and exactly two 0.7 s blocks (2 × 30,869 frames) of 44.1 kHz mono.
    vb::test::runProgram({"sox", "-n", "-r", "44100", "-c", "1", "-b", "16", dir + "/second.wav", "synth", "1", "sine", "300"});
    vb::test::writeFile(media->path() / "two-blocks.wav", audio::wav(audio::PCM{std::string(2 * 61'738, '\x10'), 44100, 1}));
    vb::test::writeFile(media->path() / "empty.wav", audio::wav(audio::PCM{{}, 44100, 1}));
    ffmpeg({"-f", "lavfi", "-i", "sine=f=440:sample_rate=48000:d=4", "-ac", "2", dir + "/r.m4a"});
    // First audio track silent, second a tone.
    ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=48000:cl=mono", "-f", "lavfi", "-i", "sine=f=440:sample_rate=48000", "-t", "1",
            "-map", "0:a", "-map", "1:a", "-c:a", "aac", dir + "/two-tracks.mp4"});
    ffmpeg({"-f", "lavfi", "-i", "color=c=black:s=64x64:d=1", "-c:v", "mpeg4", dir + "/video-only.mp4"});
  }
  static void TearDownTestSuite() { media.reset(); }

  static fs::path file(const std::string& name) { return media->path() / name; }

  static inline std::unique_ptr<vb::test::TempDir> media;
};

}  // namespace

TEST_F(ChapterAudio, BlocksHoldTruncatedFrameCountsAndNoEmptyTail) {
  struct Case {
    std::string file;
    std::optional<double> blockSeconds;
    std::vector<std::size_t> sizes;
    std::int64_t rate;
  };
  const std::vector<Case> cases = {
      {"second.wav", 0.7, {61'738, 26'462}, 44'100},  // 30,869.999… frames a block, truncated
      {"two-blocks.wav", 0.7, {61'738, 61'738}, 44'100},
      {"second.wav", std::nullopt, {88'200}, 44'100},
      {"empty.wav", 0.7, {}, 0},
      {"empty.wav", std::nullopt, {0}, 0},  // one call, no format ever seen
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + (c.blockSeconds ? " in blocks" : " whole"));
    Blocks got;
    audio::decode(file(c.file), std::nullopt, std::nullopt, c.blockSeconds, got.collect());
    ASSERT_EQ(got.blocks.size(), c.sizes.size());
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      EXPECT_EQ(got.blocks[i].data.size(), c.sizes[i]);
      EXPECT_EQ(got.blocks[i].sampleRate, c.rate);
      EXPECT_EQ(got.blocks[i].channels, c.rate ? 1 : 0);
    }
  }
}

TEST_F(ChapterAudio, ResamplesRemixesAndMixesEveryAudioTrack) {
  Blocks got;
  audio::decode(file("r.m4a"), 16'000, 1, std::nullopt, got.collect());
  ASSERT_EQ(got.blocks.size(), 1u);
  EXPECT_EQ(got.blocks[0].sampleRate, 16'000);
  EXPECT_EQ(got.blocks[0].channels, 1);
  EXPECT_NEAR(got.blocks[0].seconds(), 4.0, 0.05);

  Blocks mixed;
  audio::decode(file("two-tracks.mp4"), std::nullopt, std::nullopt, std::nullopt, mixed.collect());
  ASSERT_EQ(mixed.blocks.size(), 1u);
  EXPECT_EQ(mixed.blocks[0].sampleRate, 48'000);
  EXPECT_NEAR(mixed.blocks[0].seconds(), 1.0, 0.05);
  // The silent first track does not hide (or halve) the tone of the second.
  EXPECT_GT(peak(mixed.blocks[0].data, 9'600), 3'000);
}

TEST_F(ChapterAudio, DecodeFailuresAndBadBlockSizes) {
  EXPECT_EQ(vb::test::failureMessage([] { audio::decode(file("video-only.mp4"), {}, {}, {}, [](audio::PCM) {}); }),
            "The chapter recording has no audio track.");
  EXPECT_THROW(audio::decode(file("missing.wav"), {}, {}, {}, [](audio::PCM) {}), std::runtime_error);
  for (double seconds : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity(), 1e-9}) {
    SCOPED_TRACE(seconds);
    EXPECT_THROW(audio::decode(file("second.wav"), {}, {}, seconds, [](audio::PCM) {}), std::invalid_argument);
  }
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(audio::decode(file("second.wav"), {}, {}, {}, [](audio::PCM) {}, stop.get_token()),
               vb::platform::TaskCancelled);
  // The callback's own failure ends decoding at once.
  int calls = 0;
  EXPECT_THROW(audio::decode(file("second.wav"), {}, {}, 0.1,
                             [&](audio::PCM) {
                               ++calls;
                               throw std::logic_error("stop");
                             }),
               std::logic_error);
  EXPECT_EQ(calls, 1);
}

TEST(ChapterAudioWav, HeaderFieldsAndLimits) {
  const std::string empty = audio::wav({});
  ASSERT_EQ(empty.size(), 44u);
  EXPECT_EQ(empty.substr(0, 4), "RIFF");
  EXPECT_EQ(le32(empty, 4), 36u);
  EXPECT_EQ(le32(empty, 40), 0u);
  EXPECT_EQ(audio::PCM{}.seconds(), 0);

  const audio::PCM second{std::string(32'000, '\x01'), 16'000, 1};
  EXPECT_EQ(second.seconds(), 1.0);
  const std::string bytes = audio::wav(second);
  ASSERT_EQ(bytes.size(), 32'044u);
  EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(le32(bytes, 4), 32'036u);
  EXPECT_EQ(le16(bytes, 20), 1u);
  EXPECT_EQ(le16(bytes, 22), 1u);
  EXPECT_EQ(le32(bytes, 24), 16'000u);
  EXPECT_EQ(le32(bytes, 28), 32'000u);
  EXPECT_EQ(le16(bytes, 32), 2u);
  EXPECT_EQ(le16(bytes, 34), 16u);
  EXPECT_EQ(bytes.substr(36, 4), "data");
  EXPECT_EQ(le32(bytes, 40), 32'000u);
  EXPECT_EQ(bytes.substr(44), second.data);

  EXPECT_EQ(le32(audio::wavHeader(4'294'967'259LL, 16'000, 1), 4), 4'294'967'295u);
  struct Refused {
    std::int64_t bytes, rate, channels;
  };
  for (const Refused& r : std::vector<Refused>{{4'294'967'260LL, 16'000, 1},
                                               {0, 4'294'967'296LL, 1},
                                               {0, 1'073'741'824LL, 2},
                                               {0, 8'000, 32'768}}) {
    SCOPED_TRACE(r.bytes + r.rate + r.channels);
    EXPECT_EQ(vb::test::failureMessage([&] { audio::wavHeader(r.bytes, r.rate, r.channels); }),
              "The audio is too long for a WAV file.");
  }
}

TEST_F(ChapterAudio, TranscriptionChunksReplaceOnlyOldChunks) {
  vb::test::TempDir dir;
  const fs::path recording = dir / "rec.wav";
  // A low rate keeps the 21-minute recording small; the chunks are resampled to 16 kHz mono anyway.
  vb::test::runProgram({"sox", "-n", "-r", "8000", "-c", "1", recording.string(), "synth", "1250", "sine", "300"});
  const fs::path chunks = dir / "chunks";
  for (int i = 0; i <= 11; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "%03d.wav", i);
    vb::test::writeFile(chunks / name, "old");
  }
  vb::test::writeFile(chunks / "take-1.wav", "clip");
  vb::test::writeFile(chunks / "notes.txt", "notes");

  const std::vector<audio::ChunkFile> written = audio::transcriptionChunks(recording, chunks);
  ASSERT_EQ(written.size(), 3u);
  const std::vector<std::pair<std::string, double>> expected = {{"000.wav", 600}, {"001.wav", 600}, {"002.wav", 50}};
  const std::vector<std::uintmax_t> sizes = {19'200'044, 19'200'044, 1'600'044};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(written[i].file, chunks / expected[i].first);
    EXPECT_DOUBLE_EQ(written[i].seconds, expected[i].second);
    EXPECT_EQ(fs::file_size(written[i].file), sizes[i]);
    const std::string head = vb::test::readFile(written[i].file).substr(0, 44);
    EXPECT_EQ(le32(head, 24), 16'000u);
    EXPECT_EQ(le16(head, 22), 1u);
  }
  for (int i = 3; i <= 11; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "%03d.wav", i);
    EXPECT_FALSE(fs::exists(chunks / name)) << name;
  }
  EXPECT_EQ(vb::test::readFile(chunks / "take-1.wav"), "clip");
  EXPECT_EQ(vb::test::readFile(chunks / "notes.txt"), "notes");
}

TEST_F(ChapterAudio, ClipsAreCutInOnePassInOrderOfStart) {
  vb::test::TempDir dir;
  const std::vector<audio::ClipRequest> requests = {
      {5, 6, dir / "a.wav"}, {1.25, 3.5, dir / "b.wav"}, {1.25, 1.5, dir / "c.wav"},
      {3, 2, dir / "backwards.wav"}, {-1, 1, dir / "early.wav"}, {0, 1, dir / "first.wav"}};
  std::vector<std::int64_t> reports;
  audio::cutClips(file("r.m4a"), requests, [&](std::int64_t written) {
    reports.push_back(written);
    // b (1.25–3.5) comes before c (1.25–1.5) though c ends first.
    if (fs::exists(dir / "c.wav")) {
      EXPECT_TRUE(fs::exists(dir / "b.wav"));
    }
  });
  EXPECT_EQ(reports, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(fs::file_size(dir / "b.wav"), 432'044u);
  EXPECT_EQ(fs::file_size(dir / "c.wav"), 48'044u);
  EXPECT_EQ(fs::file_size(dir / "backwards.wav"), 44u);
  const std::string a = vb::test::readFile(dir / "a.wav");
  ASSERT_EQ(a.size(), 192'044u);
  EXPECT_EQ(a.find_first_not_of('\0', 44), std::string::npos);  // wholly after the end: silence
  EXPECT_GT(peak(vb::test::readFile(dir / "b.wav"), 44), 1'000);

  const std::string early = vb::test::readFile(dir / "early.wav");
  const std::string first = vb::test::readFile(dir / "first.wav");
  ASSERT_EQ(early.size(), 384'044u);
  EXPECT_EQ(early.substr(44, 192'000), std::string(192'000, '\0'));
  EXPECT_EQ(early.substr(44 + 192'000), first.substr(44));
}

TEST_F(ChapterAudio, ClipRequestsAreCheckedBeforeAnythingIsWritten) {
  vb::test::TempDir dir;
  const std::vector<std::vector<audio::ClipRequest>> refused = {
      {{1, 2, dir / "ok.wav"}, {0, std::nan(""), dir / "nan.wav"}},
      {{1, 2, dir / "ok.wav"}, {-std::numeric_limits<double>::infinity(), 1, dir / "inf.wav"}},
      {{1, 2, dir / "ok.wav"}, {0, 1e300, dir / "huge.wav"}},
      {{1, 2, dir / "ok.wav"}, {0, 30'000, dir / "long.wav"}},  // over 4 GiB of stereo at 48 kHz
  };
  for (const auto& requests : refused) {
    SCOPED_TRACE(requests.back().destination.filename().string());
    EXPECT_EQ(vb::test::failureMessage([&] { audio::cutClips(file("r.m4a"), requests); }),
              "A clip's start or end time is not valid.");
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
  // Nothing to cut: the recording is not even opened.
  EXPECT_NO_THROW(audio::cutClips(dir / "missing.m4a", {}));
  EXPECT_EQ(vb::test::failureMessage([&] {
              audio::cutClips(file("video-only.mp4"), {{0, 1, dir / "x.wav"}});
            }),
            "The chapter recording has no audio track.");
  EXPECT_EQ(vb::test::failureMessage([&] {
              audio::cutClips(file("empty.wav"), {{0, 1, dir / "x.wav"}});
            }),
            "Could not extract audio for these takes.");
  EXPECT_TRUE(fs::is_empty(dir.path()));
  // A failing progress report stops the cut after the clip it reports.
  EXPECT_THROW(audio::cutClips(file("r.m4a"), {{0, 1, dir / "one.wav"}, {2, 3, dir / "two.wav"}},
                               [](std::int64_t) { throw std::logic_error("stop"); }),
               std::logic_error);
  EXPECT_TRUE(fs::exists(dir / "one.wav"));
  EXPECT_FALSE(fs::exists(dir / "two.wav"));
  // A clip already being cut when the cut stops leaves no partial file, under any name.
  const fs::path overlapping = dir / "overlapping";
  fs::create_directories(overlapping);
  EXPECT_THROW(audio::cutClips(file("r.m4a"), {{0, 1, overlapping / "one.wav"}, {0.5, 3, overlapping / "two.wav"}},
                               [](std::int64_t) { throw std::logic_error("stop"); }),
               std::logic_error);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(overlapping)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"one.wav"});
}

TEST_F(ChapterAudio, AClipThatCannotBeWrittenStopsTheCutAndKeepsTheClipsBeforeIt) {
  vb::test::TempDir dir;
  vb::test::writeFile(dir / "blocked", "a file where a folder should be");
  std::vector<std::int64_t> reports;
  try {
    audio::cutClips(file("r.m4a"),
                    {{0, 1, dir / "one.wav"}, {1, 2, dir / "blocked" / "two.wav"}, {2, 3, dir / "three.wav"}},
                    [&](std::int64_t written) { reports.push_back(written); });
    FAIL() << "the cut went on past a clip it could not write";
  } catch (const std::runtime_error& failure) {
    EXPECT_NE(std::string(failure.what()).find("two.wav"), std::string::npos) << failure.what();
  }
  EXPECT_EQ(reports, std::vector<std::int64_t>{1});
  EXPECT_EQ(fs::file_size(dir / "one.wav"), 192'044u);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"blocked", "one.wav"}));
}
