#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "VellumbrightCore/Keyframes/NativeKeyframeRecords.hpp"

using namespace vb;
using nlohmann::json;

// A missing key must not be taken for an empty list, because an empty selection means that nobody
// and nothing is chosen.
TEST(NativeKeyframeRecords, SubjectsNeedBothKeys) {
  struct Case {
    const char* name;
    json value;
    bool decodes;
  };
  // Both keys have to be present and hold lists of text. Empty lists are fine and equal a default
  // record.
  const std::vector<Case> cases = {
      {"only characters", {{"characters", json::array()}}, false},
      {"only objects", {{"objects", json::array({"Lamp"})}}, false},
      {"both empty", {{"characters", json::array()}, {"objects", json::array()}}, true},
      {"a list of something else", {{"characters", json::array({1})}, {"objects", json::array()}}, false},
      {"not a list", {{"characters", "Anna"}, {"objects", json::array()}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.decodes) {
      EXPECT_EQ(c.value.get<NativeKeyframeSubjects>(), NativeKeyframeSubjects{});
    } else {
      EXPECT_THROW(c.value.get<NativeKeyframeSubjects>(), json::exception);
    }
  }
  const NativeKeyframeSubjects chosen{{"Anna", "Ben"}, {"Lamp"}};
  EXPECT_EQ(json(chosen), json::parse(R"({"characters":["Anna","Ben"],"objects":["Lamp"]})"));
  EXPECT_EQ(json(chosen).get<NativeKeyframeSubjects>(), chosen);
  // Order counts in the hash: swapping Anna and Ben gives another value.
  EXPECT_NE(std::hash<NativeKeyframeSubjects>()(chosen), std::hash<NativeKeyframeSubjects>()({{"Ben", "Anna"}, {"Lamp"}}));
}

TEST(NativeKeyframeRecords, VersionFromStoredEntry) {
  // Knows a single name and returns nothing for others, so a test can tell a resolved file from a
  // refused one.
  const auto resolve = [](const std::string& name) -> std::optional<std::filesystem::path> {
    if (name == "keyframe-a.png") return std::filesystem::path("/media") / name;
    return std::nullopt;
  };
  // Neither a model nor a prompt is stored, which is what marks a version as uploaded.
  const auto uploaded = NativeKeyframeVersion::from({{"id", "v1"}, {"file", "keyframe-a.png"}}, resolve);
  EXPECT_EQ(uploaded.id, "v1");
  EXPECT_EQ(uploaded.file, std::filesystem::path("/media/keyframe-a.png"));
  EXPECT_TRUE(uploaded.uploaded());
  EXPECT_FALSE(uploaded.pg13);
  EXPECT_EQ(uploaded.createdAt, "");

  // The prompt alone is enough to make it a drawn version, and the check on the model below shows
  // the same for a model alone.
  const auto prompted = NativeKeyframeVersion::from({{"id", "v2"}, {"prompt", "p"}, {"file", "../x.png"}}, resolve);
  EXPECT_FALSE(prompted.uploaded()) << "a prompt alone marks a drawn version";
  EXPECT_FALSE(prompted.file) << "a name that does not resolve gives no file";
  EXPECT_FALSE(NativeKeyframeVersion::from({{"model", "m"}}).uploaded());

  const auto full = NativeKeyframeVersion::from({{"id", "v3"},
                                                 {"createdAt", "2026-01-02T03:04:05Z"},
                                                 {"model", "gpt-image-2.5-flare"},
                                                 {"quality", "high"},
                                                 {"pg13", true},
                                                 {"notes", "n"},
                                                 {"supportingImageName", "s.png"},
                                                 {"originalName", "o.png"},
                                                 {"directionLed", true}});
  EXPECT_EQ(full.createdAt, "2026-01-02T03:04:05Z");
  EXPECT_EQ(full.quality, "high");
  EXPECT_TRUE(full.pg13);
  EXPECT_TRUE(full.directionLed);
  EXPECT_EQ(full.supportingImageName, "s.png");
  EXPECT_EQ(full.originalName, "o.png");

  // Values of the wrong type are treated as missing and do not throw: the number 4 gives an empty
  // id, and the text "yes" does not count as true.
  const auto odd = NativeKeyframeVersion::from({{"id", 4}, {"pg13", "yes"}, {"createdAt", 5}, {"model", nullptr}});
  EXPECT_EQ(odd.id, "");
  EXPECT_FALSE(odd.pg13);
  EXPECT_FALSE(odd.model);
  // Even an entry that is not an object yields an empty record.
  EXPECT_EQ(NativeKeyframeVersion::from(json::array()).id, "");
}

TEST(NativeKeyframeRecords, SlotsRequestDefaultsAndSmallRecords) {
  EXPECT_EQ(NativeKeyframeSlot::from("end"), NativeKeyframeSlot(NativeKeyframeSlot::end));
  EXPECT_EQ(NativeKeyframeSlot::from("start")->id(), "start");
  // Slot names are matched exactly, so a capital letter gives no slot.
  EXPECT_FALSE(NativeKeyframeSlot::from("End"));
  ASSERT_EQ(NativeKeyframeSlot::allCases().size(), 2u);
  EXPECT_EQ(NativeKeyframeSlot::allCases()[1].rawValue(), "end");

  // Stops after the required arguments, so the checks below show the defaults: start slot,
  // automatic selection on, and direction-led off.
  const NativeKeyframeRequest request("t", "gpt-image-2.5-flare", "high", "", "low", true, "gpt-6.1-sol", "notes",
                                      std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(request.slot, NativeKeyframeSlot::start);
  EXPECT_TRUE(request.autoSelect);
  EXPECT_FALSE(request.writeStagePrompt);
  EXPECT_TRUE(request.excludedStyleIDs.empty());
  EXPECT_FALSE(request.openingKeyframeID);
  EXPECT_FALSE(request.directionLed);

  EXPECT_EQ((NativeLinkedSubject{"object", "Lamp", "", std::nullopt, {}}.id()), "object:Lamp");
  EXPECT_EQ((NativeKeyframes::Canvas{1536, 1024}.size()), "1536x1024");
  EXPECT_EQ(NativeSupportingImage::keyframe("k"), NativeSupportingImage::keyframe("k"));
  // The same text in another kind of image is a different value, so a keyframe id cannot be
  // mistaken for a file name.
  EXPECT_NE(NativeSupportingImage::keyframe("k"), NativeSupportingImage::file("k"));
  // Two equal entries collapse into one, which requires equality and hash to agree.
  std::unordered_set<NativeKeyframeInput> inputs = {{1, "character", "Anna"}, {1, "character", "Anna"}};
  EXPECT_EQ(inputs.size(), 1u);

  EXPECT_EQ(NativePG13Failure("x").message, "PG-13 adaptation failed: x No image was rendered.");
  // Built from a caught exception, the failure puts the inner message into its own sentence and
  // keeps the original for callers that need it.
  const NativePG13Failure wrapped(std::make_exception_ptr(NativeFailure("The script model returned no text.")));
  EXPECT_EQ(wrapped.message, "PG-13 adaptation failed: The script model returned no text. No image was rendered.");
  EXPECT_TRUE(wrapped.underlying);
}

// Both input lists are out of order on purpose, so returning them unchanged would fail.
TEST(NativeKeyframeRecords, CandidateAndCopySourceOrders) {
  std::vector<NativeSupportingCandidate> candidates = {
      {"a", 4, "Take 4", "/a", true}, {"b", 2, "Take 2", "/b", false}, {"c", 4, "Take 4", "/c", false}};
  // Sorted by take number, so b from take 2 leads. Within take 4 the entry whose flag is false
  // comes first, which puts c before a although a was listed earlier.
  NativeSupportingCandidate::sort(candidates);
  EXPECT_EQ(candidates[0].id, "b");
  EXPECT_EQ(candidates[1].id, "c");
  EXPECT_EQ(candidates[2].id, "a");

  using Use = NativeKeyframeCopySource::Use;
  // The opening and closing frames in use come first, then the other versions in reverse of the
  // given order, so v2 precedes v1.
  const auto ordered = NativeKeyframeCopySource::ordered({{"v1", 1, "", "/1", Use::version, ""},
                                                          {"open", 1, "", "/2", Use::opening, ""},
                                                          {"v2", 1, "", "/3", Use::version, ""},
                                                          {"close", 1, "", "/4", Use::closing, ""}});
  std::vector<std::string> ids;
  for (const auto& source : ordered) ids.push_back(source.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"open", "close", "v2", "v1"}));
}
