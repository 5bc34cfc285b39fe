#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "CastLibrary.hpp"
#include "TestSupport/FailureMessage.hpp"
#include "VellumbrightCore/Cast/CastState.hpp"
#include "VellumbrightCore/Cast/SheetAcceptance.hpp"

using namespace vb;
using nlohmann::json;

namespace {

class SheetAcceptanceTest : public test::CastLibraryTest {
 protected:
  void SetUp() override {
    picture("g1.png");
    picture("g2.png");
    put(chapterDocument());
  }
  json chapterDocument() {
    return {{"characters", {{{"name", "Mara"}, {"description", std::string(2500, 'd')}}, {{"name", "Bo"}}}},
            {"generatedSheets",
             {{{"id", "g1"}, {"name", "Mara"}, {"file", "g1.png"}, {"direction", "Lean."}, {"createdAt", "2026-01-01T00:00:00Z"},
               {"originalName", "Mara-character-sheet.png"}}}},
            {"references", {{{"id", "style"}, {"kind", "style"}, {"file", "g2.png"}}}},
            {"shots",
             {{{"id", "t1"}, {"role", "Mara"}, {"mode", "DIALOGUE"}, {"reviewed", true}},
              {{"id", "t2"}, {"role", "Mara"}, {"mode", "VOICE_OVER"}, {"reviewed", true}},
              {{"id", "t3"}, {"role", "Bo"}, {"mode", "DIALOGUE"}, {"silentCharacters", {"mara"}}, {"reviewed", true}}}},
            {"queue", {{{"shotId", "t1"}}, {{"shotId", "t3"}}}},
            {"nativeArchiveFiles", {"g1.png"}}};
  }
  json take(const std::string& id) {
    const json document = stored();
    for (const json& entry : document["shots"])
      if (entry["id"] == id) return entry;
    return nullptr;
  }
  std::filesystem::path upload(const std::string& name, const std::string& bytes) {
    const auto path = library.dir.path() / "uploads" / name;
    test::writeFile(path, bytes);
    return path;
  }
};

}  // namespace

TEST_F(SheetAcceptanceTest, AcceptsPendingSheetsForTheirDefaultTakes) {
  EXPECT_EQ(acceptPendingSheets(engine(), chapter), std::vector<std::string>{"Mara"});
  NativeCastState cast = castState(engine(), chapter);
  const NativeCastCharacter& mara = cast.characters[0];
  EXPECT_EQ(mara.acceptedSheetID, "g1");
  EXPECT_FALSE(mara.pendingSheet);
  ASSERT_TRUE(mara.sheetReferenceID);
  const std::string referenceID = *mara.sheetReferenceID;
  EXPECT_EQ(take("t1")["referenceIds"], json::array({referenceID}));
  EXPECT_EQ(take("t1")["reviewed"], false);
  EXPECT_FALSE(take("t2").contains("referenceIds")) << "a voice-over take is no default take";
  EXPECT_EQ(stored()["queue"], json::array({{{"shotId", "t3"}}}));
  const json reference = stored()["references"][0];
  EXPECT_EQ(reference, (json{{"id", referenceID},
                             {"kind", "character"},
                             {"name", "Mara"},
                             {"file", "g1.png"},
                             {"mime", "image/png"},
                             {"originalName", "Mara-character-sheet.png"},
                             {"description", "Lean."},
                             {"generatedSheetId", "g1"}}));

  json document = stored();
  document["generatedSheets"].push_back({{"id", "g2"}, {"name", "Mara"}, {"file", "g2.png"}, {"createdAt", "2026-01-03T00:00:00Z"}});
  put(document);
  EXPECT_EQ(acceptPendingSheets(engine(), chapter), std::vector<std::string>{"Mara"});
  cast = castState(engine(), chapter);
  EXPECT_EQ(cast.characters[0].sheetReferenceID, referenceID) << "the second acceptance keeps the reference id";
  EXPECT_EQ(cast.characters[0].acceptedSheetID, "g2");
  EXPECT_EQ(take("t1")["referenceIds"], json::array({referenceID}));
  EXPECT_EQ(cast.generatedSheets[0].accepted, false) << "the earlier sheet is unaccepted again";

  const auto before = library.collections();
  EXPECT_TRUE(acceptPendingSheets(engine(), chapter).empty());
  EXPECT_EQ(library.collections(), before) << "nothing pending writes nothing";
}

TEST_F(SheetAcceptanceTest, RefusedChangesLeaveTheChapterAlone) {
  struct Case {
    const char* name;
    std::function<void()> run;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"unknown take", [&] { acceptCharacterSheet(engine(), chapter, "g1", {"t1", "nope"}); }, "Select valid takes."},
      {"unknown sheet", [&] { acceptCharacterSheet(engine(), chapter, "gx", {}); },
       "Generated sheet not found for the current cast."},
      {"GIF upload", [&] { uploadCharacterSheet(engine(), chapter, "Mara", upload("s.png", test::gifImage()), {}); },
       "Use a PNG, JPEG or WebP character sheet under 10 MB."},
      {"empty upload", [&] { uploadCharacterSheet(engine(), chapter, "Mara", upload("s.png", ""), {}); },
       "Use a PNG, JPEG or WebP character sheet under 10 MB."},
      {"upload for no character",
       [&] { uploadCharacterSheet(engine(), chapter, "mara", upload("s.png", test::encodedImage(".png")), {}); },
       "Choose a character discovered in this chapter."},
      {"speaking take as silent appearance", [&] { setCharacterAppearances(engine(), chapter, " MARA", {"t1"}); },
       "Speaking takes cannot be marked as silent appearances."},
      {"repeated take", [&] { setCharacterAppearances(engine(), chapter, "Mara", {"t2", "t2"}); }, "Select valid takes."},
      {"appearances of no character", [&] { setCharacterAppearances(engine(), chapter, "Zed", {}); }, "Character not found."},
      {"description too long", [&] { editCharacterDescription(engine(), chapter, "Mara", std::string(4001, 'x')); },
       "Use up to 4,000 characters."},
      {"description of no character", [&] { editCharacterDescription(engine(), chapter, "mara", ""); }, "Character not found."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = library.collections();
    const auto files = mediaFiles();
    EXPECT_EQ(test::failureMessage(c.run), c.message);
    EXPECT_EQ(library.collections(), before);
    EXPECT_EQ(mediaFiles(), files);
  }
}

TEST_F(SheetAcceptanceTest, UploadsASheetAndBindsIt) {
  uploadCharacterSheet(engine(), chapter, "Mara", upload("Portrait.PNG", test::encodedImage(".jpg")), {"t1", "t3", "t9"});
  const json document = stored();
  const json reference = document["references"][0];
  const std::string file = reference["file"];
  EXPECT_EQ(file.size(), 36u + 4);
  EXPECT_EQ(file.substr(36), ".jpg");
  EXPECT_EQ(reference["mime"], "image/jpeg");
  EXPECT_EQ(reference["originalName"], "Portrait.PNG");
  EXPECT_EQ(reference["description"], std::string(2000, 'd'));
  EXPECT_FALSE(reference.contains("generatedSheetId"));
  EXPECT_EQ(document["nativeArchiveFiles"], json::array({file, "g1.png"}));
  EXPECT_EQ(take("t1")["referenceIds"], json::array({reference["id"]}));
  EXPECT_FALSE(take("t3").contains("referenceIds")) << "a silent appearance never gets the sheet";
  EXPECT_TRUE(mediaFiles().count(file));

  editCharacterDescription(engine(), chapter, "Mara", "");
  EXPECT_EQ(stored()["characters"][0]["description"], "");
  setCharacterAppearances(engine(), chapter, "Mara", {"t2"});
  EXPECT_EQ(take("t2")["silentCharacters"], json::array({"Mara"}));
  EXPECT_EQ(take("t3")["silentCharacters"], json::array());
  EXPECT_EQ(take("t1")["referenceIds"], json::array({reference["id"]})) << "she speaks there: her sheet stays";
}

TEST_F(SheetAcceptanceTest, AnUploadWhoseSaveFailsKeepsNoFile) {
  damageFirstTake();
  const auto files = mediaFiles();
  const auto before = library.collections();
  EXPECT_NE(test::failureMessage([&] {
              uploadCharacterSheet(engine(), chapter, "Mara", upload("s.png", test::encodedImage(".png")), {});
            }),
            "(no failure)");
  EXPECT_EQ(mediaFiles(), files);
  EXPECT_EQ(library.collections(), before);
}
