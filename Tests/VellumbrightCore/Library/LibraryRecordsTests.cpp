#include "VellumbrightCore/Library/LibraryRecords.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {
namespace {

using nlohmann::json;

// A take dictionary as a chapter document stores it, with keys a `Take` does not know.
json storedTake() {
  return json::parse(R"({
    "id": "take-1", "number": 7, "title": "Arrival", "role": "narration", "mode": "scene",
    "start": 12.5, "end": 19, "text": "She stepped off the train.",
    "visual": "A foggy platform", "renderLocked": true, "keyframeLocked": false,
    "keyframe": "k1.png", "scene": {"id": "scene-1"}, "rating": 4
  })");
}

Take minimalTake() {
  return Take{"t", 1, "Title", "role", "mode", 0.5, 2.0, "Words", {}, {}, {}, {}};
}

template <class Record>
std::string failureOf(const json& value) {
  try {
    (void)value.get<Record>();
  } catch (const NativeFailure& failure) {
    return failure.message;
  }
  return "(decoded)";
}

TEST(LibraryRecordsTest, RecordsBuiltInCodeLeaveTheLaterFieldsAbsent) {
  const Take take("t", 2, "Title", "role", "mode", 1, 2, "Words", "Visual", std::nullopt, false,
                  true);
  EXPECT_EQ(take.visual, "Visual");
  EXPECT_EQ(take.renderLocked, false);
  EXPECT_EQ(take.keyframeLocked, true);
  for (const auto& flag : {take.newVoice, take.keyframeStale, take.voiceMuted,
                           take.videoAudioMuted, take.videoMusicRemoved}) {
    EXPECT_EQ(flag, std::nullopt);
  }
  EXPECT_EQ(Book("b", "Title", 2).workingFolder, std::nullopt);
  EXPECT_EQ(Chapter("c", "b", "Title", "1", 3, "done").isScript, std::nullopt);

  // The changeable fields can be set afterwards.
  Take edited = take;
  edited.voiceMuted = true;
  EXPECT_TRUE(edited.isVoiceMuted());
  EXPECT_NE(edited, take);
}

TEST(LibraryRecordsTest, StoredTakeDictionaryDecodesIgnoringUnknownKeys) {
  const Take take = storedTake().get<Take>();
  EXPECT_EQ(take.id, "take-1");
  EXPECT_EQ(take.number, 7);
  EXPECT_EQ(take.title, "Arrival");
  EXPECT_EQ(take.role, "narration");
  EXPECT_EQ(take.mode, "scene");
  EXPECT_EQ(take.start, 12.5);
  EXPECT_EQ(take.end, 19.0);  // an integer is a number too
  EXPECT_EQ(take.text, "She stepped off the train.");
  EXPECT_EQ(take.visual, "A foggy platform");
  EXPECT_EQ(take.videoPrompt, std::nullopt);
  EXPECT_EQ(take.renderLocked, true);
  EXPECT_EQ(take.keyframeLocked, false);
  EXPECT_EQ(take.newVoice, std::nullopt);
  EXPECT_EQ(take.videoMusicRemoved, std::nullopt);
}

struct TakeFieldCase {
  std::string name;
  std::function<void(json&)> change;
  std::string failure;  // empty when the take still decodes
};

TEST(LibraryRecordsTest, TakeFieldsAreReadStrictly) {
  const auto set = [](const char* key, json value) {
    return [key, value](json& take) { take[key] = value; };
  };
  const auto drop = [](const char* key) { return [key](json& take) { take.erase(key); }; };
  const std::vector<TakeFieldCase> cases = {
      {"title missing", drop("title"), R"(Can't read the take: "title" is missing.)"},
      {"title null", set("title", nullptr), R"(Can't read the take: "title" is missing.)"},
      {"title a number", set("title", 3), R"(Can't read the take: "title" is not text.)"},
      {"id missing", drop("id"), R"(Can't read the take: "id" is missing.)"},
      {"text missing", drop("text"), R"(Can't read the take: "text" is missing.)"},
      {"number real", set("number", 3.5),
       R"(Can't read the take: "number" is not a whole number.)"},
      {"number Boolean", set("number", true),
       R"(Can't read the take: "number" is not a whole number.)"},
      {"number text", set("number", "3"),
       R"(Can't read the take: "number" is not a whole number.)"},
      {"number beyond 64 bits", set("number", std::numeric_limits<std::uint64_t>::max()),
       R"(Can't read the take: "number" is too large.)"},
      {"number real beyond 64 bits", set("number", 1e19),
       R"(Can't read the take: "number" is not a whole number.)"},
      {"start Boolean", set("start", false), R"(Can't read the take: "start" is not a number.)"},
      {"start infinite", set("start", std::numeric_limits<double>::infinity()),
       R"(Can't read the take: "start" is not a number.)"},
      {"end text", set("end", "2"), R"(Can't read the take: "end" is not a number.)"},
      {"end missing", drop("end"), R"(Can't read the take: "end" is missing.)"},
      {"renderLocked text", set("renderLocked", "yes"),
       R"(Can't read the take: "renderLocked" is not true or false.)"},
      {"voiceMuted number", set("voiceMuted", 1),
       R"(Can't read the take: "voiceMuted" is not true or false.)"},
      {"visual number", set("visual", 5), R"(Can't read the take: "visual" is not text.)"},
      {"videoPrompt list", set("videoPrompt", json::array()),
       R"(Can't read the take: "videoPrompt" is not text.)"},
      {"visual null", set("visual", nullptr), ""},
      {"renderLocked null", set("renderLocked", nullptr), ""},
      {"number integral real", set("number", 3.0), ""},
      {"number negative", set("number", -2), ""},
      {"number largest", set("number", std::numeric_limits<std::int64_t>::max()), ""},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    json take = storedTake();
    testCase.change(take);
    if (testCase.failure.empty()) {
      EXPECT_NO_THROW((void)take.get<Take>());
    } else {
      EXPECT_EQ(failureOf<Take>(take), testCase.failure);
    }
  }
}

TEST(LibraryRecordsTest, IntegersAcceptIntegralRealsAndKeepTheirValue) {
  json take = storedTake();
  take["number"] = 3.0;
  EXPECT_EQ(take.get<Take>().number, 3);
  take["number"] = -9223372036854775808.0;
  EXPECT_EQ(take.get<Take>().number, std::numeric_limits<std::int64_t>::min());
  take["number"] = 9223372036854775808.0;  // 2^63 is one past the largest
  EXPECT_EQ(failureOf<Take>(take), R"(Can't read the take: "number" is not a whole number.)");
  take["number"] = std::nan("");
  EXPECT_EQ(failureOf<Take>(take), R"(Can't read the take: "number" is not a whole number.)");
}

TEST(LibraryRecordsTest, NullOptionalsDecodeAsAbsentAndAreNotEncoded) {
  json stored = storedTake();
  stored["visual"] = nullptr;
  stored["newVoice"] = nullptr;
  const Take take = stored.get<Take>();
  EXPECT_EQ(take.visual, std::nullopt);
  EXPECT_EQ(take.newVoice, std::nullopt);

  const json encoded = take;
  EXPECT_FALSE(encoded.contains("visual"));
  EXPECT_FALSE(encoded.contains("newVoice"));
  for (const auto& [key, value] : encoded.items()) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(value.is_null());
  }
}

TEST(LibraryRecordsTest, EncodingWritesRequiredFieldsAndPresentOptionalsOnly) {
  Take take = minimalTake();
  take.number = 4;
  take.start = 3.0;
  take.keyframeLocked = false;
  take.videoMusicRemoved = true;
  const json encoded = take;
  EXPECT_EQ(encoded, json::parse(R"({
    "id": "t", "number": 4, "title": "Title", "role": "role", "mode": "mode",
    "start": 3.0, "end": 2.0, "text": "Words", "keyframeLocked": false,
    "videoMusicRemoved": true
  })"));
  // Integers and reals stay apart, so a reader sees the kinds it expects.
  EXPECT_TRUE(encoded["number"].is_number_integer());
  EXPECT_TRUE(encoded["start"].is_number_float());
  EXPECT_TRUE(encoded["end"].is_number_float());
}

TEST(LibraryRecordsTest, EncodedTakeDecodesToAnEqualTake) {
  Take full = storedTake().get<Take>();
  full.videoPrompt = "Slow dolly in";
  full.newVoice = true;
  full.keyframeStale = false;
  full.voiceMuted = false;
  full.videoAudioMuted = true;
  full.videoMusicRemoved = false;
  for (const Take& take : {minimalTake(), full}) {
    SCOPED_TRACE(take.id);
    const json encoded = take;
    EXPECT_EQ(json::parse(encoded.dump()).get<Take>(), take);
  }
}

TEST(LibraryRecordsTest, AbsentAndFalseFlagsAreDifferentTakes) {
  const Take absent = minimalTake();
  std::vector<std::function<void(Take&)>> falsify = {
      [](Take& t) { t.renderLocked = false; },   [](Take& t) { t.keyframeLocked = false; },
      [](Take& t) { t.newVoice = false; },       [](Take& t) { t.keyframeStale = false; },
      [](Take& t) { t.voiceMuted = false; },     [](Take& t) { t.videoAudioMuted = false; },
      [](Take& t) { t.videoMusicRemoved = false; }, [](Take& t) { t.visual = ""; },
  };
  for (std::size_t i = 0; i < falsify.size(); ++i) {
    SCOPED_TRACE(i);
    Take changed = absent;
    falsify[i](changed);
    EXPECT_NE(changed, absent);
  }
  const Take copy = absent;
  EXPECT_EQ(copy, absent);
  EXPECT_EQ(std::hash<Take>{}(copy), std::hash<Take>{}(absent));
  std::unordered_set<Take> set = {absent, copy};
  EXPECT_EQ(set.size(), 1u);
}

struct DerivedCase {
  std::optional<bool> renderLocked, keyframeLocked, voiceMuted, videoAudioMuted,
      videoMusicRemoved;
  bool locked, voice, videoAudio, music;
};

TEST(LibraryRecordsTest, DerivedFlagsCountAbsentAsFalse) {
  const std::optional<bool> none;
  const std::vector<DerivedCase> cases = {
      {none, none, none, none, none, false, false, false, false},
      {none, true, none, none, none, false, false, false, false},  // keyframe lock alone
      {false, true, none, none, none, false, false, false, false},
      {true, false, none, none, none, true, false, false, false},
      {none, none, true, none, none, false, true, false, false},
      {none, none, false, true, none, false, false, true, false},
      {none, none, none, true, true, false, false, true, false},   // muted video hides it
      {none, none, none, false, true, false, false, false, true},
      {none, none, none, none, true, false, false, false, true},
      {none, none, none, none, false, false, false, false, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& c = cases[i];
    Take take = minimalTake();
    take.renderLocked = c.renderLocked;
    take.keyframeLocked = c.keyframeLocked;
    take.voiceMuted = c.voiceMuted;
    take.videoAudioMuted = c.videoAudioMuted;
    take.videoMusicRemoved = c.videoMusicRemoved;
    EXPECT_EQ(take.isLocked(), c.locked);
    EXPECT_EQ(take.isVoiceMuted(), c.voice);
    EXPECT_EQ(take.isVideoAudioMuted(), c.videoAudio);
    EXPECT_EQ(take.isVideoMusicRemoved(), c.music);
  }
}

TEST(LibraryRecordsTest, TakePageDecodesItemsTotalAndCursor) {
  json page = {{"items", json::array({storedTake(), json(minimalTake())})},
               {"total", 40},
               {"nextCursor", "t"},
               {"extra", true}};
  const TakePage decoded = page.get<TakePage>();
  ASSERT_EQ(decoded.items.size(), 2u);
  EXPECT_EQ(decoded.items[0].id, "take-1");
  EXPECT_EQ(decoded.items[1], minimalTake());
  EXPECT_EQ(decoded.total, 40);
  EXPECT_EQ(decoded.nextCursor, "t");

  page["nextCursor"] = nullptr;
  page["items"] = json::array();
  const TakePage last = page.get<TakePage>();
  EXPECT_TRUE(last.items.empty());
  EXPECT_EQ(last.nextCursor, std::nullopt);
}

TEST(LibraryRecordsTest, TakePageFailsWhole) {
  json untitled = storedTake();
  untitled.erase("title");
  const json good = storedTake();
  const std::vector<std::pair<json, std::string>> cases = {
      {{{"items", {good, untitled, good}}, {"total", 3}},
       R"(Can't read the take: "title" is missing.)"},
      {{{"items", {good, 5}}, {"total", 2}}, "Can't read the take: it is not a JSON object."},
      {{{"items", good}, {"total", 1}}, R"(Can't read the page of takes: "items" is not a list.)"},
      {{{"total", 1}}, R"(Can't read the page of takes: "items" is missing.)"},
      {{{"items", json::array()}, {"total", "1"}},
       R"(Can't read the page of takes: "total" is not a whole number.)"},
      {{{"items", json::array()}}, R"(Can't read the page of takes: "total" is missing.)"},
      {{{"items", json::array()}, {"total", 0}, {"nextCursor", 4}},
       R"(Can't read the page of takes: "nextCursor" is not text.)"},
      {json::array(), "Can't read the page of takes: it is not a JSON object."},
  };
  for (const auto& [page, failure] : cases) {
    SCOPED_TRACE(page.dump());
    EXPECT_EQ(failureOf<TakePage>(page), failure);
  }
}

TEST(LibraryRecordsTest, BookDecodes) {
  const Book full = json::parse(
      R"({"id":"b1","title":"Dune","chapters":3.0,"workingFolder":"/home/a/Dune","x":1})")
                        .get<Book>();
  EXPECT_EQ(full, (Book{"b1", "Dune", 3, "/home/a/Dune"}));
  const Book bare = json::parse(R"({"id":"b1","title":"Dune","chapters":null})").get<Book>();
  EXPECT_EQ(bare, (Book{"b1", "Dune", std::nullopt}));
  EXPECT_NE(bare, full);

  const std::vector<std::pair<const char*, std::string>> failures = {
      {R"({"title":"Dune"})", R"(Can't read the book: "id" is missing.)"},
      {R"({"id":"b1","title":null})", R"(Can't read the book: "title" is missing.)"},
      {R"({"id":"b1","title":"Dune","chapters":2.5})",
       R"(Can't read the book: "chapters" is not a whole number.)"},
      {R"({"id":"b1","title":"Dune","workingFolder":false})",
       R"(Can't read the book: "workingFolder" is not text.)"},
      {R"("b1")", "Can't read the book: it is not a JSON object."},
  };
  for (const auto& [text, failure] : failures) {
    SCOPED_TRACE(text);
    EXPECT_EQ(failureOf<Book>(json::parse(text)), failure);
  }
}

TEST(LibraryRecordsTest, ChapterDecodes) {
  const json stored = json::parse(R"({
    "id": "0F8FAD5B-D9CB-469F-A165-70867728950E", "bookId": "b1", "title": "One",
    "chapter": "Chapter 1", "shots": 12, "status": "done", "isScript": false, "generation": "g"
  })");
  const Chapter chapter = stored.get<Chapter>();
  EXPECT_EQ(chapter, (Chapter{"0F8FAD5B-D9CB-469F-A165-70867728950E", "b1", "One", "Chapter 1",
                              12, "done", false}));
  json bare = stored;
  bare.erase("bookId");
  bare["isScript"] = nullptr;
  const Chapter loose = bare.get<Chapter>();
  EXPECT_EQ(loose.bookId, std::nullopt);
  EXPECT_EQ(loose.isScript, std::nullopt);
  EXPECT_NE(loose, chapter);

  const std::vector<std::pair<const char*, json>> failures = {
      {"chapter", nullptr}, {"shots", true}, {"shots", 1.5}, {"status", 1}, {"isScript", "no"}};
  for (const auto& [key, value] : failures) {
    SCOPED_TRACE(key);
    json broken = stored;
    broken[key] = value;
    EXPECT_NE(failureOf<Chapter>(broken).find(std::string("\"") + key + "\""), std::string::npos)
        << failureOf<Chapter>(broken);
  }
}

TEST(LibraryRecordsTest, TakeFramingComparesAllFields) {
  const NativeTakeFraming framing{"scene-1", 2, "Scene 2 · Dock", NativeFrameMode::firstLast, true,
                                  NativeFrameMode::single};
  EXPECT_EQ(framing.sceneID, "scene-1");
  EXPECT_EQ(framing.sceneNumber, 2);
  EXPECT_EQ(framing.mode, NativeFrameMode::firstLast);
  EXPECT_TRUE(framing.chained);
  EXPECT_EQ(framing.override, NativeFrameMode::single);
  std::vector<NativeTakeFraming> changed(6, framing);
  changed[0].sceneID.reset();
  changed[1].sceneNumber = 3;
  changed[2].sceneLabel.reset();
  changed[3].mode = NativeFrameMode::single;
  changed[4].chained = false;
  changed[5].override.reset();
  for (std::size_t i = 0; i < changed.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(changed[i], framing);
  }
  NativeTakeFraming copy = framing;
  EXPECT_EQ(copy, framing);
  EXPECT_EQ(std::hash<NativeTakeFraming>{}(copy), std::hash<NativeTakeFraming>{}(framing));
}

struct GridCase {
  double width, scrollY;
  std::int64_t total;
  double viewportHeight;
  TakeGridWindow expected;
};

TakeGridWindow grid(std::int64_t columns, std::int64_t lower, std::int64_t upper, double top,
                    double bottom) {
  TakeGridWindow window;
  window.columns = columns;
  window.range = {lower, upper};
  window.topHeight = top;
  window.bottomHeight = bottom;
  return window;
}

TEST(LibraryRecordsTest, GridWindowForScrollPositions) {
  const std::vector<GridCase> cases = {
      {1400, 5000, 500, 900, grid(4, 36, 68, 3924, 47088)},
      {1400, 300, 500, 900, grid(4, 0, 32, 0, 51012)},
      {700, 900, 37, 600, grid(2, 0, 14, 0, 5232)},
      {3000, 1000000, 1000, 1200, grid(8, 936, 1000, 51012, 0)},
      {0, 0, 0, 0, grid(1, 0, 0, 0, 0)},
      {0, 0, -5, 0, grid(1, 0, 0, 0, 0)},
      {-50, -100, 3, -20, grid(1, 0, 3, 0, 0)},  // 6 rows' budget, only 3 rows exist
      // Column edges: 32 inset, 336 per column after the first's 320.
      {351, 0, 100, 0, grid(1, 0, 5, 0, 95 * 436)},
      {352, 0, 100, 0, grid(1, 0, 5, 0, 95 * 436)},
      {687, 0, 100, 0, grid(1, 0, 5, 0, 95 * 436)},
      {688, 0, 100, 0, grid(2, 0, 10, 0, 45 * 436)},
      {100000, 0, 1000, 0, grid(8, 0, 40, 0, 120 * 436)},
      // Scrolled rows 0 and 1 keep the first row at the top; from row 2 two rows stay above.
      {1400, 16 + 436 * 2 - 1, 500, 0, grid(4, 0, 20, 0, 120 * 436)},
      {1400, 16 + 436 * 3, 500, 0, grid(4, 4, 24, 436, 119 * 436)},
      // The card limit: 19 rows at 5 columns (95 cards), 13 at 7 (91 cards).
      {1696, 0, 1000, 100000, grid(5, 0, 95, 0, (200 - 19) * 436)},
      {2368, 0, 1000, 100000, grid(7, 0, 91, 0, (143 - 13) * 436)},
      // A last row that is only partly filled.
      {700, 100000, 37, 600, grid(2, 24, 37, 12 * 436, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << " " << c.scrollY << " " << c.total << " "
                                      << c.viewportHeight);
    const TakeGridWindow window(c.width, c.scrollY, c.total, c.viewportHeight);
    EXPECT_EQ(window.columns, c.expected.columns);
    EXPECT_EQ(window.range.lower, c.expected.range.lower);
    EXPECT_EQ(window.range.upper, c.expected.range.upper);
    EXPECT_EQ(window.topHeight, c.expected.topHeight);
    EXPECT_EQ(window.bottomHeight, c.expected.bottomHeight);
    EXPECT_EQ(window, c.expected);
  }
}

TEST(LibraryRecordsTest, GridWindowAlwaysCoversTheWholeGridHeight) {
  for (double width : {0.0, 351.0, 700.0, 1400.0, 2100.0, 3000.0}) {
    for (std::int64_t total : {0, 1, 7, 37, 96, 97, 500, 10000}) {
      for (double scrollY : {0.0, 451.0, 900.0, 5000.0, 60000.0, 1e7}) {
        for (double height : {0.0, 435.0, 900.0, 5000.0}) {
          SCOPED_TRACE(::testing::Message()
                       << width << " " << scrollY << " " << total << " " << height);
          const TakeGridWindow window(width, scrollY, total, height);
          const std::int64_t rows = (total + window.columns - 1) / window.columns;
          const double builtRows =
              window.range.empty()
                  ? 0
                  : std::ceil(static_cast<double>(window.range.upper) / window.columns) -
                        static_cast<double>(window.range.lower / window.columns);
          EXPECT_EQ(window.topHeight + builtRows * 436 + window.bottomHeight, rows * 436.0);
          EXPECT_LE(window.range.count(), TakeGridWindow::maxCards);
          EXPECT_GE(window.range.lower, 0);
          EXPECT_LE(window.range.upper, total);
          EXPECT_EQ(window.range.lower % window.columns, 0);
        }
      }
    }
  }
}

TEST(LibraryRecordsTest, GridWindowTreatsNonFiniteGeometryAsZero) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const TakeGridWindow atZero(0, 0, 50, 0);
  EXPECT_EQ(TakeGridWindow(nan, nan, 50, nan), atZero);
  EXPECT_EQ(TakeGridWindow(inf, -inf, 50, inf), atZero);
}

}  // namespace
}  // namespace vb
