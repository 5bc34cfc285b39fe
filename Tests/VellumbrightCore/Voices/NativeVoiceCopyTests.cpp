/*
 * Checks how voices are carried from one chapter to another. voiceCopyPlan works out who would get
 * which voice and why others are skipped, copyVoices applies such a match to a whole chapter, and
 * inheritVoice gives one character the voice of another. The copy fixture saves a target and a
 * source chapter whose characters each lead to a different outcome, and tests reload the target to
 * see what was written. A second fixture starts with an empty library and checks which chapters
 * voiceSources offers to copy from, and in what order.
 */
#include "VellumbrightCore/Voices/NativeVoiceCopy.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/Clock.hpp"
#include "TestSupport/ChapterLibrary.hpp"
#include "TestSupport/FailureMessage.hpp"
#include "VellumbrightCore/Books/Books.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Voices/NativeVoiceCasting.hpp"

namespace vb {
namespace {

using Json = nlohmann::json;
using Plan = NativeVoiceCopyPlan;
using Skips = std::vector<std::pair<std::string, std::string>>;

// A character with a voice id but no details about the voice. Where a voice name is shown, the id
// has to stand in for it, as in m1 for Mara.
Json voiced(const std::string& name, const std::string& voice) { return {{"name", name}, {"elevenLabsVoiceId", voice}}; }

// Chapter A is the target; chapter B, of another book and without a chapter name, the source.
class NativeVoiceCopyTest : public ::testing::Test {
 protected:
  // Each target character stands for one outcome: Mara has no voice and gets one, Ben has another
  // voice, Ann already has the same one, Kit appears twice in the source, Zoe does not appear
  // there, and Ola's voice there is empty.
  NativeVoiceCopyTest() {
    Json target = test::chapterDocument(test::chapterA, 1);
    target["characters"] = Json::array({{{"name", "Mara"}, {"description", "A fisherwoman"}},
                                        voiced("Ben", "b0"),
                                        {{"name", "Ann"}, {"elevenLabsVoiceId", "a1"}, {"voiceTraits", ownTraits}},
                                        {{"name", "Kit"}},
                                        {{"name", "Zoe"}},
                                        {{"name", "Ola"}}});
    save(*library.engine, target, 0);

    Json source = test::chapterDocument(test::chapterB, 1);
    // With no chapter name, the recorded origin reads "Another chapter". The book title set on the
    // next line is not used in its place.
    source.erase("chapter");
    source["title"] = "Another Book";
    // Names here differ in case and outer spaces from the target's, so a match needs both to be
    // ignored. Kit and KIT then fall under one key.
    source["characters"] = Json::array({{{"name", " MARA "}, {"elevenLabsVoiceId", "m1"}, {"voiceTraits", sourceTraits}},
                                        {{"name", "Ben"},
                                         {"elevenLabsVoiceId", "b1"},
                                         {"elevenLabsVoice", {{"name", "Bertie"}, {"libraryVoiceId", "lb1"}, {"auto", true}}},
                                         {"voiceTraits", sourceTraits}},
                                        voiced("ann", "a1"),
                                        voiced("Kit", "k1"),
                                        voiced("KIT", "k2"),
                                        {{"name", "Ola"}, {"elevenLabsVoiceId", ""}}});
    save(*library.engine, source, 0);
  }

  // Reloads the chapter and compares the name exactly. An unknown name gives a null value, so the
  // expectations on it fail instead of reading another character.
  Json character(const std::string& name) {
    const Json chapter = load(*library.engine, test::chapterA).project;
    for (const Json& record : chapter["characters"])
      if (record["name"] == name) return record;
    return nullptr;
  }
  // The test clock moves when a test changes it, so this gives the time of a copy as long as the
  // clock is not moved in between.
  std::string stamp() const { return platform::Clock::iso8601(library.clock); }

  // The two sets of traits differ, so a test can tell whose were kept.
  const Json ownTraits = {{"gender", "female"}, {"inferredAt", "2026-01-01T00:00:00Z"}};
  const Json sourceTraits = {{"gender", "male"}, {"accent", "irish"}, {"inferredAt", "2026-02-01T00:00:00Z"}};
  test::ChapterLibrary library;
};

// Covers the plan with and without overwriting. Skipped characters come in the order of the
// target's list, and each has a single reason.
TEST_F(NativeVoiceCopyTest, APlanMatchesCharactersByNameKeyAndSaysWhyTheOthersAreSkipped) {
  const Skips skipped = {{"Ben", "Keeping its current voice"}, {"Ann", "Already uses this voice"},
                         {"Kit", "Ambiguous character name"},  {"Zoe", "No matching character"},
                         {"Ola", "Source has no voice"}};
  const auto before = library.collections();
  // An entry holds the target's name, its present voice, the new voice id and the name to show.
  // Mara has no voice yet, so the second is empty.
  EXPECT_EQ(voiceCopyPlan(*library.engine, test::chapterA, test::chapterB, false),
            (Plan{{{"Mara", "", "m1", "m1"}}, skipped}));

  Skips stillSkipped = skipped;
  // Removes Ben, the first entry. Overwriting changes the outcome for him alone: Ann is still
  // skipped because her voice would stay the same, and the other three have no clear voice to
  // take.
  stillSkipped.erase(stillSkipped.begin());
  EXPECT_EQ(voiceCopyPlan(*library.engine, test::chapterA, test::chapterB, true),
            (Plan{{{"Mara", "", "m1", "m1"}, {"Ben", "b0", "b1", "Bertie"}}, stillSkipped}));
  // Planning must leave the library exactly as it was, with or without overwriting.
  EXPECT_EQ(library.collections(), before);
}

// Ambiguity on the target's side: the source has a single Ben, but two targets share his key, so
// neither gets the voice.
TEST_F(NativeVoiceCopyTest, TwoTargetsWithOneNameKeyAreBothAmbiguousAndNamelessCharactersMatch) {
  LoadedChapter target = load(*library.engine, test::chapterA);
  // The last character has no name at all. Its key is empty, like that of the source name made of
  // two spaces added below, so the two match.
  target.project["characters"] = Json::array({{{"name", "Ben"}}, {{"name", "ben "}}, {{"role", "extra"}}});
  // Saves against the revision just loaded, as the chapter already exists.
  save(*library.engine, target.project, target.revision);
  LoadedChapter source = load(*library.engine, test::chapterB);
  source.project["characters"].push_back({{"name", "  "}, {"elevenLabsVoiceId", "n1"}});
  save(*library.engine, source.project, source.revision);

  // The reasons show the names as they are written, so the trailing space in the second one stays.
  EXPECT_EQ(voiceCopyPlan(*library.engine, test::chapterA, test::chapterB, false),
            (Plan{{{"", "", "n1", "n1"}}, {{"Ben", "Ambiguous character name"}, {"ben ", "Ambiguous character name"}}}));
}

// Without overwriting, Mara is the one character copied, and the result is that count.
TEST_F(NativeVoiceCopyTest, CopyingGivesMatchedCharactersTheSourceVoiceWithItsOrigin) {
  EXPECT_EQ(copyVoices(*library.engine, test::chapterA, test::chapterB, false), 1);
  const Json mara = character("Mara");
  EXPECT_EQ(mara["elevenLabsVoiceId"], "m1");
  // Compares the whole object, so an extra key would fail too. The voice name falls back to the
  // id, and the source character's name keeps its spaces and capitals.
  EXPECT_EQ(mara["elevenLabsVoice"], Json({{"name", "m1"},
                                           {"inheritedFromChapter", test::chapterB},
                                           {"inheritedFromCharacter", " MARA "},
                                           {"inheritedFromChapterTitle", "Another chapter"},
                                           {"auto", false},
                                           {"chosenAt", stamp()}}));
  EXPECT_THAT(mara["elevenLabsVoice"]["chosenAt"].get<std::string>(), ::testing::EndsWith("Z"));
  // Mara had no traits of her own, so she takes the source's along with the voice. Her description
  // is not touched.
  EXPECT_EQ(mara["voiceTraits"], sourceTraits);
  EXPECT_EQ(mara["description"], "A fisherwoman");
  EXPECT_EQ(NativeVoiceCasting::chosen(mara)->inheritedFrom, "Another chapter \u00b7  MARA ");
  EXPECT_EQ(character("Ben")["elevenLabsVoiceId"], "b0");

  // Nothing left to copy: nothing is written.
  const auto before = library.collections();
  // Mara now has the source's voice and counts as already using it. With no one left to copy, the
  // chapter is not saved again.
  EXPECT_EQ(copyVoices(*library.engine, test::chapterA, test::chapterB, false), 0);
  EXPECT_EQ(library.collections(), before);
}

// inheritVoice replaces a voice the target already has, and the source character may have a
// different name: Ann takes Ben's.
TEST_F(NativeVoiceCopyTest, ARecastKeepsTheTargetsOwnTraitsAndTheSourcesVoiceDetails) {
  LoadedChapter source = load(*library.engine, test::chapterB);
  source.project["chapter"] = "Chapter 4";
  save(*library.engine, source.project, source.revision);
  // Moves the clock on, so the time of choice must come from this call and not from when the
  // chapters were saved.
  library.clock += 90;
  inheritVoice(*library.engine, test::chapterA, "ANN", test::chapterB, "Ben");
  const Json ann = character("Ann");
  EXPECT_EQ(ann["elevenLabsVoiceId"], "b1");
  // The voice's name and library id come along, but the automatic flag, true in the source,
  // becomes false. The origin now gives the chapter name set above.
  EXPECT_EQ(ann["elevenLabsVoice"], Json({{"name", "Bertie"},
                                          {"libraryVoiceId", "lb1"},
                                          {"inheritedFromChapter", test::chapterB},
                                          {"inheritedFromCharacter", "Ben"},
                                          {"inheritedFromChapterTitle", "Chapter 4"},
                                          {"auto", false},
                                          {"chosenAt", stamp()}}));
  // Ann had traits already, so Ben's do not replace them.
  EXPECT_EQ(ann["voiceTraits"], ownTraits);

  // Neither side has traits: none are written.
  inheritVoice(*library.engine, test::chapterA, "Zoe", test::chapterB, "kit");
  EXPECT_FALSE(character("Zoe").contains("voiceTraits"));
  // Two source characters answer to kit. A plan would call that ambiguous, but here the first in
  // the list is taken.
  EXPECT_EQ(character("Zoe")["elevenLabsVoiceId"], "k1") << "the first of two matching characters";
}

// Each refusal is an error with a message for the user, and the library must be the same after it
// as before.
TEST_F(NativeVoiceCopyTest, RefusedCopiesWriteNothing) {
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string message;
  };
  NativeEngine& engine = *library.engine;
  // Ola, whose source voice is empty, and Eve, who is not in the source, get the same wording.
  // Naming the same chapter twice is refused by all three functions.
  const std::vector<Case> cases = {
      {"a target that is not there", [&] { inheritVoice(engine, test::chapterA, "Nobody", test::chapterB, "Ben"); },
       "Character not found."},
      {"a source without a voice", [&] { inheritVoice(engine, test::chapterA, "Ola", test::chapterB, "Ola"); },
       "Ola has no voice in that chapter."},
      {"a source that is not there", [&] { inheritVoice(engine, test::chapterA, "Ola", test::chapterB, "Eve"); },
       "Eve has no voice in that chapter."},
      {"the same chapter to inherit", [&] { inheritVoice(engine, test::chapterA, "Ola", test::chapterA, "Ben"); },
       "Choose another chapter."},
      {"the same chapter to plan", [&] { voiceCopyPlan(engine, test::chapterA, test::chapterA, true); },
       "Choose another chapter."},
      {"the same chapter to copy", [&] { copyVoices(engine, test::chapterA, test::chapterA, true); },
       "Choose another chapter."},
      {"a source chapter that is not there",
       [&] { copyVoices(engine, test::chapterA, "0c9b8a7d-6e5f-4a3b-8c2d-1e0f9a8b7c6d", true); }, "Chapter not found."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one library, so the snapshot is taken afresh for each and a write is tied to
    // the case that caused it.
    const auto before = library.collections();
    EXPECT_EQ(test::failureMessage(c.call), c.message);
    EXPECT_EQ(library.collections(), before);
  }
}

class NativeVoiceSourcesTest : public ::testing::Test {
 protected:
  // Saves a new chapter and returns its id, so the expected lists can refer to it. With a book,
  // both its id and its title go into the document; without one, no book id is set here.
  std::string add(const std::string& id, const std::optional<BookRow>& book, const std::string& chapter,
                  const Json& characters) {
    Json document = test::chapterDocument(id, 0, chapter);
    if (book) {
      document["bookId"] = book->id;
      document["title"] = book->title;
    }
    document["characters"] = characters;
    save(*library.engine, document, 0);
    return id;
  }

  test::ChapterLibrary library;
};

// Chapters of the asking chapter's own book come first, then the rest. Within a book, numbers in
// chapter names are compared as numbers.
TEST_F(NativeVoiceSourcesTest, OtherChaptersWithVoicesAreListedTheirOwnBookFirst) {
  const BookRow one = ensureBook(*library.engine, "Book One");
  const BookRow two = ensureBook(*library.engine, "Book Two");
  // The chapter that asks has a voice too, but must not be offered to itself.
  const std::string asked = add(test::chapterA, one, "Chapter 3", Json::array({voiced("Ann", "a0")}));
  // Two of the four characters count here. The one whose name is a number and the one without a
  // voice are left out. Ann is shown with her voice's name and Cy with the bare id.
  const std::string tenth = add("10000000-0000-4000-8000-000000000010", one, "Chapter 10",
                                Json::array({{{"name", 5}, {"elevenLabsVoiceId", "x"}},
                                             {{"name", "Ann"}, {"elevenLabsVoiceId", "a1"}, {"elevenLabsVoice", {{"name", "Aoife"}}}},
                                             {{"name", "Bo"}},
                                             voiced("Cy", "c1")}));
  // Added after Chapter 10 but listed before it. Sorting as plain text would put 10 first.
  const std::string second = add("20000000-0000-4000-8000-000000000002", one, "Chapter 2", Json::array({voiced("Ann", "a2")}));
  const std::string other = add("30000000-0000-4000-8000-000000000001", two, "Chapter 1", Json::array({voiced("Dee", "d1")}));
  // No character here has both a usable name and a voice, so the chapter does not appear at all.
  add("40000000-0000-4000-8000-000000000004", one, "Chapter 4",
      Json::array({{{"name", "Eve"}}, {{"name", "Fay"}, {"elevenLabsVoiceId", ""}}, {{"name", Json::array()}, {"elevenLabsVoiceId", "z"}}}));
  const std::string broken = add("50000000-0000-4000-8000-000000000005", one, "Chapter 5", Json::array({voiced("Gus", "g1")}));
  // A limit of 0 deletes all matching parts, which leaves a chapter that can't be loaded. The list
  // must pass over it and still offer the others.
  library.engine->command({{"delete", "native_parts"}, {"deletes", Json::array({{{"q", {{"project", broken}}}, {"limit", 0}}})}});

  const std::vector<NativeVoiceSource> expected = {
      {second, "Chapter 2", "Book One", true, {{"Ann", "a2", "a2"}}},
      {tenth, "Chapter 10", "Book One", true, {{"Ann", "a1", "Aoife"}, {"Cy", "c1", "c1"}}},
      {other, "Chapter 1", "Book Two", false, {{"Dee", "d1", "d1"}}},
  };
  EXPECT_EQ(voiceSources(*library.engine, asked), expected);

  // A chapter of no book compares by chapter name alone.
  LoadedChapter loaded = load(*library.engine, asked);
  // Without a book id no other chapter counts as the same book. Chapter 1 of Book Two, last
  // before, now comes first.
  loaded.project.erase("bookId");
  save(*library.engine, loaded.project, loaded.revision);
  std::vector<std::string> order;
  for (const NativeVoiceSource& source : voiceSources(*library.engine, asked)) {
    order.push_back(source.chapter);
    EXPECT_FALSE(source.sameBook);
  }
  EXPECT_EQ(order, std::vector<std::string>({"Chapter 1", "Chapter 2", "Chapter 10"}));

  // A damaged chapter is passed over as a source, but asking on its behalf is an error.
  EXPECT_EQ(test::failureMessage([&] { voiceSources(*library.engine, broken); }),
            "Chapter metadata is incomplete. Restore a backup.");
}

// The chapter's own voices do not count, and neither does a second chapter whose character has no
// voice.
TEST_F(NativeVoiceSourcesTest, ALibraryWithoutOtherVoicesListsNothing) {
  add(test::chapterA, std::nullopt, "Chapter 1", Json::array({voiced("Ann", "a0")}));
  EXPECT_TRUE(voiceSources(*library.engine, test::chapterA).empty());
  add(test::chapterB, std::nullopt, "Chapter 2", Json::array({{{"name", "Ann"}}}));
  EXPECT_TRUE(voiceSources(*library.engine, test::chapterA).empty());
}

}  // namespace
}  // namespace vb
