/*
 * Builds storyboard drafts from saved settings and checks which saved values replace the built-in
 * ones. Each test writes its keys first and constructs the draft afterwards, against a settings
 * store kept in its own temporary folder. The model, approach and quality keys carry no chapter,
 * while aspects are saved under a key that ends in the chapter's id. The last test changes copies
 * of one draft to check equality.
 */
#include "Vellumbright/StoryboardViews/StoryboardDraft.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/UserDefaults.hpp"
#include "TestSupport/TempDir.hpp"

namespace vb {
namespace {

struct StoryboardDraftTest : ::testing::Test {
  // Must stay above `defaults`, whose initializer calls dir.path(): members are built in this
  // order and destroyed in reverse, so the folder also outlives the store.
  test::TempDir dir;
  platform::UserDefaults defaults{"com.vellumbright.test", dir.path()};
};

TEST_F(StoryboardDraftTest, NothingSavedGivesTheDefaults) {
  const StoryboardDraft draft("chapter-1", &defaults);
  EXPECT_TRUE(draft.frames.empty());
  EXPECT_EQ(draft.defaultAspect, "16:9");
  EXPECT_TRUE(draft.aspects.empty());
  EXPECT_EQ(draft.approach, "zovod");
  EXPECT_EQ(draft.model, "grok-imagine-image-2.0");
  EXPECT_EQ(draft.quality, "high");
  EXPECT_EQ(draft.fallbackModel, "");
  EXPECT_EQ(draft.fallbackQuality, "high");
  EXPECT_EQ(draft.notes, "");
  EXPECT_FALSE(draft.pg13);
  EXPECT_FALSE(draft.styleIDs);
  EXPECT_FALSE(draft.overrideStyle);
  EXPECT_FALSE(draft.visualStyle);
  EXPECT_FALSE(draft.saveChapterStyle);
}

TEST_F(StoryboardDraftTest, SavedSettingsAreUsedEvenWhenEmpty) {
  // An empty string counts as a saved value, so the model ends up "" and does not fall back to the
  // built-in name.
  defaults.set("native.storyboard.model", "");
  defaults.set("native.storyboard.approach", "panels");
  defaults.set("native.storyboard.quality", 3);  // not text: the default stands
  defaults.set("native.storyboard.fallbackModel", "flux");
  defaults.set("native.storyboard.pg13", true);
  const StoryboardDraft draft("chapter-1", &defaults);
  EXPECT_EQ(draft.model, "");
  EXPECT_EQ(draft.approach, "panels");
  EXPECT_EQ(draft.quality, "high");
  EXPECT_EQ(draft.fallbackModel, "flux");
  EXPECT_TRUE(draft.pg13);
}

TEST_F(StoryboardDraftTest, OnlyTheChaptersOwnBoardAspectsAreKept) {
  struct Case {
    const char* name;
    nlohmann::json saved;
    std::map<std::string, std::string> expected;
  };
  // An aspect that is text but not offered costs only its own entry, so t1 survives beside "4:3".
  // A value of the wrong type, such as 7, empties the whole map.
  const std::vector<Case> cases = {
      {"board aspects", {{"t1", "9:16"}, {"t2", "16:9"}}, {{"t1", "9:16"}, {"t2", "16:9"}}},
      {"another aspect dropped", {{"t1", "9:16"}, {"t2", "4:3"}}, {{"t1", "9:16"}}},
      {"a number spoils all", {{"t1", "9:16"}, {"t2", 7}}, {}},
      {"not a dictionary", "9:16", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    defaults.set("native.storyboard.aspects.chapter-1", c.saved);
    EXPECT_EQ(StoryboardDraft("chapter-1", &defaults).aspects, c.expected);
  }
  // Both chapters have aspects saved now, so t9 would show up in the chapter-1 draft if the key
  // ignored the chapter.
  defaults.set("native.storyboard.aspects.chapter-2", {{"t9", "9:16"}});
  defaults.set("native.storyboard.aspects.chapter-1", {{"t1", "16:9"}});
  EXPECT_EQ(StoryboardDraft("chapter-1", &defaults).aspects, (std::map<std::string, std::string>{{"t1", "16:9"}}));
  EXPECT_EQ(storyboardAspectsKey("chapter-2"), "native.storyboard.aspects.chapter-2");
}

TEST_F(StoryboardDraftTest, EveryFieldCountsForEquality) {
  const StoryboardDraft base("chapter-1", &defaults);
  StoryboardDraft other = base;
  EXPECT_EQ(base, other);
  other.saveChapterStyle = true;
  EXPECT_NE(base, other);
  // Going back to `base` before each change makes every inequality rest on a single field.
  other = base;
  other.styleIDs = std::vector<std::string>{};  // chosen, though empty, is not absent
  EXPECT_NE(base, other);
  other = base;
  other.frames.push_back({"take-1", "16:9", std::string("end")});
  EXPECT_NE(base, other);
}

}  // namespace
}  // namespace vb
