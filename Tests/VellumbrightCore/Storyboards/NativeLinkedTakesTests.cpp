#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "StoryboardLibrary.hpp"
#include "TestSupport/FailureMessage.hpp"
#include "VellumbrightCore/Storyboards/NativeLinkedTakes.hpp"

using namespace vb;
using nlohmann::json;

namespace {

class LinkedTakes : public test::StoryboardLibraryTest {
 protected:
  // Takes "1" to "10"; Anna speaks 3, is silent in 5 and linked by her sheet in 7; the object
  // Anna (a doll) appears in 9; the lamp in 2 by name and in 4 by its sheet; a style picture
  // named Anna is linked to 4. Take 6 has no role.
  void SetUp() override {
    json shots = json::array();
    for (int n = 1; n <= 10; ++n) {
      json take = {{"id", std::to_string(n)}, {"number", n}, {"role", "NARRATOR"}};
      if (n == 6) take.erase("role");
      shots.push_back(take);
    }
    shots[2]["role"] = "Anna";
    shots[4]["silentCharacters"] = {" ANNA "};
    shots[6]["referenceIds"] = {"r1"};
    shots[8]["objectNames"] = {"Anna"};
    shots[1]["objectNames"] = {"  the  lamp "};
    shots[3]["referenceIds"] = {"r2", "r3"};
    shots[9]["silentCharacters"] = {"Ben", "\uFB01ona"};  // "ﬁona", with the fi ligature
    shots.push_back({{"number", 11}, {"role", "Anna"}});  // no id: never listed
    storeAsWritten({{"shots", shots},
           {"references",
            {{{"id", "r1"}, {"kind", "character"}, {"name", "\uFF21\uFF2E\uFF2E\uFF21"}},  // full-width ANNA
             {{"id", "r2"}, {"kind", "object"}, {"name", "The Lamp"}},
             {{"id", "r3"}, {"kind", "style"}, {"name", "Anna"}}}}});
  }

  std::vector<std::string> linked(const std::vector<NativeLinkedAsset>& assets, bool matchAll = false,
                                  bool speakingOnly = false) {
    return linkedTakeIDs(engine(), chapter, assets, matchAll, speakingOnly);
  }
};

using Ids = std::vector<std::string>;

TEST_F(LinkedTakes, TakesLinkedToCharactersAndObjects) {
  const NativeLinkedAsset anna{"character", "anna"};
  const NativeLinkedAsset doll{"object", "anna"};
  const NativeLinkedAsset lamp{"object", "The lamp"};
  struct Case {
    const char* name;
    std::vector<NativeLinkedAsset> assets;
    bool matchAll;
    bool speakingOnly;
    Ids takes;
  };
  const std::vector<Case> cases = {
      {"a character by role, silent name and sheet", {anna}, false, false, {"3", "5", "7"}},
      {"a character where it speaks", {anna}, false, true, {"3"}},
      {"an object by name", {doll}, false, false, {"9"}},
      {"an object by name and by sheet", {lamp}, false, false, {"2", "4"}},
      {"objects ignore speaking only", {lamp}, false, true, {"2", "4"}},
      {"any of two assets, in take order, each once", {lamp, anna, {"character", "ANNA"}}, false, false, {"2", "3", "4", "5", "7"}},
      {"all of two assets, one linked nowhere", {anna, {"object", "Lamp"}}, true, false, {}},
      {"all of two assets linked to one take", {{"character", "narrator"}, lamp}, true, false, {"2", "4"}},
      {"a compatibility form", {{"character", "FIONA"}}, false, false, {"10"}},
      {"an empty name matches takes without a role", {{"character", "  "}}, false, false, {"6"}},
      {"no assets", {}, false, false, {}},
      {"no assets, all required", {}, true, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(linked(c.assets, c.matchAll, c.speakingOnly), c.takes);
  }
}

TEST_F(LinkedTakes, ASheetLinksOnlyAssetsOfItsOwnKind) {
  // r3, a style picture named Anna, links take 4 to no character named Anna.
  EXPECT_EQ(linked({{"character", "Anna"}}), (Ids{"3", "5", "7"}));
  EXPECT_EQ(linked({{"style", "Anna"}}), (Ids{"3", "4", "5"}));

  // An object sheet named like the character links take 8 to the object only, and the
  // character's sheet links take 7 to the character only.
  json document = stored();
  document["references"].push_back({{"id", "r4"}, {"kind", "object"}, {"name", "anna"}});
  document["shots"][7]["referenceIds"] = {"r4"};
  storeAsWritten(document);
  EXPECT_EQ(linked({{"character", "Anna"}}), (Ids{"3", "5", "7"}));
  EXPECT_EQ(linked({{"object", "Anna"}}), (Ids{"8", "9"}));
}

TEST_F(LinkedTakes, AChapterThatCannotBeReadFails) {
  EXPECT_EQ(test::failureMessage([&] { linkedTakeIDs(engine(), test::chapterB, {{"character", "Anna"}}, false, false); }),
            "Chapter not found.");
}

}  // namespace
