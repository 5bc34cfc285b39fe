/*
 * Checks how a chapter's references are listed as assets and how an edited description is saved.
 * Listing fills gaps in an entry with fallbacks and prefers the description of the cast member
 * with the same name; editing writes to the reference and, if there is one, to that cast entry. An
 * edit takes an asset from an earlier listing and is refused, with nothing written, when that
 * asset no longer matches the chapter.
 */
#include "VellumbrightCore/Library/ChapterAssets.hpp"

#include <gtest/gtest.h>

#include "TestSupport/ChapterLibrary.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "TestSupport/FailureMessage.hpp"

namespace vb {
namespace {

using nlohmann::json;
using test::chapterA;
using test::chapterDocument;

class ChapterAssetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    json project = chapterDocument(chapterA, 1);
    // The entries cover an empty object, two references sharing one name, a file that is not on
    // disk, a file name that leaves the media folder, and an entry without an id.
    project["references"] = json::array({
        json::object(),
        {{"id", "r-mara"}, {"name", "Mara"}, {"kind", "character"}, {"description", "Sheet text"}, {"file", "mara.png"}},
        {{"id", "r-mara-2"}, {"name", "Mara"}, {"kind", "character"}},
        {{"id", "r-boat"}, {"name", "Boat"}, {"kind", "vehicle"}, {"description", "A red boat"}, {"file", "boat.png"}},
        {{"id", "r-ivo"}, {"name", "Ivo"}, {"kind", "character"}, {"description", "Reference text"}, {"file", "../ivo.png"}},
        {{"name", "Lamp"}, {"description", "Brass"}},
    });
    // Ivo has no cast description, so his reference text must be used, while Mara's cast text
    // hides her sheet text.
    project["characters"] = json::array({{{"name", "Mara"}, {"description", "Cast text"}}, {{"name", "Ivo"}}});
    library.media(chapterA, "mara.png");
    save(engine, project, 0);
  }

  test::ChapterLibrary library;
  // Must stay below library: members are initialized in order of declaration, and this one reads
  // library.engine.
  NativeEngine& engine = *library.engine;
};

TEST_F(ChapterAssetsTest, AssetsListEveryReference) {
  std::vector<NativeAsset> list = assets(engine, chapterA);
  ASSERT_EQ(list.size(), 6u);
  // With neither id nor name both become "Asset", and a missing kind becomes "object". With a name
  // alone, as for the lamp, the name also serves as the id.
  EXPECT_EQ(list[0], (NativeAsset{"Asset", "Asset", "object", "", std::nullopt}));
  EXPECT_EQ(list[1], (NativeAsset{"r-mara", "Mara", "character", "Cast text", library.dir.path() / chapterA / "media" / "mara.png"}));
  EXPECT_EQ(list[2].description, "Cast text");
  EXPECT_EQ(list[3], (NativeAsset{"r-boat", "Boat", "vehicle", "A red boat", std::nullopt}));  // image file missing
  EXPECT_EQ(list[4].description, "Reference text");
  EXPECT_EQ(list[4].file, std::nullopt);  // unsafe name
  EXPECT_EQ(list[5].id, "Lamp");
  EXPECT_EQ(list[5].kind, "object");
}

TEST_F(ChapterAssetsTest, EditingACharacterUpdatesBothEntries) {
  std::vector<NativeAsset> list = assets(engine, chapterA);
  editAsset(engine, chapterA, list[1], "Tall, weathered");
  json project = load(engine, chapterA).project;
  EXPECT_EQ(project["references"][1]["description"], "Tall, weathered");
  EXPECT_EQ(project["characters"][0]["description"], "Tall, weathered");
  // The second Mara gets no text of its own; the listing below shows the new one because it is
  // found through the shared cast entry.
  EXPECT_EQ(project["references"][2].contains("description"), false);
  EXPECT_EQ(assets(engine, chapterA)[2].description, "Tall, weathered");

  // The list predates the first edit but still works here, since the boat's own description has
  // not changed.
  editAsset(engine, chapterA, list[3], "A blue boat");
  project = load(engine, chapterA).project;
  EXPECT_EQ(project["references"][3]["description"], "A blue boat");
}

TEST_F(ChapterAssetsTest, RefusedEditsWriteNothing) {
  std::vector<NativeAsset> list = assets(engine, chapterA);
  NativeAsset stale = list[3];
  stale.description = "What it said before";
  NativeAsset gone = list[3];
  gone.id = "r-gone";
  struct Case {
    const char* name;
    NativeAsset asset;
    std::string message;
  };
  // The last two assets match the current listing, so they pass the comparison of descriptions.
  // They fail afterwards because their ids are fallbacks that no stored reference carries.
  std::vector<Case> cases = {
      {"changed description", stale, "This description changed. Refresh before saving."},
      {"asset no longer listed", gone, "This description changed. Refresh before saving."},
      {"entry without an id", list[5], "Asset no longer exists."},
      {"entry without any field", list[0], "Asset no longer exists."},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    auto before = library.collections();
    EXPECT_EQ(test::failureMessage([&] { editAsset(engine, chapterA, item.asset, "New"); }), item.message);
    EXPECT_EQ(library.collections(), before);
  }
}

TEST_F(ChapterAssetsTest, CharacterWithoutCastEntryStillSaves) {
  LoadedChapter loaded = load(engine, chapterA);
  loaded.project.erase("characters");
  save(engine, loaded.project, loaded.revision);
  NativeAsset mara = assets(engine, chapterA)[1];
  // Without a cast list the description falls back to the reference's own text.
  EXPECT_EQ(mara.description, "Sheet text");
  editAsset(engine, chapterA, mara, "Updated");
  json project = load(engine, chapterA).project;
  EXPECT_EQ(project["references"][1]["description"], "Updated");
  // The list comes back empty: saving the edit must not invent a cast entry for Mara.
  EXPECT_EQ(project["characters"], json::array());
}

}  // namespace
}  // namespace vb
