/*
 * Checks the functions of RenderReviewRules and the stored RenderReviewSettings with neither a
 * window nor an engine. Settings come from UserDefaults through load(), and options() combines
 * them with the basis, the takes that have a stage reference, and the effective target. The other
 * tests cover how seeds are read, how targets are listed and named, and which line the footer
 * shows. Configurations, previews and states are built by hand, and often one value is changed at
 * a time, so that each check shows what that value decides.
 */
#include "Vellumbright/RenderViews/RenderReviewRules.hpp"

#include <gtest/gtest.h>

#include "TestSupport/TempDir.hpp"
#include "Platform/UserDefaults.hpp"
#include "VellumbrightCore/CloudProviders/NativeHeyGen.hpp"
#include "VellumbrightCore/CloudProviders/NativeHiggsfield.hpp"
#include "VellumbrightCore/Services/NativeRenderConfiguration.hpp"

namespace vb {
namespace {

namespace Rules = RenderReviewRules;

// Group and enabled matter for the target list: a disabled server is not offered, and a group is
// judged by its enabled servers.
NativeRenderServer server(const std::string& id, const std::string& name, const std::string& group = "",
                          bool enabled = true) {
  NativeRenderServer made;
  made.id = id;
  made.name = name;
  made.group = group;
  made.enabled = enabled;
  made.address = "127.0.0.1:9";
  return made;
}

// Without an error the preview counts as ready to render.
NativeRenderPreview preview(const std::string& id, int number, std::optional<std::string> error = std::nullopt) {
  NativeRenderPreview made;
  made.takeID = id;
  made.number = number;
  made.error = std::move(error);
  return made;
}

TEST(RenderReviewRulesTest, AFreshAccountRendersWithTheDefaults) {
  test::TempDir folder;
  // A store in a fresh folder holds no values, so load() has to fall back on its defaults for each
  // setting.
  platform::UserDefaults defaults("com.vellumbright.test", folder.path());
  const auto settings = RenderReviewSettings::load(defaults);
  EXPECT_EQ(settings, RenderReviewSettings());
  EXPECT_EQ(settings.heygenResolution, "768p");
  const auto options = Rules::options(settings, "take", {}, "server:a");
  EXPECT_DOUBLE_EQ(options.megapixels, 0.98);
  EXPECT_EQ(options.aspect, "");
  EXPECT_EQ(options.refImageSize, "max");
  EXPECT_FALSE(options.seed);
  EXPECT_TRUE(options.lightning);
  EXPECT_FALSE(options.freeVram);
  EXPECT_TRUE(options.includeObjects);
  EXPECT_EQ(options.includeStyleReferences, false);
  EXPECT_EQ(options.removeRenderedMusic, true);
  // Comparing with false asks for a value that is set to false. EXPECT_FALSE on an optional, as
  // for the sound effects below, asks for no value at all, and the two must not be swapped.
  EXPECT_EQ(options.useStageVideo, false) << "no reviewed take has a stage reference";
  EXPECT_FALSE(options.includeSoundEffects);
  EXPECT_FALSE(options.suppressLinkedSceneSubjects);
  // A HeyGen resolution is present in the settings, yet "server:a" is a bridge server, so no cloud
  // fields are filled in.
  EXPECT_FALSE(options.cloudModel);
  EXPECT_FALSE(options.cloudResolution);
}

TEST(RenderReviewRulesTest, StoredValuesAreReadAsTheyStandAndOnlyChangesAreWritten) {
  test::TempDir folder;
  platform::UserDefaults defaults("com.vellumbright.test", folder.path());
  defaults.set("native.render.megapixels", 7.5);    // not clamped
  defaults.set("native.render.aspect", "5:4");      // outside the picker's entries, kept
  defaults.set("native.render.lightning", "yes");   // another type: the default holds
  defaults.set("native.render.seed", " 42 ");
  auto settings = RenderReviewSettings::load(defaults);
  EXPECT_DOUBLE_EQ(settings.megapixels, 7.5);
  EXPECT_EQ(settings.aspect, "5:4");
  EXPECT_TRUE(settings.lightning);
  EXPECT_EQ(settings.seed, " 42 ");

  // saveChanges() compares with this copy and writes the fields that differ, here just the target.
  // Writing everything would replace the stored "yes" with true and put a value under refSize.
  const auto before = settings;
  settings.target = "server:a";
  settings.saveChanges(defaults, before);
  EXPECT_EQ(defaults.string("native.render.target"), "server:a");
  EXPECT_EQ(defaults.string("native.render.lightning"), "yes") << "an unchanged choice is not written";
  EXPECT_FALSE(defaults.value("native.render.refSize")) << "nor is a default that was never stored";
}

TEST(RenderReviewRulesTest, SeedReadings) {
  // Blanks around the number are dropped and one sign is allowed, but the value must fit 32
  // unsigned bits: 4294967295 is the largest, and 4294967296 gives nothing. "-0" reads as 0, while
  // "-3" is refused. A blank inside the number or a sign alone gives nothing.
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
      {" 42 ", 42u}, {"+7", 7u}, {"-0", 0u}, {"\t9\t", 9u}, {"4294967295", 4294967295u}, {"-3", std::nullopt},
      {"4294967296", std::nullopt}, {"12a", std::nullopt}, {"", std::nullopt}, {"  ", std::nullopt},
      {"+", std::nullopt}, {"-", std::nullopt}, {"1 2", std::nullopt}};
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE("seed \"" + text + "\"");
    EXPECT_EQ(Rules::readSeed(text), expected);
  }
}

TEST(RenderReviewRulesTest, SeedsThatStartRendering) {
  // Stricter than readSeed() about blanks: " 42" and "42 " can be read as 42 but do not allow
  // rendering. A minus sign is accepted as long as the value is zero, as in "-000".
  const std::vector<std::pair<std::string, bool>> cases = {
      {"42", true},  {"+42", true},       {"-0", true},  {"-000", true}, {"4294967295", true},
      {"4294967296", false}, {"abc", false}, {" 42", false}, {"-1", false}, {"+", false}, {"42 ", false}};
  for (const auto& [text, valid] : cases) {
    SCOPED_TRACE("seed \"" + text + "\"");
    EXPECT_EQ(Rules::seedIsValid(text), valid);
  }
}

TEST(RenderReviewRulesTest, CloudFieldsFollowTheEffectiveTarget) {
  NativeRenderConfiguration configuration;
  configuration.active = "server:heygen";
  RenderReviewSettings settings;
  // An empty choice falls back on the configuration's active target, here HeyGen, and that decides
  // which cloud fields are filled.
  auto options = Rules::options(settings, "take", {}, Rules::effectiveTarget("", configuration));
  EXPECT_EQ(options.cloudModel, "heygen-video-1");
  EXPECT_EQ(options.cloudResolution, "768p");

  settings.heygenResolution = "4k";
  options = Rules::options(settings, "take", {}, Rules::effectiveTarget("", configuration));
  EXPECT_EQ(options.cloudResolution, "768p") << "a resolution HeyGen does not offer gives its default";
  EXPECT_EQ(settings.heygenResolution, "4k") << "the stored text stays";

  // An explicit target wins over the active one, which is still HeyGen.
  options = Rules::options(settings, "take", {}, Rules::effectiveTarget("server:box", configuration));
  EXPECT_FALSE(options.cloudModel) << "a bridge server gives no cloud fields";
  EXPECT_FALSE(options.cloudResolution);

  settings.higgsfieldModel = "no-such-model";
  settings.higgsfieldResolution = "1080p";
  options = Rules::options(settings, "take", {}, NativeHiggsfield::target);
  EXPECT_EQ(options.cloudModel, NativeHiggsfield::models().front().id) << "an unknown model uses the table's first";
  EXPECT_EQ(options.cloudResolution, "1080p");
  // The resolution is checked against the chosen model: 720p was stored, but kling-3.0 comes out
  // with 1080p.
  settings.higgsfieldModel = "kling-3.0";
  settings.higgsfieldResolution = "720p";
  options = Rules::options(settings, "take", {}, NativeHiggsfield::target);
  EXPECT_EQ(options.cloudModel, "kling-3.0");
  EXPECT_EQ(options.cloudResolution, "1080p");

  // Each provider reads its own settings. Changing the fal model leaves the DezeZeriv result below
  // at its defaults.
  settings.falModel = "fal/minimax-h3-max";
  options = Rules::options(settings, "take", {}, "server:fal");
  EXPECT_EQ(options.cloudModel, "fal/minimax-h3-max");
  EXPECT_EQ(options.cloudResolution, "768p");
  options = Rules::options(settings, "take", {}, "server:dezezeriv");
  EXPECT_EQ(options.cloudModel, "dezezeriv/seedance-2-5-safari");
  EXPECT_EQ(options.cloudResolution, "720p");
}

TEST(RenderReviewRulesTest, ModesAndTheStageBasisReachTheOptions) {
  RenderReviewSettings settings;
  settings.soundEffectsMode = "on";
  // The sense is reversed: "off" means linked subjects are suppressed, so the option becomes true,
  // and "include" makes it false.
  settings.linkedSubjectsMode = "off";
  auto options = Rules::options(settings, "stage", {"a"}, "");
  EXPECT_EQ(options.includeSoundEffects, true);
  EXPECT_EQ(options.suppressLinkedSceneSubjects, true);
  // The stage basis sets true when some take has a stage reference. The take basis leaves the
  // option unset, and storyboard, or stage without such a take, sets it to false.
  EXPECT_EQ(options.useStageVideo, true);
  settings.soundEffectsMode = "off";
  settings.linkedSubjectsMode = "include";
  options = Rules::options(settings, "take", {"a"}, "");
  EXPECT_EQ(options.includeSoundEffects, false);
  EXPECT_EQ(options.suppressLinkedSceneSubjects, false);
  EXPECT_FALSE(options.useStageVideo) << "each take decides";
  EXPECT_EQ(Rules::options(settings, "storyboard", {"a"}, "").useStageVideo, false);
  EXPECT_EQ(Rules::options(settings, "stage", {}, "").useStageVideo, false);

  const std::vector<std::string> takes = {"A", "B", "C"};
  // With the take basis a take must be in both lists: A is only in the first and C only in the
  // second, which leaves B.
  EXPECT_EQ(Rules::threeDTakes(takes, "take", {"A", "B"}, {"B", "C"}), std::vector<std::string>{"B"});
  // With the stage basis the first list is enough, and the result comes out as A, B although it
  // was given as B, A.
  EXPECT_EQ(Rules::threeDTakes(takes, "stage", {"B", "A"}, {}), (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(Rules::threeDTakes(takes, "storyboard", {"A"}, {"A"}).empty());
  // The second list cannot add a take by itself.
  EXPECT_TRUE(Rules::threeDTakes(takes, "stage", {}, {"A"}).empty());
}

TEST(RenderReviewRulesTest, TargetEntriesAndLabels) {
  NativeRenderConfiguration configuration;
  // Box B is disabled and so gets no entry of its own, but it is the active target and is still
  // named in the default entry.
  configuration.servers = {server("a", "Box A", "Farm"), server("b", "Box B", "", false), server("c", "Box C", "Attic")};
  // Groups are merged from the enabled servers and this declared list, without repeats and in
  // alphabetical order: Attic comes from a server alone, Farm from both, Waiting from the
  // declaration alone.
  configuration.declaredGroups = std::vector<std::string>{"Waiting", "Farm"};
  configuration.active = "server:b";
  std::vector<std::string> texts;
  for (const auto& entry : Rules::targetEntries(configuration)) texts.push_back(entry.divider ? "---" : entry.text + " = " + entry.value);
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "Use default \u00b7 Box B = ",
                       "Server \u00b7 Box A = server:a",
                       "Server \u00b7 Box C = server:c",
                       "Group \u00b7 Attic = group:Attic",
                       "Group \u00b7 Farm = group:Farm",
                       "Group \u00b7 Waiting = group:Waiting",
                       "---",
                       "fal \u00b7 cloud API = server:fal",
                       "Higgsfield \u00b7 cloud API = server:higgsfield",
                       "HeyGen \u00b7 cloud API = server:heygen",
                       "DezeZeriv \u00b7 cloud API = server:dezezeriv",
                   }));

  // Cellar is known only through a disabled server, and Waiting is declared without any, so the
  // two get different remarks. A disabled server such as Box B keeps its name, while an unknown id
  // becomes plain "Server".
  configuration.servers.push_back(server("d", "Box D", "Cellar", false));
  const std::vector<std::pair<std::string, std::string>> labels = {
      {"", "not set"},
      {"server:gone", "Server"},
      {"server:b", "Box B"},
      {"server:fal", "Server"},
      {"group:Waiting", "Group Waiting (waiting for servers)"},
      {"group:Cellar", "Group Cellar (no enabled server)"},
      {"group:Farm", "Group Farm"},
      {"elsewhere", "not set"},
  };
  for (const auto& [target, expected] : labels) {
    SCOPED_TRACE(target);
    EXPECT_EQ(Rules::label(configuration, target), expected);
  }
  // The label of a cloud target depends on this switch. The target list above offered fal without
  // it.
  configuration.falRenderEnabled = true;
  EXPECT_EQ(Rules::label(configuration, "server:fal"), "fal");
}

TEST(RenderReviewRulesTest, HeaderTexts) {
  EXPECT_EQ(Rules::title(1), "Render 1 Take");
  EXPECT_EQ(Rules::title(3), "Render 3 Takes");
  // A target that is not one of the four cloud ids, including the empty one, gets the comfy-bridge
  // caption.
  const std::vector<std::pair<std::string, std::string>> captions = {
      {"server:fal", "SUBMIT TO FAL"},          {"group:Farm", "SUBMIT TO COMFY-BRIDGE"},
      {"server:heygen", "SUBMIT TO HEYGEN"},    {"server:higgsfield", "SUBMIT TO HIGGSFIELD"},
      {"server:dezezeriv", "SUBMIT TO DEZEZERIV"}, {"", "SUBMIT TO COMFY-BRIDGE"}};
  for (const auto& [target, caption] : captions) EXPECT_EQ(Rules::caption(target), caption) << target;
}

TEST(RenderReviewRulesTest, FooterStatusLinesInTheirOrder) {
  std::map<std::string, NativeRenderPreview> previews;
  std::vector<NativeRenderItem> items;
  for (const auto& [id, number, error] : std::vector<std::tuple<std::string, int, std::optional<std::string>>>{
           {"t4", 4, "No keyframe."}, {"t5", 5, std::nullopt}, {"t9", 9, "No audio."}}) {
    items.emplace_back(id);
    previews[id] = preview(id, number, error);
  }
  items.emplace_back("t-none");  // no preview: neither shown nor failing
  // The result follows the order of the items and leaves out t5, whose preview has no error.
  const auto failing = Rules::failing(items, previews);
  ASSERT_EQ(failing.size(), 2u);
  EXPECT_EQ(failing[0]->number, 4);

  using Kind = RenderReviewStatus::Kind;
  // Everything that could produce a line is set at once and then removed step by step, so each
  // check shows what ranks next: work in progress, error, message, failing takes, reviewing,
  // ready.
  Rules::FooterState state;
  state.submitting = true;
  state.error = "Broken.";
  state.message = "Done.";
  state.loading = true;
  state.items = 3;
  state.effective = "group:Farm";
  EXPECT_EQ(Rules::status(state, failing), (RenderReviewStatus{Kind::working, "Adding takes to the render queue\u2026"}));
  // Both activities are on here, and the export text wins.
  state.exporting = true;
  EXPECT_EQ(Rules::status(state, failing).text, "Exporting take folders\u2026");
  state.submitting = state.exporting = false;
  EXPECT_EQ(Rules::status(state, failing), (RenderReviewStatus{Kind::error, "Broken."}));
  state.error.reset();
  EXPECT_EQ(Rules::status(state, failing), (RenderReviewStatus{Kind::message, "Done."}));
  state.message.reset();
  EXPECT_EQ(Rules::status(state, failing),
            (RenderReviewStatus{Kind::failing, "2 takes need attention before rendering: Take 4, Take 9."}));
  // The list is worked out again after this change; one take is left, so the wording turns to the
  // singular.
  previews["t9"].error.reset();
  EXPECT_EQ(Rules::status(state, Rules::failing(items, previews)).text,
            "1 take needs attention before rendering: Take 4.");
  // Loading has been true all along and shows only now that no take is failing.
  EXPECT_EQ(Rules::status(state, {}), (RenderReviewStatus{Kind::reviewing, "Reviewing\u2026"}));
  state.loading = false;
  // The count comes from state.items, and the sentence about charges from the effective target.
  const std::vector<std::pair<std::string, std::string>> notes = {
      {"group:Farm", "3 take(s) ready. Server charges apply."},
      {"server:higgsfield", "3 take(s) ready. Higgsfield charges each take."},
      {"server:heygen", "3 take(s) ready. HeyGen charges each take."},
      {"server:fal", "3 take(s) ready. fal charges each take."},
      {"server:dezezeriv", "3 take(s) ready. DezeZeriv charges credits for each take, or nothing while your plan includes it."},
  };
  for (const auto& [target, line] : notes) {
    state.effective = target;
    EXPECT_EQ(Rules::status(state, {}), (RenderReviewStatus{Kind::ready, line})) << target;
  }
}

TEST(RenderReviewRulesTest, ExportTexts) {
  // One folder takes the singular; zero, in the next check, takes the plural. Skipped takes follow
  // as they were given, joined by a blank.
  EXPECT_EQ(Rules::exportMessage(1, "out", "Moby \u2013 Chapter 1", {}), "Exported 1 take folder to out/Moby \u2013 Chapter 1.");
  EXPECT_EQ(Rules::exportMessage(0, "out", "Moby", {"Take 3: No audio.", "Take 4: No keyframe."}),
            "Exported 0 take folders to out/Moby. Skipped: Take 3: No audio. Take 4: No keyframe.");
  EXPECT_EQ(Rules::exportActivity(2, "out", "Moby"), "Exported 2 take(s) for rendering to out/Moby.");
}

TEST(RenderReviewRulesTest, TheReviewKeyComparesFieldByField) {
  RenderReviewKey a{{NativeRenderItem("t1"), NativeRenderItem("t2")}, {}};
  RenderReviewKey b = a;
  EXPECT_EQ(a, b);
  // Equal keys must have equal hashes, or a lookup in a hashed container would miss an entry that
  // is there.
  EXPECT_EQ(RenderReviewKeyHash()(a), RenderReviewKeyHash()(b));
  b.items[1].prompt = "A new prompt";
  EXPECT_NE(a, b);
  b = a;
  b.options.seed = 1;
  EXPECT_NE(a, b);
  // Different keys may share a hash by the rules, so this checks something more: that the seed
  // takes part in it. For the changed prompt only the comparison is checked.
  EXPECT_NE(RenderReviewKeyHash()(a), RenderReviewKeyHash()(b));
}

}  // namespace
}  // namespace vb
