#include "VellumbrightCore/TakeTools/TakeSections.hpp"

#include <gtest/gtest.h>

#include "TestSupport/FailureMessage.hpp"
#include "VellumbrightCore/ScriptPipeline/ScopedLocale.hpp"

namespace vb {
namespace {

using test::failureMessage;

std::string lines(int count, const std::string& between = "\n") {
  std::string text;
  for (int i = 0; i < count; ++i) text += (i ? between : "") + std::string("0-1s: wind");
  return text;
}

TEST(SoundCues, TheFirstFaultyLineIsNamed) {
  struct Case {
    std::string cues;
    double duration;
    std::string error;  // empty: accepted
  };
  const std::string needsRange = " needs a range such as 0.0\u20133.0s: followed by sound words.";
  const std::vector<Case> cases = {
      {"  \n\t\n\r\n", 5, "The model returned no sound effects."},
      {lines(16), 5, ""},
      {lines(17, "\n\n \u2028"), 5, "Use at most 16 timed sound effects lines per take."},
      {"gentle rain on leaves", 5, ""},
      {"2 birds chirping", 5, "Sound effects line 1" + needsRange},
      {"\u0662 birds chirping", 5, "Sound effects line 1" + needsRange},
      {"0\u20139.15s: hum", 9.13, ""},
      {"0\u20139.16s: hum", 9.13, "Sound effects line 1 must fit within the take duration (9.13s)."},
      {"0.0\u20133.0s: rain\r\n3\u20149.16s: hum", 9.13, "Sound effects line 2 must fit within the take duration (9.13s)."},
      {"9.13-9.14s: hum", 9.13, "Sound effects line 1 must fit within the take duration (9.13s)."},
      {"2-2s: hum", 9.13, "Sound effects line 1 must fit within the take duration (9.13s)."},
      // The seconds' "s" must follow the end time directly.
      {"0.0 - 3.0 s : wind", 5, "Sound effects line 1" + needsRange},
      {"0.0 - 3.0s : wind", 5, ""},
      {"0.0 to 3.0s: wind", 5, "Sound effects line 1" + needsRange},
      {"0-1s: wind\u2029rain", 5, "Sound effects line 2" + needsRange},
      {"3-4s: rain\n0-5s: wind", 5, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cues);
    const std::string message = failureMessage([&] { NativeTakeSections::validateCues(c.cues, c.duration); });
    EXPECT_EQ(message, c.error.empty() ? "(no failure)" : c.error);
  }
}

TEST(SoundBlock, MarkersDurationAndDirections) {
  const std::string wanted = NativeTakeSections::soundBlock(2.5, "0-1s: gulls", true);
  EXPECT_EQ(wanted.rfind("\n\nSOUND EFFECTS FOR THIS RENDER:\n", 0), 0u);
  EXPECT_NE(wanted.find("synchronized to this 2.500-second take. Sounds to hear, at the indicated times:\n0-1s: gulls\n"),
            std::string::npos);
  EXPECT_NE(wanted.find("Preserve the supplied dialogue"), std::string::npos);
  EXPECT_TRUE(wanted.ends_with(" Do not add singing, stings, transitions, or sounds from events and sources absent from this "
                                "take. Do not add music of any kind: no score, soundtrack, melody, instruments, songs or "
                                "singing.\nEND SOUND EFFECTS FOR THIS RENDER"));

  for (const char* locale : {"C", "de_DE.UTF-8"}) {
    SCOPED_TRACE(locale);
    ScopedLocale scoped(locale);
    const std::string generic = NativeTakeSections::soundBlock(2.5, "", false);
    EXPECT_NE(generic.find("synchronized to this 2.500-second take. Use only the actual acoustic sources"), std::string::npos)
        << generic;
    EXPECT_TRUE(generic.ends_with("\nEND SOUND EFFECTS FOR THIS RENDER"));
  }

  const std::string open = NativeTakeSections::soundBlock(9.1234, "", false);
  EXPECT_NE(open.find("9.123-second take. Use only the actual acoustic sources"), std::string::npos);
  EXPECT_EQ(open.find("Sounds to hear"), std::string::npos);
  EXPECT_NE(open.find("The original performance is added in editing"), std::string::npos);
  EXPECT_TRUE(open.ends_with("\nEND SOUND EFFECTS FOR THIS RENDER"));
}

}  // namespace
}  // namespace vb
