// A take the library can't read fails every reader that hands it out with the same kind of
// sentence, whichever feature reads it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "TestSupport/ChapterLibrary.hpp"
#include "TestSupport/FailureMessage.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframeEditor.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframeVersions.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/MediaReferences.hpp"
#include "VellumbrightCore/Library/TakeWindows.hpp"

namespace vb {
namespace {

using nlohmann::json;
using test::chapterA;

// Saves a chapter of three takes, then lets a test swap in a damaged document behind the library's
// back. `good` is a copy of take-1 read before any damage, for the calls that need a valid take as
// an argument.
class StoredTakeReaders : public ::testing::Test {
 protected:
  StoredTakeReaders() {
    json project = test::chapterDocument(chapterA, 3);
    // take-1 has a keyframe, so the other takes' editors offer it.
    project["keyframes"] = json::array({{{"id", "k1"}, {"shotId", "take-1"}, {"file", "k1.png"}, {"createdAt", "2026-01-01"}}});
    library.media(chapterA, "k1.png");
    save(engine, project, 0);
    good = project["shots"][1].get<Take>();
  }

  // Stores `project` in place of the chapter's document as an earlier version of the program
  // would have left it: the pieces hold the document and the take index is due for a rebuild.
  void storeAsFound(const json& project) {
    // The replacement piece is filed under the generation the head already names, because the
    // update below leaves that field alone.
    const json head = library.head(chapterA);
    // A limit of 0 deletes every match, so the one piece inserted next is the chapter's whole
    // text.
    engine.command({{"delete", "native_parts"}, {"deletes", json::array({{{"q", {{"project", chapterA}}}, {"limit", 0}}})}});
    engine.command({{"insert", "native_parts"},
                    {"documents", json::array({{{"_id", "piece-0"},
                                                {"project", chapterA},
                                                {"generation", head["generation"]},
                                                {"index", 0},
                                                {"text", project.dump()}}})}});
    engine.command({{"delete", "native_take_rows"}, {"deletes", json::array({{{"q", json::object()}, {"limit", 0}}})}});
    // `parts` has to match the single piece inserted above. Index version 1 is older than the
    // version 2 a rebuilt index carries, so the next read goes back to the document and not to
    // rows written by the earlier save.
    engine.command({{"update", "native_projects"},
                    {"updates", json::array({{{"q", {{"_id", chapterA}}},
                                              {"u", {{"$set", {{"parts", 1}, {"takeIndexVersion", 1}}}}}}})}});
  }

  // `engine` is a reference into `library`, so `library` must stay declared first: members are
  // initialised in declaration order.
  test::ChapterLibrary library;
  NativeEngine& engine = *library.engine;
  Take good;
};

TEST_F(StoredTakeReaders, ATakeWhoseTitleIsNotTextFailsEveryReaderOfTakes) {
  struct Reader {
    const char* name;
    std::function<void()> read;
  };
  // Some readers ask for take-1 or a range that includes it. Others ask for take-0 or take-2 and
  // meet take-1 only because its keyframe is offered to them. Locking and editing are handed the
  // undamaged `good`, so their failure comes from the stored take and not from the argument.
  const std::vector<Reader> readers = {
      {"page of takes", [&] { takes(engine, chapterA, std::nullopt); }},
      {"take window", [&] { takeWindow(engine, chapterA, 0, 3); }},
      {"one indexed take", [&] { indexedTake(engine, chapterA, "take-1"); }},
      {"timeline page", [&] { timelinePage(engine, chapterA, 0, std::nullopt); }},
      {"keyframe editor of the take", [&] { keyframeEditor(engine, chapterA, "take-1"); }},
      {"keyframe editor offering the take's keyframe", [&] { keyframeEditor(engine, chapterA, "take-0"); }},
      {"keyframe copy sources offering the take's keyframe", [&] { keyframeCopySources(engine, chapterA, "take-2"); }},
      {"locking the take", [&] { setTakeLocked(engine, chapterA, good, true); }},
      {"editing the take", [&] { editTake(engine, chapterA, good, "T", "Text", "Visual", "Prompt"); }},
  };
  json project = load(engine, chapterA).project;
  // A number is still valid JSON, so the document parses and the failure comes only when the take
  // is read from it.
  project["shots"][1]["title"] = 7;
  storeAsFound(project);
  // Taken after the damage and compared after each reader. A failed call must leave the pieces as
  // they were, which also means that every reader in the loop meets the same document.
  const auto stored = library.rows("native_parts");

  for (const Reader& reader : readers) {
    SCOPED_TRACE(reader.name);
    EXPECT_EQ(test::failureMessage(reader.read), R"(Can't read the take: "title" is not text.)");
    EXPECT_EQ(library.rows("native_parts"), stored);
  }
}

// A missing title is treated more gently than a mistyped one where the take is only a source of
// keyframes: the offer is kept under the name "Take". Reading the take itself still fails.
TEST_F(StoredTakeReaders, ReadersThatOfferAnotherTakeStillNameAnUntitledOneTake) {
  json project = load(engine, chapterA).project;
  project["shots"][1].erase("title");
  storeAsFound(project);

  const NativeKeyframeEditorState editor = keyframeEditor(engine, chapterA, "take-0");
  ASSERT_EQ(editor.supportingCandidates.size(), 1u);
  EXPECT_EQ(editor.supportingCandidates[0].takeTitle, "Take");
  const std::vector<NativeKeyframeCopySource> sources = keyframeCopySources(engine, chapterA, "take-2");
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0].takeTitle, "Take");
  // The take itself is not a whole take any more.
  EXPECT_EQ(test::failureMessage([&] { takes(engine, chapterA, std::nullopt); }),
            R"(Can't read the take: "title" is missing.)");
}

}  // namespace
}  // namespace vb
