#pragma once
// A real library holding one chapter, stored exactly as a test writes it (no fields filled in),
// with real PNG pictures in its media folder, for the storyboard suites.
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TestSupport/ChapterLibrary.hpp"
#include "TestSupport/Images.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"

namespace vb::test {

class StoryboardLibraryTest : public ::testing::Test {
 protected:
  NativeEngine& engine() { return *library.engine; }
  const std::string chapter = chapterA;

  // Saves the chapter document (its "_id" set) over whatever is stored. Takes get the fields
  // every stored take has where the test leaves them out, as the library's take index needs.
  void store(nlohmann::json document) {
    document["_id"] = chapter;
    if (document.contains("shots")) {
      const nlohmann::json filler = takeObject(0);
      for (auto& take : document["shots"]) {
        for (const auto& [key, value] : filler.items()) {
          if (!take.contains(key)) take[key] = value;
        }
      }
    }
    std::int64_t revision = 0;
    try {
      revision = load(engine(), chapter).revision;
    } catch (const std::exception&) {
    }
    save(engine(), document, revision);
  }

  // Stores the document exactly as written, takes without the fields a save would insist on
  // included, as a library written by an older version may hold it: an empty chapter is saved,
  // then its stored text replaced. Only for suites that read the chapter.
  void storeAsWritten(nlohmann::json document) {
    document["_id"] = chapter;
    store(nlohmann::json::object());
    const nlohmann::json head = library.head(chapter);
    ASSERT_EQ(head["parts"], 1);
    const nlohmann::json update = {{"q", {{"project", chapter}, {"generation", head["generation"]}}},
                                   {"u", {{"$set", {{"text", document.dump()}}}}}};
    engine().command({{"update", "native_parts"}, {"updates", nlohmann::json::array({update})}});
    ASSERT_EQ(load(engine(), chapter).project, document);
  }
  nlohmann::json stored() { return load(engine(), chapter).project; }

  std::filesystem::path mediaFolder() { return library.dir.path() / chapter / "media"; }
  // A real PNG in the media folder.
  std::filesystem::path picture(const std::string& name) { return library.media(chapter, name, encodedImage(".png")); }
  std::set<std::string> mediaFiles() {
    std::set<std::string> names;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(mediaFolder(), ignored)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  ChapterLibrary library;
};

inline nlohmann::json keyframeVersion(const std::string& id, const std::string& take, const std::string& file,
                                      nlohmann::json extra = nlohmann::json::object()) {
  nlohmann::json entry = {{"id", id}, {"shotId", take}, {"file", file}, {"createdAt", "2026-01-01T00:00:00Z"}};
  entry.update(extra);
  return entry;
}

}  // namespace vb::test
