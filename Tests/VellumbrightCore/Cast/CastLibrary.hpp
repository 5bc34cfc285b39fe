#pragma once
// A real library with one chapter for the cast suites, whose takes keep exactly the links a
// test gives them.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "VellumbrightCore/Keyframes/KeyframeLibrary.hpp"

namespace vb::test {

class CastLibraryTest : public KeyframeLibraryTest {
 protected:
  // Saves `document` as the chapter (or as `id`); takes get the fields every stored take has
  // where the test leaves them out, except an id.
  void put(nlohmann::json document, const std::string& id = "") {
    const std::string chapterID = id.empty() ? chapter : id;
    document["_id"] = chapterID;
    if (document.contains("shots")) {
      const nlohmann::json filler = takeObject(0);
      for (auto& take : document["shots"]) {
        for (const auto& [key, value] : filler.items()) {
          if (key != "id" && !take.contains(key)) take[key] = value;
        }
      }
    }
    std::int64_t revision = 0;
    try {
      revision = load(engine(), chapterID).revision;
    } catch (const std::exception&) {
    }
    save(engine(), document, revision);
  }
  // Damages the stored chapter the way a broken disk or an old program might: its first take
  // loses its speaker, so the chapter still loads but can no longer be saved.
  void damageFirstTake() {
    const nlohmann::json head = library.head(chapter);
    auto pieces = library.rows("native_parts", {{"project", chapter}, {"generation", head["generation"]}});
    ASSERT_EQ(pieces.size(), 1u);
    nlohmann::json document = nlohmann::json::parse(pieces[0]["text"].get<std::string>());
    document["shots"][0].erase("role");
    engine().command({{"update", "native_parts"},
                      {"updates", {{{"q", {{"_id", pieces[0]["_id"]}}}, {"u", {{"$set", {{"text", document.dump()}}}}}}}}});
  }
  nlohmann::json storedChapter(const std::string& id) { return load(engine(), id).project; }
  std::filesystem::path mediaOf(const std::string& id) { return library.dir.path() / id / "media"; }
};

}  // namespace vb::test
