/*
 * Checks the take index, the rows in native_take_rows that a save writes and that takeWindow and
 * indexedTake read back. A take's JSON is cut into numbered parts, each held as base64, and a read
 * joins them again or fails if they don't fit together. A save also works out values that depend
 * on the rest of the project, such as stale flags, scene labels and the opening keyframe. The
 * engine tests save first, then inspect or damage rows, then read; the last three call the row,
 * base64 and JSON helpers directly.
 */
#include "VellumbrightCore/Library/TakeIndex.hpp"

#include <gtest/gtest.h>

#include "TestSupport/ChapterLibrary.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/TakeWindows.hpp"
#include "TestSupport/FailureMessage.hpp"

namespace vb {
namespace {

using nlohmann::json;
using test::chapterA;
using test::chapterDocument;
using test::takeObject;

class TakeIndexTest : public ::testing::Test {
 protected:
  // Sorts by part, so that callers can use a position in the result as the part number whatever
  // order the store returns.
  std::vector<json> rowsOf(const std::string& takeID) {
    auto rows = library.rows("native_take_rows", {{"takeID", takeID}});
    std::sort(rows.begin(), rows.end(), [](const json& a, const json& b) { return a["part"] < b["part"]; });
    return rows;
  }
  // Changes only the given fields of one row, so a test can damage a single value and later put it
  // back.
  void setRow(const std::string& id, const json& fields) {
    engine.command({{"update", "native_take_rows"}, {"updates", json::array({{{"q", {{"_id", id}}}, {"u", {{"$set", fields}}}}})}});
  }

  test::ChapterLibrary library;
  NativeEngine& engine = *library.engine;
};

TEST_F(TakeIndexTest, LargeTakeSpansThreeRowsAndReadsBackEqual) {
  json project = chapterDocument(chapterA, 3);
  json big = takeObject(1);
  big["text"] = "";
  // Measures the take's JSON with an empty text, after a round trip through Take because that is
  // the form whose size is checked below. Each 'w' then adds exactly one byte, as it needs no
  // escaping: with a frame of 300 bytes, 399,701 letters would give 400,001.
  const std::size_t frame = json(big.get<Take>()).dump().size();
  big["text"] = std::string(400'001 - frame, 'w');
  const Take expected = big.get<Take>();
  ASSERT_EQ(json(expected).dump().size(), 400'001u);
  project["shots"][1] = big;
  save(engine, project, 0);

  const std::string generation = library.head(chapterA)["generation"];
  auto rows = rowsOf("take-1");
  ASSERT_EQ(rows.size(), 3u);
  for (std::size_t part = 0; part < rows.size(); ++part) {
    SCOPED_TRACE(part);
    // A row's ID is made of the chapter, the generation, the take's position and the part. Take-1
    // stands at position 1, so its IDs end in ":1:0", ":1:1" and ":1:2".
    EXPECT_EQ(rows[part]["_id"], std::string(chapterA) + ":" + generation + ":1:" + std::to_string(part));
    EXPECT_EQ(rows[part]["parts"], 3);
    EXPECT_EQ(rows[part]["ordinal"], 1);
    EXPECT_EQ(rows[part]["project"], chapterA);
    EXPECT_EQ(rows[part]["generation"], generation);
    EXPECT_EQ(rows[part]["payload"].get<std::string>().find_first_of("\r\n"), std::string::npos);
  }
  EXPECT_EQ(rows[2]["payload"], "fQ==");  // the closing brace, the one byte past 400,000
  EXPECT_EQ(indexedTake(engine, chapterA, "take-1"), std::optional<Take>(expected));
  NativeTakeWindow window = takeWindow(engine, chapterA, 0, 3);
  ASSERT_EQ(window.items.size(), 3u);
  EXPECT_EQ(window.items[1], expected);
  EXPECT_EQ(rowsOf("take-0").size(), 1u);
}

// Damages one part of a three-part take in several ways, each of which must fail the read instead
// of returning a shortened take. Rows that are present but unusable give the short message; absent
// rows give the one that advises restoring a backup.
TEST_F(TakeIndexTest, DamagedRowsFailTheWindow) {
  json project = chapterDocument(chapterA, 3);
  project["shots"][1]["text"] = std::string(450'000, 'w');
  save(engine, project, 0);
  auto rows = rowsOf("take-1");
  ASSERT_EQ(rows.size(), 3u);

  setRow(rows[2]["_id"], {{"payload", "not base64!"}});
  EXPECT_EQ(test::failureMessage([&] { takeWindow(engine, chapterA, 0, 3); }), "Take index is incomplete.");
  // The payload is good again, but the parts are now numbered 0, 1 and 3. Three rows are still
  // there, so counting them would not reveal the gap.
  setRow(rows[2]["_id"], {{"payload", rows[2]["payload"]}, {"part", 3}});
  EXPECT_EQ(test::failureMessage([&] { takeWindow(engine, chapterA, 1, 1); }), "Take index is incomplete.");
  // With the number put back the window reads again, which shows that the failures came from those
  // two changes alone.
  setRow(rows[2]["_id"], {{"part", 2}});
  EXPECT_NO_THROW(takeWindow(engine, chapterA, 0, 3));

  // Removes the middle part, leaving two rows that each say the take has three.
  engine.command({{"delete", "native_take_rows"}, {"deletes", json::array({{{"q", {{"_id", rows[1]["_id"]}}}}})}});
  EXPECT_EQ(test::failureMessage([&] { takeWindow(engine, chapterA, 0, 3); }),
            "Take index is incomplete. Restore the chapter from a backup.");
  EXPECT_EQ(test::failureMessage([&] { indexedTake(engine, chapterA, "take-1"); }),
            "Take index is incomplete. Restore the chapter from a backup.");
  // A window that leaves the damaged take out still reads.
  EXPECT_EQ(takeWindow(engine, chapterA, 2, 1).items.size(), 1u);
  // No rows at all for a position.
  engine.command({{"delete", "native_take_rows"}, {"deletes", json::array({{{"q", {{"takeID", "take-2"}}}}})}});
  EXPECT_EQ(test::failureMessage([&] { takeWindow(engine, chapterA, 2, 1); }),
            "Take index is incomplete. Restore the chapter from a backup.");
}

TEST_F(TakeIndexTest, FlagsAreRecomputedWhenRowsAreWritten) {
  json project = chapterDocument(chapterA, 4);
  project["shots"][0]["voiceChange"] = {{"from", "old"}};
  project["shots"][1]["voiceChange"] = {{"from", "old"}};
  project["shots"][2]["voiceChange"] = {{"from", "old"}};
  // Only a completed render without stale audio settles a voice change. Take-0's render is
  // completed but has stale audio and take-2's is still running, so both keep the flag; take-1's
  // render clears it.
  project["renderJobs"] = json::array({
      {{"id", "r0"}, {"shotId", "take-0"}, {"status", "completed"}, {"file", "r0.mp4"}, {"staleAudio", true}},
      {{"id", "r1"}, {"shotId", "take-1"}, {"status", "completed"}, {"file", "r1.mp4"}},
      {{"id", "r2"}, {"shotId", "take-2"}, {"status", "running"}, {"file", "r2.mp4"}},
  });
  // A subject swap after which take 3 kept its opening keyframe: that keyframe is stale.
  project["keyframes"] = json::array({{{"id", "k3"}, {"shotId", "take-3"}, {"file", "k3.png"}}});
  project["shots"][3]["subjectChange"] = {{"keyframeId", "k3"}, {"endKeyframeId", nullptr}};
  save(engine, project, 0);

  NativeTakeWindow window = takeWindow(engine, chapterA, 0, 4);
  ASSERT_EQ(window.items.size(), 4u);
  EXPECT_EQ(window.items[0].newVoice, std::optional<bool>(true));
  // A flag that doesn't apply is absent, not false. Take-1 has the voice change but also a fresh
  // render, while take-3 never had a change.
  EXPECT_EQ(window.items[1].newVoice, std::nullopt);
  EXPECT_EQ(window.items[2].newVoice, std::optional<bool>(true));
  EXPECT_EQ(window.items[3].newVoice, std::nullopt);
  EXPECT_EQ(window.items[3].keyframeStale, std::optional<bool>(true));
  EXPECT_EQ(window.items[0].keyframeStale, std::nullopt);
}

// Take-2 follows take-1 in a chained scene, and take-1 has a closing keyframe, so take-2 opens on
// that picture. Take-1 is not chained itself: the take before it is in another scene and is given
// no closing keyframe.
TEST_F(TakeIndexTest, ChainedTakeOpensOnThePreviousClosingKeyframe) {
  json project = chapterDocument(chapterA, 3);
  project["frameMode"] = "firstLast";
  project["chainFrames"] = true;
  project["scenes"] = json::array({{{"id", "scene-1"}, {"number", 1}, {"title", "Dock"}},
                                   {{"id", "scene-2"}, {"number", 2}, {"title", "Harbour"}, {"chain", true}}});
  project["shots"][0]["sceneId"] = "scene-1";
  project["shots"][1]["sceneId"] = "scene-2";
  project["shots"][1]["endKeyframeId"] = "e1";
  project["shots"][2]["frameMode"] = "firstLast";
  project["keyframes"] = json::array({{{"id", "k1"}, {"shotId", "take-1"}, {"file", "k1.png"}},
                                      {{"id", "e1"}, {"shotId", "take-1"}, {"file", "e1.png"}, {"position", "end"}},
                                      {{"id", "k2"}, {"shotId", "take-2"}, {"file", "k2.png"}}});
  for (const char* name : {"k1.png", "e1.png", "k2.png"}) library.media(chapterA, name);
  save(engine, project, 0);

  auto row = rowsOf("take-2").at(0);
  // Take-2 has an opening keyframe of its own, k2.png, but the chained picture takes precedence.
  EXPECT_EQ(row["keyframe"], "e1.png");
  EXPECT_EQ(row["sceneId"], "scene-2");
  EXPECT_EQ(row["sceneNumber"], 2);
  // The two escaped bytes are the UTF-8 form of a middle dot. The space after them also ends the
  // second escape, which would otherwise go on to take in any hex digit that followed.
  EXPECT_EQ(row["sceneLabel"], "Scene 2 \xC2\xB7 Harbour");
  EXPECT_EQ(row["frameMode"], "firstLast");
  EXPECT_EQ(row["chained"], true);
  EXPECT_EQ(row["frameOverride"], "firstLast");
  auto first = rowsOf("take-1").at(0);
  EXPECT_EQ(first["keyframe"], "k1.png");
  EXPECT_EQ(first["endKeyframe"], "e1.png");
  EXPECT_EQ(first["chained"], false);
  // The override is stored only where a take sets its own frame mode, as take-2 does above.
  EXPECT_FALSE(first.contains("frameOverride"));

  NativeTakeWindow window = takeWindow(engine, chapterA, 0, 3);
  // The row holds a bare file name, and the window turns it into a full path in the chapter's
  // media folder.
  EXPECT_EQ(window.keyframes.at("take-2"), library.dir.path() / chapterA / "media" / "e1.png");
  EXPECT_EQ(window.endKeyframes.at("take-1"), library.dir.path() / chapterA / "media" / "e1.png");
  // The outer parentheses are needed, because the macro would otherwise split the braced list at
  // its commas.
  EXPECT_EQ(window.framing.at("take-2"),
            (NativeTakeFraming{"scene-2", 2, "Scene 2 \xC2\xB7 Harbour", NativeFrameMode::firstLast, true, NativeFrameMode::firstLast}));
  EXPECT_EQ(window.framing.at("take-0").sceneLabel, std::optional<std::string>("Scene 1 \xC2\xB7 Dock"));
}

TEST_F(TakeIndexTest, ChapterWithoutTakesHasNoRows) {
  // "shots" is text here, not a list. The save accepts it and the chapter counts as having no
  // takes.
  save(engine, {{"_id", chapterA}, {"shots", "none"}}, 0);
  EXPECT_TRUE(library.rows("native_take_rows").empty());
  NativeTakeWindow window = takeWindow(engine, chapterA, 0, 10);
  EXPECT_EQ(window.total, 0);
  EXPECT_TRUE(window.items.empty());
}

TEST(TakeIndexFraming, RowFieldsHaveDefaults) {
  struct Case {
    const char* name;
    json row;
    NativeTakeFraming framing;
  };
  // A field that is missing or has the wrong type gets its default and throws nothing. Mode names
  // must match exactly, so "FirstLast" counts as unknown just as "both" does.
  std::vector<Case> cases = {
      {"nothing", json::object(), {}},
      {"all fields",
       {{"sceneId", "s"}, {"sceneNumber", 4}, {"sceneLabel", "Scene 4"}, {"frameMode", "firstLast"}, {"chained", true},
        {"frameOverride", "single"}},
       {"s", 4, "Scene 4", NativeFrameMode::firstLast, true, NativeFrameMode::single}},
      {"mistyped fields",
       {{"sceneId", 1}, {"sceneNumber", "4"}, {"sceneLabel", false}, {"frameMode", "FirstLast"}, {"chained", 1},
        {"frameOverride", "both"}},
       {}},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    EXPECT_EQ(framing(item.row), item.framing);
  }
}

TEST(TakeIndexBase64, EncodesAndDecodesStrictly) {
  // The last pair gives its length because the bytes end in a zero, where a plain C string would
  // stop. FF FE 00 splits into the six-bit values 63, 63, 56 and 0, which are written "//4A".
  std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {std::string("\xFF\xFE\x00", 3), "//4A"}};
  for (const auto& [bytes, text] : vectors) {
    SCOPED_TRACE(text);
    EXPECT_EQ(base64Encode(bytes), text);
    std::string decoded;
    EXPECT_TRUE(base64Decode(text, decoded));
    EXPECT_EQ(decoded, bytes);
  }
  // Decoding refuses what a lenient decoder might let through: a length that is not a multiple of
  // four, line breaks and spaces, padding that is misplaced or followed by more data, and the '-'
  // of the URL alphabet.
  for (const std::string text : {"Zm9", "Zm9v\n", "Zm=v", "Zg=", "Z===", "Zm9v====", "Zg==Zm9v", "Zm9-", " Zm9v"}) {
    SCOPED_TRACE(text);
    std::string decoded;
    EXPECT_FALSE(base64Decode(text, decoded));
  }
}


TEST(TakeIndexPayload, ReadsAsTheGeneralParserDoes) {
  // These cover escapes beside raw UTF-8, the largest signed and unsigned 64-bit integers, a
  // repeated key, and a top level that is not an object.
  std::vector<std::string> texts = {
      R"({"a":1,"b":-2.5e3,"c":"x\"y\\z\/\b\f\n\r\t","d":[true,false,null,[],{}],"e":{"f":0.1}})",
      " { \"spaced\" : [ 1 , 2 ] } ",
      R"({"u":"\u00e9\u4e2d\ud83d\udc4d","raw":")" "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x91\x8D" R"("})",
      R"({"big":9223372036854775807,"bigger":18446744073709551615,"neg":-0,"zero":0.0})",
      R"({"dup":1,"dup":2})",
      R"([1,2,3])",
      R"("text")",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    json expected = json::parse(text);
    json read = parsePayload(text);
    EXPECT_EQ(read, expected);
    // Equality alone is too weak, since the library treats 0 and 0.0 as equal. Comparing the
    // printed text also catches a number read as the wrong kind.
    EXPECT_EQ(read.dump(), expected.dump());
  }
  std::vector<std::string> bad = {
      "{\"a\":\"\xC3\"}",          // a cut UTF-8 sequence
      "{\"a\":\"\xED\xA0\x80\"}",  // an encoded surrogate
      R"({"a":01})",
      R"({"a":"\ud83d"})",  // a lone surrogate escape
      R"({"a":1,})",
      "{\"a\":\"tab\there\"}",
      "{} x",
      "",
      "[1.]",
  };
  for (const std::string& text : bad) {
    SCOPED_TRACE(text);
    EXPECT_THROW(parsePayload(text), json::parse_error);
  }
  // The text is well formed but the number is beyond the range of a double, so the error is a
  // different one from those above.
  EXPECT_THROW(parsePayload("[1e400]"), json::out_of_range);
}

}  // namespace
}  // namespace vb
