/*
 * Pins the catalogue of image models, its lookup by id and the provider names shown to users. The
 * list has 21 entries: six built-in models, then 15 from DezeZeriv starting at index 6. Order
 * matters, because entries are checked by position, and ids must be unique because lookup uses
 * them.
 */
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "VellumbrightCore/Keyframes/NativeImageModel.hpp"

using namespace vb;

TEST(NativeImageModel, CatalogueHoldsTheBuiltInModelsThenDezeZeriv) {
  const auto& all = NativeImageModel::all();
  ASSERT_EQ(all.size(), 21u);
  EXPECT_EQ(all[0], (NativeImageModel{"gpt-image-2.5-flare", "GPT Image 2.5 Flare \u00B7 fast drafts", "openai"}));
  EXPECT_EQ(all[3], (NativeImageModel{"grok-imagine-image-2.0", "Grok Imagine Image 2.0 \u00B7 xAI", "xai"}));
  EXPECT_EQ(all[5], (NativeImageModel{"gemini-3.1-flash-lite-image", "Gemini 3.1 Flash Lite Image \u00B7 1K", "gemini"}));
  EXPECT_EQ(all[6], (NativeImageModel{"dezezeriv/nano-banana-2", "Nano Banana 2 \u00B7 DezeZeriv", "dezezeriv"}));
  EXPECT_EQ(all[7].label, "Nano Banana Pro \u00B7 DezeZeriv") << "imagen-standard really carries this name";
  EXPECT_EQ(all[9].label, "Image Ultra \u00B7 DezeZeriv");
  EXPECT_EQ(all[20], (NativeImageModel{"dezezeriv/vertex-imagen", "Imagen \u00B7 text only \u00B7 DezeZeriv", "dezezeriv"}));
  EXPECT_EQ(NativeImageModel::dezeZeriv().size(), 15u);
  std::set<std::string> ids;
  for (const auto& model : all) ids.insert(model.id);
  EXPECT_EQ(ids.size(), 21u) << "ids are unique";
  // Equal addresses show that repeated calls return the same list, not a fresh copy.
  EXPECT_EQ(&NativeImageModel::all(), &all) << "built once";
  EXPECT_STREQ(NativeImageModel::grok, "grok-imagine-image-2.0");
}

TEST(NativeImageModel, NamedAndProviderName) {
  ASSERT_TRUE(NativeImageModel::named("gpt-image-2.5-flare"));
  EXPECT_EQ(NativeImageModel::named("gpt-image-2.5-flare")->provider, "openai");
  ASSERT_TRUE(NativeImageModel::named("dezezeriv/seedream"));
  EXPECT_EQ(NativeImageModel::named("dezezeriv/seedream")->label, "Seedream 4.5 \u00B7 text only \u00B7 DezeZeriv");
  // DezeZeriv ids are matched with their prefix, so "dezezeriv/seedream" is found and "seedream"
  // is not.
  EXPECT_FALSE(NativeImageModel::named("seedream")) << "the bare suffix is no model";
  EXPECT_FALSE(NativeImageModel::named("GPT-IMAGE-2.5-FLARE")) << "ids match exactly";
  EXPECT_FALSE(NativeImageModel::named(""));

  struct Case {
    std::string provider, shown;
  };
  // A provider without a special spelling comes back unchanged, as "fal" and the empty string
  // show.
  for (const Case& c : std::vector<Case>{{"xai", "xAI"}, {"openai", "OpenAI"}, {"gemini", "Gemini"},
                                         {"dezezeriv", "DezeZeriv"}, {"fal", "fal"}, {"", ""}}) {
    SCOPED_TRACE(c.provider);
    EXPECT_EQ((NativeImageModel{"m", "M", c.provider}.providerName()), c.shown);
  }
  // Using the model as a set key needs a hash that agrees with its equality. Distinct entries must
  // all remain, hence 21 again.
  std::unordered_set<NativeImageModel> set(NativeImageModel::all().begin(), NativeImageModel::all().end());
  EXPECT_EQ(set.size(), 21u);
}
