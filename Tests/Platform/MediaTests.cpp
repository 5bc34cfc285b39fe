#include <cstdint>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Media.hpp"
#include "Platform/Media/AudioReader.hpp"
#include "TestSupport/Images.hpp"
#include "TestSupport/RunProgram.hpp"
#include "TestSupport/TempDir.hpp"

using vb::platform::AudioReader;
using vb::platform::Media;
using vb::platform::MediaFormatRefused;

namespace {

void appendLE(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// A canonical 44-byte-header WAV of 16-bit mono silence.
std::string wav(std::uint32_t sampleRate, std::uint32_t frames) {
  const std::uint32_t dataBytes = frames * 2;
  std::string out = "RIFF";
  appendLE(out, 36 + dataBytes, 4);
  out += "WAVEfmt ";
  appendLE(out, 16, 4);
  appendLE(out, 1, 2);  // PCM
  appendLE(out, 1, 2);  // mono
  appendLE(out, sampleRate, 4);
  appendLE(out, sampleRate * 2, 4);
  appendLE(out, 2, 2);
  appendLE(out, 16, 2);
  out += "data";
  appendLE(out, dataBytes, 4);
  out.append(dataBytes, '\0');
  return out;
}

}  // namespace

TEST(Media, DurationOfRecordings) {
  vb::test::TempDir dir;
  vb::test::writeFile(dir / "one-and-a-half.wav", wav(8000, 12000));
  // A name that FFmpeg would otherwise read as a protocol stays a file name.
  vb::test::writeFile(dir / "concat:x.wav", wav(8000, 4000));
  vb::test::runProgram({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono", "-t", "2.5",
                        "-c:a", "flac", (dir / "silence.flac").string()});
  struct Case {
    std::string file;
    std::optional<double> seconds;
  };
  const std::vector<Case> cases = {
      {"one-and-a-half.wav", 1.5},
      {"concat:x.wav", 0.5},
      {"silence.flac", 2.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::optional<double> seconds = Media::duration(dir / c.file);
    ASSERT_EQ(seconds.has_value(), c.seconds.has_value());
    if (c.seconds) {
      EXPECT_NEAR(*seconds, *c.seconds, 1e-6);
    }
  }
}

TEST(Media, FilesThatAreNoMediaFailWithTheirName) {
  vb::test::TempDir dir;
  vb::test::writeFile(dir / "notes.wav", "these are words, not sound");
  for (const char* name : {"notes.wav", "missing.wav"}) {
    SCOPED_TRACE(name);
    try {
      Media::duration(dir / name);
      ADD_FAILURE() << "expected a failure";
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string(error.what()).find(name), std::string::npos) << error.what();
    }
  }
}

// Files of other formats under a recording's name: FFmpeg would follow a concat script or a
// playlist to the files it names, and an image has no sound. Both readers refuse them alike,
// while a real WAV beside them passes both.
TEST(Media, BothReadersReadOnlyTheFormatsTheLibraryStores) {
  vb::test::TempDir dir;
  vb::test::writeFile(dir / "part.wav", wav(8000, 16000));
  vb::test::runProgram({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000",
                        "-t", "2", "-c:a", "aac", "-f", "mpegts", (dir / "segment.ts").string()});
  vb::test::writeFile(dir / "concat.wav", "ffconcat version 1.0\nfile 'part.wav'\nduration 2.0\nfile 'part.wav'\nduration 2.0\n");
  vb::test::writeFile(dir / "playlist.wav",
                      "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\nsegment.ts\n#EXT-X-ENDLIST\n");
  vb::test::writeFile(dir / "still.wav", vb::test::encodedImage(".png"));
  struct Case {
    std::string file;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"part.wav", false},
      {"concat.wav", true},
      {"playlist.wav", true},
      {"still.wav", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    if (!c.refused) {
      EXPECT_NEAR(Media::duration(dir / c.file).value_or(0), 2.0, 1e-6);
      AudioReader reader(dir / c.file);
      EXPECT_TRUE(reader.next().has_value());
      continue;
    }
    try {
      Media::duration(dir / c.file);
      ADD_FAILURE() << "the duration reader accepted it";
    } catch (const MediaFormatRefused& error) {
      EXPECT_NE(std::string(error.what()).find(c.file), std::string::npos) << error.what();
    }
    EXPECT_THROW(AudioReader{dir / c.file}, MediaFormatRefused);
  }
}

// Recordings as raw AAC (ADTS) and in the Core Audio format are among the formats read.
TEST(Media, RawAacAndCoreAudioRecordingsAreRead) {
  vb::test::TempDir dir;
  struct Case {
    std::string file;
    std::vector<std::string> encoding;
  };
  const std::vector<Case> cases = {
      {"take.aac", {"-c:a", "aac", "-f", "adts"}},
      {"take.caf", {"-c:a", "pcm_s16le", "-f", "caf"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::vector<std::string> arguments = {"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                          "sine=frequency=440:sample_rate=48000:duration=1"};
    arguments.insert(arguments.end(), c.encoding.begin(), c.encoding.end());
    arguments.push_back((dir / c.file).string());
    vb::test::runProgram(arguments);
    AudioReader reader(dir / c.file, AudioReader::Options{48000, 2, true, true});
    std::size_t bytes = 0;
    while (auto batch = reader.next()) bytes += batch->size();
    EXPECT_NEAR(static_cast<double>(bytes) / (2 * 4 * 48000), 1.0, 0.05);
  }
}

namespace {

// The threads of this process, as the kernel counts them.
int processThreads() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

}  // namespace

// Stems of a music level are read twice per mix: a reader that started and joined a pool of
// workers each time spent most of its time waiting for them on a busy machine.
TEST(Media, AReaderDecodesOnTheCallersThreadAlone) {
  vb::test::TempDir dir;
  vb::test::writeFile(dir / "mono.wav", wav(44100, 44100));
  vb::test::runProgram({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                        "sine=frequency=440:sample_rate=44100:duration=1", "-ac", "2", (dir / "stereo.wav").string()});
  struct Case {
    std::string file;
    AudioReader::Options options;
  };
  const std::vector<Case> cases = {
      {"mono.wav", AudioReader::Options{44100, 2, true, true}},
      {"stereo.wav", AudioReader::Options{48000, 2, true, true}},
      {"stereo.wav", AudioReader::Options{std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const int before = processThreads();
    ASSERT_GT(before, 0);
    AudioReader reader(dir / c.file, c.options);
    ASSERT_TRUE(reader.next());
    EXPECT_EQ(processThreads(), before);
  }
}

TEST(MediaDuration, GivesUpOnceItsTimeLimitHasPassed) {
  vb::test::TempDir dir;
  vb::test::writeFile(dir / "tone.wav", wav(8000, 16000));
  EXPECT_NEAR(Media::duration(dir / "tone.wav", 10.0).value_or(0), 2.0, 1e-6);
  // No time left: the first read of the file is interrupted, and that is what the error says.
  try {
    Media::duration(dir / "tone.wav", 0.0);
    ADD_FAILURE() << "the duration was read without time to read it";
  } catch (const MediaFormatRefused&) {
    ADD_FAILURE() << "an interrupted read was taken for a refused format";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "Reading the duration of \"tone.wav\" took too long.");
  }
}
