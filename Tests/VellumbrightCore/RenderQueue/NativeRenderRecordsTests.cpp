/*
 * Pins down how render options, render requests and render images behave as values: what they
 * default to, how the first two turn into JSON and back, and when two of them count as equal.
 * Assigning a record to a json variable runs its encoder through nlohmann's implicit conversion,
 * and get runs its decoder. The decoding tests push tables of altered documents through one helper
 * that turns a thrown NativeFailure into its message, so success and failure are compared as plain
 * strings. Each test builds its own records, and no state passes between tests.
 */
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "VellumbrightCore/Library/NativeFailure.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderRecords.hpp"

using namespace vb;
using nlohmann::json;

namespace {

// Reports how a decoding ended and drops the decoded value. A NativeFailure becomes its message
// and a normal return becomes "decoded", the word the case tables use for success. Other exception
// types aren't caught, so they fail the calling test. Record can't be deduced from the argument
// and has to be named in the call.
template <class Record>
std::string decodingFailure(const json& encoded) {
  try {
    encoded.get<Record>();
  } catch (const NativeFailure& failure) {
    return failure.message;
  }
  return "decoded";
}

}  // namespace

TEST(NativeRenderRecords, Defaults) {
  const NativeRenderOptions options;
  EXPECT_EQ(options.megapixels, 0.98);
  EXPECT_EQ(options.aspect, "");
  EXPECT_EQ(options.refImageSize, "max");
  EXPECT_FALSE(options.seed);
  EXPECT_TRUE(options.lightning);
  EXPECT_FALSE(options.freeVram);
  EXPECT_TRUE(options.includeObjects);
  // These are optionals, so the condition tests whether a value is present, not what it is. An
  // optional holding false would fail here too.
  EXPECT_FALSE(options.includeStyleReferences || options.includeSoundEffects || options.removeRenderedMusic ||
               options.suppressLinkedSceneSubjects || options.useStageVideo || options.cloudModel ||
               options.cloudResolution);
  EXPECT_EQ(NativeRenderOptions::aspects(),
            (std::vector<std::string>{"16:9", "9:16", "1:1", "2:3", "3:2", "3:4", "4:3", "21:9"}));

  const NativeRenderItem item("t1");
  EXPECT_EQ(item.takeID, "t1");
  EXPECT_TRUE(item.includeKeyframe);
  EXPECT_FALSE(item.prompt || item.useAudio || item.keyframeID || item.includeEndKeyframe || item.endKeyframeID ||
               item.subjectReferenceIDs || item.styleReferenceIDs || item.soundEffectsPrompt || item.stageVideo ||
               item.stageLegend);
}

TEST(NativeRenderRecords, DefaultsEncodeToTheirRequiredKeysOnly) {
  // Compared as text too: 1 and 1.0 are equal JSON values, and true must stay a Boolean.
  const json options = NativeRenderOptions();
  // Parsing the literal and dumping it again drops its line break and sorts its keys, as
  // nlohmann's default object type does. Both sides then have the same layout, and the literal can
  // keep its readable order.
  EXPECT_EQ(options.dump(), json::parse(R"({"megapixels":0.98,"aspect":"","refImageSize":"max","lightning":true,
                                            "freeVram":false,"includeObjects":true})")
                                .dump());
  const json item = NativeRenderItem("t1");
  // This literal isn't normalised by a parse, so its keys must stand in sorted order and without
  // spaces.
  EXPECT_EQ(item.dump(), R"({"includeKeyframe":true,"takeID":"t1"})");
}

TEST(NativeRenderRecords, EveryFieldRoundTrips) {
  NativeRenderOptions options;
  options.megapixels = 0.5;
  options.aspect = "9:16";
  options.refImageSize = "match";
  // The largest value a 32-bit unsigned seed can hold, so a detour through a signed 32-bit type
  // would show up.
  options.seed = 4294967295u;
  options.lightning = false;
  options.freeVram = true;
  options.includeObjects = false;
  options.includeStyleReferences = true;
  // An explicit false differs from an absent value. It has to be written out, or the key count
  // below would be 13.
  options.includeSoundEffects = false;
  options.removeRenderedMusic = true;
  options.suppressLinkedSceneSubjects = false;
  options.useStageVideo = true;
  options.cloudModel = "fal/seedance-2.0";
  options.cloudResolution = "720p";
  const json encodedOptions = options;
  // Six required keys plus eight optional ones. A new field that is encoded has to be set above
  // and counted here.
  EXPECT_EQ(encodedOptions.size(), 14u);
  EXPECT_EQ(encodedOptions["seed"].dump(), "4294967295");
  EXPECT_EQ(encodedOptions.get<NativeRenderOptions>(), options);
  // Going through text as well catches values that survive in a json object but change when
  // printed and parsed.
  EXPECT_EQ(json::parse(encodedOptions.dump()).get<NativeRenderOptions>(), options);

  NativeRenderItem item("t9");
  item.prompt = "Go.";
  item.useAudio = false;
  item.includeKeyframe = false;
  item.keyframeID = "k1";
  item.includeEndKeyframe = true;
  item.endKeyframeID = "k2";
  item.subjectReferenceIDs = std::vector<std::string>{"c2", "c1"};
  // Present but empty, which must not be encoded like an absent list. The check for an empty array
  // below depends on it.
  item.styleReferenceIDs = std::vector<std::string>{};
  item.soundEffectsPrompt = "0s: door";
  item.stageVideo = "stage.mp4";
  item.stageLegend = std::map<std::string, std::string>{{"Anna", "#FF0000"}};
  const json encodedItem = item;
  EXPECT_EQ(encodedItem.size(), 12u);
  // The list order is kept: c2 stays ahead of c1 and isn't sorted.
  EXPECT_EQ(encodedItem["subjectReferenceIDs"], json({"c2", "c1"}));
  EXPECT_EQ(encodedItem["styleReferenceIDs"], json::array());
  EXPECT_EQ(encodedItem["stageLegend"], json({{"Anna", "#FF0000"}}));
  EXPECT_EQ(json::parse(encodedItem.dump()).get<NativeRenderItem>(), item);
}

TEST(NativeRenderRecords, OptionsDecoding) {
  const json complete = NativeRenderOptions();
  // Changes a copy, so the cases can't affect each other through the complete document.
  auto with = [&](const char* key, json value) {
    json changed = complete;
    changed[key] = std::move(value);
    return changed;
  };
  // Takes the document by value so that it can wrap a call of the other helper, which is how one
  // case both mistypes the seed and removes freeVram.
  auto without = [&](std::initializer_list<const char*> keys, json changed) {
    for (const char* key : keys) changed.erase(key);
    return changed;
  };
  const std::string prefix = "Can't read the render options: ";
  struct Case {
    const char* name;
    json encoded;
    std::string outcome;  // "decoded" or the failure
  };
  // Expected messages name a single key, so the order of the checks matters when two things are
  // wrong. With includeObjects and refImageSize both gone, refImageSize is named, although
  // includeObjects comes first alphabetically. A missing required key is also reported ahead of a
  // mistyped optional one.
  const std::vector<Case> cases = {
      {"complete", complete, "decoded"},
      {"lightning has a default but must be there", without({"lightning"}, complete), prefix + "\"lightning\" is missing."},
      {"megapixels missing", without({"megapixels"}, complete), prefix + "\"megapixels\" is missing."},
      {"megapixels as text", with("megapixels", "0.5"), prefix + "\"megapixels\" is not a number."},
      {"megapixels as a whole number", with("megapixels", 1), "decoded"},
      {"required null", with("aspect", nullptr), prefix + "\"aspect\" is missing."},
      {"Boolean as a number", with("freeVram", 0), prefix + "\"freeVram\" is not true or false."},
      {"the first of two missing keys, in key order", without({"includeObjects", "refImageSize"}, complete),
       prefix + "\"refImageSize\" is missing."},
      {"a required key before a mistyped optional one", without({"freeVram"}, with("seed", "7")),
       prefix + "\"freeVram\" is missing."},
      {"seed at the top", with("seed", 4294967295u), "decoded"},
      {"seed zero", with("seed", 0), "decoded"},
      {"seed written as a real", with("seed", 7.0), "decoded"},
      {"seed negative", with("seed", -1), prefix + "\"seed\" is not a whole number from 0 to 4294967295."},
      {"seed too large", with("seed", 4294967296u), prefix + "\"seed\" is not a whole number from 0 to 4294967295."},
      {"seed not whole", with("seed", 1.5), prefix + "\"seed\" is not a whole number from 0 to 4294967295."},
      {"optional null is absent", with("cloudModel", nullptr), "decoded"},
      {"optional mistyped", with("useStageVideo", "yes"), prefix + "\"useStageVideo\" is not true or false."},
      {"cloud model mistyped", with("cloudResolution", 720), prefix + "\"cloudResolution\" is not text."},
      {"unknown keys ignored", with("future", {1, 2}), "decoded"},
      {"not an object", json::array(), prefix + "it is not a JSON object."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodingFailure<NativeRenderOptions>(c.encoded), c.outcome);
  }

  // The table only shows that these documents decode. These lines check the value that comes out:
  // the top of the range is unclipped, 7.0 becomes 7 and null leaves the optional empty.
  EXPECT_EQ(with("seed", 4294967295u).get<NativeRenderOptions>().seed, 4294967295u);
  EXPECT_EQ(with("seed", 7.0).get<NativeRenderOptions>().seed, 7u);
  EXPECT_FALSE(with("cloudModel", nullptr).get<NativeRenderOptions>().cloudModel);
  // Every field comes from the data, none from the defaults.
  NativeRenderOptions decoded;
  decoded.cloudModel = "stale";
  // Called directly because get would start from a fresh record and couldn't show leftovers. The
  // document has no cloudModel key, so the decoder itself must clear the stale value.
  from_json(with("lightning", false), decoded);
  EXPECT_FALSE(decoded.lightning);
  EXPECT_FALSE(decoded.cloudModel);
}

TEST(NativeRenderRecords, RequestDecoding) {
  // Both keys are required, although includeKeyframe defaults to true in a record built in code.
  const json complete = {{"takeID", "t1"}, {"includeKeyframe", true}};
  auto with = [&](const char* key, json value) {
    json changed = complete;
    changed[key] = std::move(value);
    return changed;
  };
  const std::string prefix = "Can't read the render request: ";
  struct Case {
    const char* name;
    json encoded;
    std::string outcome;
  };
  // Lists and maps are checked down to their elements: one number among the ids, or as a legend
  // value, rejects the whole field. With both required keys gone, takeID is the one named.
  const std::vector<Case> cases = {
      {"the two required keys", complete, "decoded"},
      {"without includeKeyframe", {{"takeID", "t1"}}, prefix + "\"includeKeyframe\" is missing."},
      {"without both", json::object(), prefix + "\"takeID\" is missing."},
      {"take id as a number", with("takeID", 1), prefix + "\"takeID\" is not text."},
      {"ids with a number", with("subjectReferenceIDs", {"c1", 2}), prefix + "\"subjectReferenceIDs\" is not a list of texts."},
      {"ids as text", with("styleReferenceIDs", "s1"), prefix + "\"styleReferenceIDs\" is not a list of texts."},
      {"legend with a number", with("stageLegend", {{"Anna", 1}}), prefix + "\"stageLegend\" is not a map of texts."},
      {"legend as a list", with("stageLegend", {"Anna"}), prefix + "\"stageLegend\" is not a map of texts."},
      {"nulls are absent", {{"takeID", "t1"}, {"includeKeyframe", true}, {"prompt", nullptr}, {"useAudio", nullptr}}, "decoded"},
      {"audio as text", with("useAudio", "true"), prefix + "\"useAudio\" is not true or false."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodingFailure<NativeRenderItem>(c.encoded), c.outcome);
  }
  EXPECT_EQ(complete.get<NativeRenderItem>(), NativeRenderItem("t1"));
}

TEST(NativeRenderRecords, EqualityAndHashing) {
  NativeRenderOptions absent, off;
  // Absent and false are different settings, so they must compare unequal.
  off.includeSoundEffects = false;
  EXPECT_NE(absent, off);
  // Unequal values may share a hash in general. This pins that the hash tells an absent optional
  // from one holding false.
  EXPECT_NE(std::hash<NativeRenderOptions>{}(absent), std::hash<NativeRenderOptions>{}(off));

  NativeRenderOptions positive, negative;
  positive.megapixels = 0.0;
  // Zero and negative zero compare equal but differ in their bits. A hash over the raw bytes would
  // break the rule that equal records have equal hashes.
  negative.megapixels = -0.0;
  EXPECT_EQ(positive, negative);
  EXPECT_EQ(std::hash<NativeRenderOptions>{}(positive), std::hash<NativeRenderOptions>{}(negative));

  NativeRenderItem a("t1"), b("t1");
  // The two legends are filled in opposite orders. std::map sorts its keys, so neither equality
  // nor the hash may depend on the order of insertion.
  a.stageLegend = std::map<std::string, std::string>{};
  (*a.stageLegend)["Anna"] = "red";
  (*a.stageLegend)["Bo"] = "blue";
  b.stageLegend = std::map<std::string, std::string>{};
  (*b.stageLegend)["Bo"] = "blue";
  (*b.stageLegend)["Anna"] = "red";
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<NativeRenderItem>{}(a), std::hash<NativeRenderItem>{}(b));

  // An absent list and an empty one are different requests; so are lists in another order.
  NativeRenderItem none("t1"), empty("t1"), ab("t1"), ba("t1");
  empty.subjectReferenceIDs = std::vector<std::string>{};
  ab.subjectReferenceIDs = std::vector<std::string>{"a", "b"};
  ba.subjectReferenceIDs = std::vector<std::string>{"b", "a"};
  // Five items go in and four stay: the last equals the first, while the absent, empty, a-b and
  // b-a lists are all distinct.
  std::unordered_set<NativeRenderItem> set{none, empty, ab, ba, NativeRenderItem("t1")};
  EXPECT_EQ(set.size(), 4u);

  const NativeRenderImage image("c1", "character", "Anna", std::filesystem::path("/media/c1.png"));
  EXPECT_EQ(image, NativeRenderImage("c1", "character", "Anna", std::filesystem::path("/media/c1.png")));
  // An image without a path differs from one with a path, even when the other three values match.
  EXPECT_NE(image, NativeRenderImage("c1", "character", "Anna"));
  EXPECT_EQ(std::hash<NativeRenderImage>{}(image),
            std::hash<NativeRenderImage>{}(NativeRenderImage("c1", "character", "Anna", std::filesystem::path("/media/c1.png"))));
}
