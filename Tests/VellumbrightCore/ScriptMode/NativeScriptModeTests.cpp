#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "VellumbrightCore/ScriptMode/NativeScriptMode.hpp"

using namespace vb;
using nlohmann::json;

namespace {

NativeScriptChapter chapterWith(std::vector<NativeScriptCue> cues) {
  return NativeScriptChapter{"INT. HARBOUR - NIGHT\nMARA\nWe sail at dawn.",
                             NativeScriptPerformance{"/tmp/track.wav", 12.5, 0.0375, "Kore", std::move(cues)}};
}

}  // namespace

TEST(NativeScriptMode, ChapterFieldsCarryTheTrackInTheStoredForm) {
  const double oddStart = 0.1 + 0.2;  // not a short decimal: must survive unrounded
  const NativeScriptChapter chapter = chapterWith({
      {oddStart, 2.0, {"MARA", "We sail at dawn.", "quietly"}},
      {2.75, 4.125, {"Narrator", "She did not look back.", ""}},
  });
  const json fields = NativeScriptMode::chapterFields(chapter);
  const json expected = {
      {"sourceMode", "script"},
      {"textSource", "script"},
      {"scriptMode",
       {{"voice", "Kore"},
        {"performanceUSD", 0.0375},
        {"cues", json::array({{{"start", oddStart}, {"end", 2.0}, {"speaker", "MARA"}, {"label", "MARA"},
                               {"text", "We sail at dawn."}, {"delivery", "quietly"}},
                              {{"start", 2.75}, {"end", 4.125}, {"speaker", "Narrator"}, {"label", "Narrator"},
                               {"text", "She did not look back."}, {"delivery", ""}}})}}},
  };
  EXPECT_EQ(fields, expected);
  const json& first = fields["scriptMode"]["cues"][0];
  EXPECT_TRUE(first["start"].is_number_float());
  EXPECT_EQ(first["start"].get<double>(), oddStart);
  EXPECT_TRUE(first["end"].is_number_float()) << "a whole number of seconds stays a real";
  EXPECT_TRUE(fields["scriptMode"]["cues"][1].contains("delivery")) << "an empty delivery is stored, not left out";
  EXPECT_EQ(fields.dump().find("HARBOUR"), std::string::npos) << "the script text is not among the fields";
  EXPECT_FALSE(fields.contains("text"));
}

TEST(NativeScriptMode, APerformanceWithoutCues) {
  const NativeScriptChapter chapter = chapterWith({});
  EXPECT_TRUE(chapter.performance.lines().empty());
  const json fields = NativeScriptMode::chapterFields(chapter);
  EXPECT_EQ(fields["scriptMode"]["cues"], json::array());
}

TEST(NativeScriptRecords, LinesEqualityAndHashing) {
  const NativeScriptPerformance performance = chapterWith({{0, 1, {"A", "One.", ""}}, {1.5, 2, {"B", "Two.", "loud"}}}).performance;
  EXPECT_EQ(performance.lines(), (std::vector<NativeScriptDialogLine>{{"A", "One.", ""}, {"B", "Two.", "loud"}}));

  struct Case {
    const char* name;
    NativeScriptCue a, b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"same", {1, 2, {"A", "x", "d"}}, {1, 2, {"A", "x", "d"}}, true},
      {"delivery differs", {1, 2, {"A", "x", "d"}}, {1, 2, {"A", "x", "e"}}, false},
      {"end differs", {1, 2, {"A", "x", "d"}}, {1, 2.5, {"A", "x", "d"}}, false},
      {"both zeros", {0.0, 1, {"A", "x", ""}}, {-0.0, 1, {"A", "x", ""}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a == c.b, c.equal);
    if (c.equal) {
      EXPECT_EQ(std::hash<NativeScriptCue>()(c.a), std::hash<NativeScriptCue>()(c.b));
      EXPECT_EQ(std::hash<NativeScriptDialogLine>()(c.a.line), std::hash<NativeScriptDialogLine>()(c.b.line));
    }
  }
}
