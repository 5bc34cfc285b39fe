#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "VellumbrightCore/Cast/NativeCastPrompts.hpp"
#include "VellumbrightCore/Cast/NativeCastRecords.hpp"
#include "VellumbrightCore/Cast/SheetRules.hpp"

using namespace vb;
using nlohmann::json;

namespace {

std::string failure(const std::function<void()>& run) {
  try {
    run();
  } catch (const NativeFailure& error) {
    return error.message;
  }
  return "(no failure)";
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(ValidateSheet, RefusesTheFirstBadSetting) {
  struct Case {
    const char* name;
    std::function<void(NativeSheetRequest&)> change;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"defaults", [](NativeSheetRequest&) {}, "(no failure)"},
      {"unknown model", [](NativeSheetRequest& r) { r.model = "dall-e-9"; }, "Choose a supported image model."},
      {"unknown fallback", [](NativeSheetRequest& r) { r.fallbackModel = "dall-e-9"; },
       "Choose a supported secondary image model."},
      {"empty fallback", [](NativeSheetRequest& r) { r.fallbackModel = ""; }, "(no failure)"},
      {"empty fallback still needs its quality",
       [](NativeSheetRequest& r) {
         r.fallbackModel = "";
         r.fallbackQuality = "best";
       },
       "Choose low, medium or high image quality."},
      {"capitalised quality", [](NativeSheetRequest& r) { r.quality = "Low"; }, "Choose low, medium or high image quality."},
      {"4,000 characters of notes", [](NativeSheetRequest& r) {
         r.notes.assign(3999, 'x');
         r.notes += "\u00E9";
       },
       "(no failure)"},
      {"4,001 characters of notes", [](NativeSheetRequest& r) { r.notes = std::string(4001, 'x'); },
       "Use up to 4,000 characters of direction."},
      {"the model is checked first",
       [](NativeSheetRequest& r) {
         r.model = "x";
         r.quality = "Low";
       },
       "Choose a supported image model."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NativeSheetRequest request;
    c.change(request);
    EXPECT_EQ(failure([&] { validateSheet(request); }), c.message);
  }
}

TEST(SheetCounter, LabelsDoneAndStopped) {
  NativeSheetCounter counter{"Character sheet", 5, 2, 2};
  EXPECT_EQ(counter.label("Mara"), "Character sheet 2 of 5 \u00B7 3 more to go: Mara");
  EXPECT_EQ(counter.done("Lantern"), "Lantern done \u00B7 3 more to go\u2026");
  EXPECT_EQ(counter.notStarted(), "3 not rendered (stopped).");
  counter.position = 5;
  counter.finished = 4;
  EXPECT_EQ(counter.label("Mara"), "Character sheet 5 of 5 \u00B7 last one: Mara");
  EXPECT_EQ(counter.done("Lantern"), "Lantern done \u00B7 1 more to go\u2026");
  counter.finished = 5;
  EXPECT_EQ(counter.done("Lantern"), "Lantern done \u00B7 all 5 finished.");
  EXPECT_EQ(counter.notStarted(), std::nullopt);
}

TEST(SheetLayout, RawValuesTitlesAndLikeness) {
  EXPECT_EQ(NativeSheetLayout::from("3x1"), NativeSheetLayout(NativeSheetLayout::threeViews));
  EXPECT_EQ(NativeSheetLayout::from("4x2"), NativeSheetLayout(NativeSheetLayout::eightViews));
  EXPECT_EQ(NativeSheetLayout::from("2x2"), std::nullopt);
  EXPECT_EQ(NativeSheetLayout(NativeSheetLayout::threeViews).title(), "3 Views (3 \u00D7 1)");
  EXPECT_EQ(likenessFrom("new"), NativeCharacterLikeness::new_);
  EXPECT_EQ(rawValue(NativeCharacterLikeness::related), "related");
  EXPECT_EQ(likenessFrom("Same"), std::nullopt);

  const auto picked = NativeSheetReference::chapter("c1", "character", "Ada");
  EXPECT_EQ(picked, NativeSheetReference::chapter("c1", "character", "Ada"));
  EXPECT_NE(picked, NativeSheetReference::chapter("c1", "object", "Ada"));
  EXPECT_NE(NativeSheetReference::file("/a.png"), NativeSheetReference::file("/b.png"));
  const std::hash<NativeSheetReference> hash;
  EXPECT_EQ(hash(picked), hash(NativeSheetReference::chapter("c1", "character", "Ada")));
  EXPECT_EQ(hash(NativeSheetReference::file("/a.png")), hash(NativeSheetReference::file("/a.png")));
}

TEST(BindCharacterSheet, BindsChosenTakesAndUnbindsTheRest) {
  json chapter = {
      {"references", {{{"id", "S"}, {"kind", "character"}, {"name", "Mara"}, {"file", "old.png"}},
                      {{"id", "O"}, {"kind", "character"}, {"name", "Mara"}, {"file", "older.png"}},
                      {{"kind", "style"}, {"file", "s.png"}}}},
      {"shots",
       {{{"id", "a"}, {"referenceIds", json::array()}, {"reviewed", true}},
        {{"id", "b"}, {"referenceIds", {"S", "x"}}, {"reviewed", true}},
        {{"id", "c"}, {"referenceIds", {"S", "S", "O"}}, {"reviewed", true}},
        {{"id", "d"}, {"referenceIds", {"S"}}, {"silentCharacters", {" MARA "}}, {"reviewed", true}},
        {{"id", "e"}, {"silentCharacters", {"mara"}}, {"reviewed", true}},
        {{"id", "f"}, {"referenceIds", {"O"}}, {"reviewed", true}}}},
      {"queue", {{{"shotId", "a"}}, {{"shotId", "f"}}, {{"shotId", "c"}}, {{"shotId", "b"}}, {{"other", 1}}}},
  };
  const json sheet = {{"id", "S"}, {"kind", "character"}, {"name", "Mara"}, {"file", "new.png"}};
  bindCharacterSheet(chapter, sheet, {"a", "b", "d", "e"});

  ASSERT_EQ(chapter["references"].size(), 3u);
  EXPECT_EQ(chapter["references"][0], sheet) << "the new sheet stands first, the old entry with its id is gone";
  EXPECT_EQ(chapter["references"][1]["id"], "O") << "an older sheet with another id stays";
  struct Expect {
    const char* id;
    json refs;
    bool reviewed;
  };
  const std::vector<Expect> expected = {
      {"a", {"S"}, false},       // bound
      {"b", {"S", "x"}, false},  // chosen and already bound: still marked
      {"c", {"O"}, false},       // not chosen: every copy goes
      {"d", json::array(), false},  // silent appearance: unbound
      {"e", nullptr, true},      // silent appearance without the sheet: untouched
      {"f", {"O"}, true},        // untouched
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].id);
    const json& take = chapter["shots"][i];
    EXPECT_EQ(take.value("referenceIds", json()), expected[i].refs);
    EXPECT_EQ(take["reviewed"], expected[i].reviewed);
  }
  EXPECT_EQ(chapter["queue"], json::array({{{"shotId", "f"}}, {{"other", 1}}}));

  bindCharacterSheet(chapter, sheet, {"a", "b", "d", "e"});
  EXPECT_EQ(chapter["references"].size(), 3u) << "binding twice keeps one copy";
  bindCharacterSheet(chapter, sheet, {});
  for (const json& take : chapter["shots"]) {
    const json refs = take.value("referenceIds", json::array());
    EXPECT_EQ(std::count(refs.begin(), refs.end(), json("S")), 0) << take.dump();
  }
}

TEST(DefaultSheetTakes, BoundTakesElseDialogueTakes) {
  const json shots = {{{"id", "1"}, {"role", "Mara"}, {"mode", "DIALOGUE"}, {"referenceIds", {"S"}}},
                      {{"id", "2"}, {"role", " mara"}, {"mode", "VOICE_OVER"}, {"referenceIds", {"S"}}},
                      {{"id", "3"}, {"role", "MARA"}, {"mode", "DIALOGUE"}},
                      {{"role", "Mara"}, {"mode", "DIALOGUE"}, {"referenceIds", {"S"}}},
                      {{"id", "5"}, {"role", "Ada"}, {"mode", "DIALOGUE"}, {"referenceIds", {"S"}}}};
  const json withSheet = {{"shots", shots}, {"references", {{{"id", "S"}, {"kind", "character"}, {"name", "mara"}}}}};
  EXPECT_EQ(defaultSheetTakeIDs(withSheet, "Mara"), (std::vector<std::string>{"1", "2", "5"}));
  const json idless = {{"shots", shots}, {"references", {{{"kind", "character"}, {"name", "Mara"}}}}};
  EXPECT_EQ(defaultSheetTakeIDs(idless, "Mara"), (std::vector<std::string>{"1", "3"}));
  const json otherCase = {{"shots", shots}, {"references", {{{"id", "S"}, {"kind", "Character"}, {"name", "Mara"}}}}};
  EXPECT_EQ(defaultSheetTakeIDs(otherCase, "Mara"), (std::vector<std::string>{"1", "3"}))
      << "a kind in another case is no sheet";
}

TEST(CastPrompts, InstructionTexts) {
  const std::string eight = NativeCastPrompts::directionInstructions(NativeSheetLayout::eightViews);
  EXPECT_EQ(eight.rfind("Direct an eight-view reference sheet of the single requested fictional character. Write each", 0), 0u);
  EXPECT_TRUE(contains(eight, "including silent characters. Character descriptions provide static identity"));
  EXPECT_TRUE(contains(eight, "Keep one identity across all eight views."));
  const std::string three = NativeCastPrompts::directionInstructions(NativeSheetLayout::threeViews);
  EXPECT_EQ(three.rfind("Direct a three-view reference sheet", 0), 0u);
  EXPECT_TRUE(contains(three, "across all three views."));

  const std::string same = NativeCastPrompts::editInstructions(NativeCharacterLikeness::same);
  EXPECT_TRUE(contains(same, "build. It is the SAME person: never change the face"));
  EXPECT_TRUE(contains(same, "(for example a scar). Pictures after the first"));
  EXPECT_TRUE(contains(NativeCastPrompts::editInstructions(NativeCharacterLikeness::related), "It is a RELATED person"));
}

TEST(CastPrompts, SheetPromptByLayoutReferenceAndSwitches) {
  using NativeCastPrompts::sheetPrompt;
  const std::string plain = sheetPrompt("Mara", "DIRECTION", " \n ", false, std::nullopt, NativeSheetLayout::eightViews, 3, true);
  EXPECT_EQ(plain.rfind("HUMAN ANATOMY:", 0), 0u) << "blank notes give no hint block";
  EXPECT_TRUE(contains(plain, "Create ONE character reference sheet of Mara, showing exactly EIGHT views of this SAME "
                              "character, in a clean 4-column by 2-row grid. Landscape 1536x1024."));
  EXPECT_TRUE(contains(plain, "COSTUME:\nDIRECTION\n\nSTYLE REFERENCES: Every supplied image is for style ONLY."));
  EXPECT_FALSE(contains(plain, "APPEARANCE REFERENCE"));
  EXPECT_TRUE(contains(plain, "READING ORDER, left to right, top row then bottom row:\n1. Front full-body"));
  EXPECT_TRUE(contains(plain, "\n8. Full-body characteristic action pose, same costume and equipment, no extra people\n\nHelmet"));
  const std::string tail = "Do not include a narrator as an extra person.\n";
  EXPECT_EQ(plain.substr(plain.size() - tail.size()), tail) << "no PG-13 paragraph";

  const std::string one = sheetPrompt("Mara", "D", "  red coat \n", true, "upload.png", NativeSheetLayout::threeViews, 1, false);
  EXPECT_EQ(one.rfind("APPEARANCE HINTS FOR THIS RENDER:\nred coat\nFollow these hints over conflicting appearance "
                      "defaults below, while keeping the single-character three-view layout",
                      0),
            0u);
  EXPECT_TRUE(contains(one, "showing exactly THREE views of this SAME character, in a clean 3-column by 1-row strip"));
  EXPECT_TRUE(contains(one, "APPEARANCE REFERENCE: the FIRST supplied image (upload.png) shows how Mara should look. "
                            "Match its face, age, build, hair, skin, costume construction and colors in all three "
                            "views; do not copy its pose, framing, background or layout. Chapter facts still take "
                            "precedence where they conflict. Every other supplied image is for style ONLY.\n\n"
                            "STYLE REFERENCES: Every supplied image after the first is for style ONLY."));
  EXPECT_TRUE(contains(one, "READING ORDER, left to right:\n1. Front head-and-shoulders"));
  EXPECT_FALSE(contains(one, "\n4. "));
  EXPECT_TRUE(contains(one, "extra person.\n\nPG-13 treatment requested: use nonsexual"));

  const std::string several = sheetPrompt("Mara", "D", "", false, "a; b; c", NativeSheetLayout::eightViews, 3, true);
  EXPECT_TRUE(contains(several, "the FIRST 3 supplied images (a; b; c) show how Mara should look. Match their face"));
  EXPECT_TRUE(contains(several, "The character direction above takes precedence where it asks for changes"));
  EXPECT_TRUE(contains(several, "Every supplied image after the first 3 is for style ONLY."));
}

TEST(CastPrompts, StyleReferencesBySelection) {
  const json chapter = {{"references",
                         {{{"id", "s1"}, {"kind", "style"}, {"name", "Dusk"}, {"file", "a.JPEG"}, {"mime", "image/png"}},
                          {{"id", "s2"}, {"kind", "style"}, {"file", "b.png"}, {"description", "warm"}},
                          {{"id", "s3"}, {"kind", "style"}, {"name", "No file"}},
                          {{"id", "c1"}, {"kind", "character"}, {"name", "Mara"}, {"file", "m.png"}}}}};
  const auto all = styleReferences(chapter, std::nullopt);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].name, "Dusk");
  EXPECT_EQ(all[0].mime, "image/jpeg") << "the type comes from the file name, not the stored mime";
  EXPECT_EQ(all[1].name, "Style");
  EXPECT_EQ(all[1].description, "warm");
  EXPECT_EQ(styleReferences(chapter, std::vector<std::string>{}).size(), 0u);
  const auto picked = styleReferences(chapter, std::vector<std::string>{"s2", "s1"});
  ASSERT_EQ(picked.size(), 2u);
  EXPECT_EQ(picked[0].id, "s1") << "document order stays";

  std::vector<std::string> seventeen;
  for (int i = 0; i < 17; ++i) seventeen.push_back("s1");
  const std::vector<std::vector<std::string>> bad = {seventeen, {"s1", "s1"}, {"c1"}, {"nope"}};
  for (const auto& ids : bad) {
    EXPECT_EQ(failure([&] { styleReferences(chapter, ids); }), "Select up to 16 valid chapter style references.");
  }
  std::vector<json> many;
  for (int i = 0; i < 17; ++i) many.push_back({{"id", "s" + std::to_string(i)}, {"kind", "style"}, {"file", "x.png"}});
  const json wide = {{"references", many}};
  std::vector<std::string> ids;
  for (int i = 0; i < 16; ++i) ids.push_back("s" + std::to_string(i));
  EXPECT_EQ(styleReferences(wide, ids).size(), 16u);
  ids.push_back("s16");
  EXPECT_EQ(failure([&] { styleReferences(wide, ids); }), "Select up to 16 valid chapter style references.")
      << "17 valid ids are still too many";
}

TEST(CastPrompts, HasImageAndEditSource) {
  const json chapter = {
      {"characters",
       {{{"name", "Ada"}, {"description", "Tall."}},
        {{"name", "Mara"}, {"basedOn", " ADA "}, {"likeness", "same"}},
        {{"name", "Nell"}, {"basedOn", "Ada"}, {"likeness", "new"}},
        {{"name", "Olga"}, {"basedOn", "Bea"}, {"likeness", "related"}},
        {{"name", "Bea"}}}},
      {"references",
       {{{"id", "x"}, {"kind", "Character"}, {"name", "Bea"}, {"file", "b.png"}},
        {{"id", "e"}, {"kind", "character"}, {"name", "Bea"}, {"file", ""}},
        {{"id", "a1"}, {"kind", "character"}, {"name", "\uFF21da"}, {"file", "ada.jpg"}}}}};
  EXPECT_TRUE(hasImage(chapter, "character", "  ada "));
  EXPECT_FALSE(hasImage(chapter, "character", "Bea")) << "an empty file and another letter case do not count";
  EXPECT_FALSE(hasImage(chapter, "object", "Ada"));

  const auto mara = sheetEditSource(chapter, chapter["characters"][1]);
  ASSERT_TRUE(mara.has_value());
  EXPECT_EQ(mara->name, "Ada");
  EXPECT_EQ(mara->description, "Tall.");
  EXPECT_EQ(mara->likeness, NativeCharacterLikeness::same);
  EXPECT_EQ(mara->reference.id, "a1");
  EXPECT_EQ(mara->reference.file, "ada.jpg");
  EXPECT_EQ(mara->reference.mime, "image/jpeg");
  EXPECT_FALSE(sheetEditSource(chapter, chapter["characters"][2])) << "likeness new";
  EXPECT_FALSE(sheetEditSource(chapter, chapter["characters"][3])) << "the base has no sheet with a file";
  EXPECT_FALSE(sheetEditSource(chapter, json{{"basedOn", "Zed"}, {"likeness", "same"}})) << "the base is gone";
}

TEST(CastPrompts, LatestSheetsForPreviewAndExport) {
  const json chapter = {
      {"references",
       {{{"kind", "object"}, {"name", "Lamp"}, {"prompt", "first"}},
        {{"kind", "object"}, {"name", " lamp"}, {"prompt", "second"}},
        {{"kind", "object"}, {"name", "Lamp"}}}},
      {"generatedSheets", {{{"id", "1"}, {"name", "Mara"}}, {{"id", "2"}, {"name", "mara"}}, {{"id", "3"}, {"name", "Mara"}}, {{"id", "4"}, {"name", 3}}}}};
  ASSERT_NE(latestObjectSheet(chapter, "LAMP"), nullptr);
  EXPECT_EQ((*latestObjectSheet(chapter, "LAMP"))["prompt"], "second");
  ASSERT_NE(latestGeneratedSheet(chapter, "Mara"), nullptr);
  EXPECT_EQ((*latestGeneratedSheet(chapter, "Mara"))["id"], "3");
  EXPECT_EQ(latestGeneratedSheet(chapter, "Bo"), nullptr);
}
