#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TestSupport/Images.hpp"
#include "TestSupport/TempDir.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframes.hpp"

using namespace vb;
using nlohmann::json;

TEST(NativeKeyframes, SelectedFrame) {
  const json frames = json::array({
      {{"id", "A"}, {"shotId", "t1"}},
      {{"id", "B"}, {"shotId", "t1"}, {"position", "start"}},
      {{"id", "C"}, {"shotId", "t1"}, {"position", "end"}},
      {{"id", "D"}, {"shotId", "t2"}, {"position", "end"}},
      {{"id", "E"}, {"shotId", "t3"}, {"position", 1}},
      {{"id", "F"}},
      {{"id", "G"}, {"shotId", "t1"}},
      "not a record",
  });
  struct Case {
    const char* name;
    json take;
    std::optional<std::string> id;
  };
  const std::vector<Case> cases = {
      {"no keyframeId: the newest version not marked end", {{"id", "t1"}}, "G"},
      {"keyframeId names a version of the take", {{"id", "t1"}, {"keyframeId", "A"}}, "A"},
      {"keyframeId may name a closing version", {{"id", "t1"}, {"keyframeId", "C"}}, "C"},
      {"keyframeId names a deleted version: none, even with others", {{"id", "t1"}, {"keyframeId", "Z"}}, std::nullopt},
      {"keyframeId null: none", {{"id", "t1"}, {"keyframeId", nullptr}}, std::nullopt},
      {"keyframeId of another type: none", {{"id", "t1"}, {"keyframeId", 3}}, std::nullopt},
      {"keyframeId naming another take's version: none", {{"id", "t1"}, {"keyframeId", "D"}}, std::nullopt},
      {"only closing versions: none", {{"id", "t2"}}, std::nullopt},
      {"a position that is not text qualifies", {{"id", "t3"}}, "E"},
      {"a version without shotId belongs to a take without id", json::object(), "F"},
      {"no versions", {{"id", "t9"}}, std::nullopt},
  };
  const NativeKeyframes::VersionsByTake versions(frames);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json* frame = NativeKeyframes::selectedFrame(c.take, frames);
    EXPECT_EQ(frame ? std::optional<std::string>((*frame)["id"].get<std::string>()) : std::nullopt, c.id);
    // The versions by take choose the very same record.
    EXPECT_EQ(NativeKeyframes::selectedFrame(c.take, versions), frame);
  }
  EXPECT_EQ(NativeKeyframes::selectedFrame({{"id", "t1"}}, json::object()), nullptr);
  const json notAList = json::object();
  EXPECT_EQ(NativeKeyframes::selectedFrame({{"id", "t1"}}, NativeKeyframes::VersionsByTake(notAList)), nullptr);
}

TEST(NativeKeyframes, SelectedFrameOfOpeningAOpeningBClosingC) {
  const json frames = json::array({{{"id", "A"}, {"shotId", "t"}},
                                   {{"id", "B"}, {"shotId", "t"}},
                                   {{"id", "C"}, {"shotId", "t"}, {"position", "end"}}});
  ASSERT_NE(NativeKeyframes::selectedFrame({{"id", "t"}}, frames), nullptr);
  EXPECT_EQ((*NativeKeyframes::selectedFrame({{"id", "t"}}, frames))["id"], "B");
}

TEST(NativeKeyframes, NameIsTheNormalForm) {
  struct Case {
    json value;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"  Anna    Lee \n", "anna lee"},
      {"\uFF2D\uFF21\uFF32\uFF21", "mara"},            // full-width capitals
      {"\u00C9LISE", "\u00E9lise"},                    // the accent stays
      {"O\u2019Brien", "o\u2019brien"},                // the curly apostrophe stays
      {"  \uFF21\uFF2E\uFF2E\uFF21\u00A0 Lee ", "anna lee"},
      {"  Anna\u3000 Maria \n", "anna maria"},        // an ideographic space inside a run of blanks
      {"\u00C9", "\u00E9"},
      {"\uFB01", "fi"},                                 // the ligature is split
      {"\u2019", "\u2019"},
      {"Anna\u2028\t Lee\u2029", "anna lee"},          // line and paragraph separators are white space
      {"  \n\u3000 ", ""},
      {3.5, ""},
      {true, ""},
      {42, ""},
      {nullptr, ""},
      {json::array({"Anna"}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(NativeKeyframes::name(c.value), c.key);
    EXPECT_EQ(NativeKeyframes::nameKeyOf(json{{"role", c.value}}, "role"), c.key);
  }
  EXPECT_EQ(NativeKeyframes::nameKeyOf(json{{"name", " Anna "}}), "anna");
  EXPECT_EQ(NativeKeyframes::nameKeyOf(json::object()), "");
  EXPECT_EQ(NativeKeyframes::nameKeyOf(json("Anna")), "") << "a document that is not an object names nothing";
  EXPECT_EQ(NativeKeyframes::name(std::string("Anna  Lee")), "anna lee");
  EXPECT_EQ(NativeKeyframes::name("e\u0301"), NativeKeyframes::name("\u00E9")) << "composed and decomposed match";
}

TEST(NativeKeyframes, ImageTypeFromBytes) {
  vb::test::TempDir dir;
  // A PNG that carries a JPEG name is still a PNG: the bytes decide.
  vb::test::writeFile(dir / "x.jpg", vb::test::encodedImage(".png"));
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> type;
  };
  const std::vector<Case> cases = {
      {"png file named .jpg", vb::test::readFile(dir / "x.jpg"), "image/png"},
      {"jpeg", vb::test::encodedImage(".jpg"), "image/jpeg"},
      {"webp", vb::test::encodedImage(".webp"), "image/webp"},
      {"gif", vb::test::gifImage(), std::nullopt},
      {"tiff", vb::test::encodedImage(".tif"), std::nullopt},
      {"empty", "", std::nullopt},
      {"text", "hello", std::nullopt},
      {"the PNG signature decides, nothing is decoded", std::string("\x89PNG\r\n\x1a\n", 8) + "not pixels", "image/png"},
      {"the JPEG start", "\xFF\xD8\xFF", "image/jpeg"},
      {"RIFF, four bytes, WEBP", "RIFF\x01\x02\x03\x04WEBP", "image/webp"},
      {"a RIFF that is a WAVE", "RIFF\x01\x02\x03\x04WAVEfmt ", std::nullopt},
      {"a PNG signature cut short", std::string("\x89PNG\r\n\x1a", 7), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NativeKeyframes::imageType(c.bytes), c.type);
  }
}

TEST(NativeKeyframes, MimeFromFileName) {
  struct Case {
    const char* name;
    const char* mime;
  };
  for (const Case& c : std::vector<Case>{{"a.jpg", "image/jpeg"},
                                         {"A.JPEG", "image/jpeg"},
                                         {"x.WebP", "image/webp"},
                                         {"x.gif", "image/png"},
                                         {"a.gif", "image/png"},
                                         {"a", "image/png"},
                                         {"noextension", "image/png"},
                                         {"folder.jpg/picture", "image/png"},
                                         {"/media/keyframe-1.jpeg", "image/jpeg"},
                                         {"", "image/png"}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NativeKeyframes::mime(c.name), c.mime);
  }
}

namespace {

std::vector<std::string> described(const std::vector<NativeKeyframes::TakeSubject>& subjects) {
  std::vector<std::string> out;
  for (const auto& s : subjects) {
    std::string ref = s.ref ? (*s.ref).value("id", std::string("?")) : std::string("-");
    out.push_back(s.kind + ":" + s.name + ":" + ref);
  }
  return out;
}

}  // namespace

TEST(NativeKeyframes, TakeSubjects) {
  const json chapter = {{"references", json::array({
                                           {{"id", "style1"}, {"kind", "style"}, {"name", "Noir"}, {"file", "s.png"}},
                                           {{"id", "anna"}, {"kind", "character"}, {"name", "Anna"}, {"file", "a.png"}},
                                           {{"id", "lamp"}, {"kind", "object"}, {"name", "Lamp"}, {"file", "l.png"}},
                                           {{"id", "ben-nofile"}, {"kind", "character"}, {"name", "Ben"}},
                                           {{"id", "ben-file"}, {"kind", "character"}, {"name", "ben"}, {"file", "b.png"}},
                                           {{"id", "cara-nofile"}, {"kind", "character"}, {"name", "Cara"}},
                                           {{"id", "dup"}, {"kind", "style"}, {"name", "Shadow"}, {"file", "x.png"}},
                                           {{"id", "dup"}, {"kind", "object"}, {"name", "Key"}, {"file", "k.png"}},
                                       })}};
  struct Case {
    const char* name;
    json take;
    bool includeSpeaker;
    std::vector<std::string> subjects;
  };
  const std::vector<Case> cases = {
      {"style, character and object links give the character, then the object",
       {{"referenceIds", {"style1", "anna", "lamp"}}},
       false,
       {"character:Anna:anna", "object:Lamp:lamp"}},
      {"an object linked first still comes after the character",
       {{"referenceIds", {"lamp", "anna"}}},
       false,
       {"character:Anna:anna", "object:Lamp:lamp"}},
      {"a silent character also linked by id is listed once, with the linked entry",
       {{"referenceIds", {"anna"}}, {"silentCharacters", {"  aNNa  "}}},
       false,
       {"character:Anna:anna"}},
      {"a speaker named as the sheet in lower case with a trailing blank is one subject",
       {{"referenceIds", {"anna"}}, {"mode", "DIALOGUE"}, {"role", "anna "}},
       true,
       {"character:Anna:anna"}},
      {"without includeSpeaker the speaker is no subject",
       {{"mode", "DIALOGUE"}, {"role", "Anna"}},
       false,
       {}},
      {"without includeSpeaker a linked speaker is a subject through the link",
       {{"mode", "DIALOGUE"}, {"role", "Anna"}, {"referenceIds", {"anna"}}},
       false,
       {"character:Anna:anna"}},
      {"without includeSpeaker a speaker listed as silent is a subject",
       {{"mode", "DIALOGUE"}, {"role", "Ben"}, {"silentCharacters", {"ben"}}},
       false,
       {"character:ben:ben-file"}},
      {"a speaker without a link gets the first sheet of the name that has a file",
       {{"mode", "DIALOGUE"}, {"role", "Anna"}},
       true,
       {"character:Anna:anna"}},
      {"a speaker only counts in a DIALOGUE take", {{"mode", "dialogue"}, {"role", "Anna"}}, true, {}},
      {"of two linked sheets with one name, the second replaces a first without file",
       {{"referenceIds", {"ben-nofile", "ben-file"}}},
       false,
       {"character:Ben:ben-file"}},
      {"the first linked sheet with a file stands",
       {{"referenceIds", {"ben-file", "ben-nofile"}}},
       false,
       {"character:ben:ben-file"}},
      {"a silent character whose only entry has no file gets no reference",
       {{"silentCharacters", {"Cara", "Dora", "", 7}}},
       false,
       {"character:Cara:-", "character:Dora:-"}},
      {"a linked style entry is passed over for a later entry of the same id",
       {{"referenceIds", {"dup", "missing"}}},
       false,
       {"object:Key:dup"}},
      {"object names find their sheets",
       {{"objectNames", {"lamp", "Chair"}}, {"silentCharacters", {"Anna"}}},
       false,
       {"character:Anna:anna", "object:lamp:lamp", "object:Chair:-"}},
      {"a take that is no record has no subjects", json::array(), true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(described(NativeKeyframes::takeSubjects(chapter, c.take, c.includeSpeaker)), c.subjects);
  }
  EXPECT_TRUE(NativeKeyframes::takeSubjects(json::object(), {{"silentCharacters", {"Anna"}}}, true).size() == 1);
}

namespace {

NativeKeyframes::Reference ref(const std::string& kind, const std::string& name = "") {
  NativeKeyframes::Reference r;
  r.kind = kind;
  r.name = name.empty() ? kind : name;
  r.mime = "image/png";
  return r;
}

std::vector<std::string> names(const std::vector<NativeKeyframes::Reference>& refs) {
  std::vector<std::string> out;
  for (const auto& r : refs) out.push_back(r.name);
  return out;
}

}  // namespace

TEST(NativeKeyframes, PrioritizedAndImageReferences) {
  const std::vector<NativeKeyframes::Reference> four = {ref("style"), ref("object"), ref("character"), ref("opening")};
  std::vector<std::size_t> indices;
  for (const auto& pair : NativeKeyframes::prioritized(four, 3)) indices.push_back(pair.index);
  EXPECT_EQ(indices, (std::vector<std::size_t>{3, 2, 1}));
  EXPECT_TRUE(NativeKeyframes::prioritized(four, 0).empty());
  EXPECT_EQ(NativeKeyframes::prioritized(four, 99).size(), 4u);

  std::vector<NativeKeyframes::Reference> nine;
  for (int i = 0; i < 9; ++i) nine.push_back(ref(i % 3 == 0 ? "style" : i % 3 == 1 ? "object" : "character", "r" + std::to_string(i)));
  EXPECT_EQ(NativeKeyframes::imageReferences("gpt-image-2.5-flare", nine), nine) << "fewer than 10 stay as planned";

  auto ten = nine;
  ten.push_back(ref("supporting", "r9"));
  EXPECT_EQ(names(NativeKeyframes::imageReferences("gpt-image-2.5-flare", ten)),
            (std::vector<std::string>{"r2", "r5", "r8", "r1", "r4", "r7", "r0", "r3", "r6"}))
      << "9 in priority order, the last of that order dropped";

  EXPECT_EQ(names(NativeKeyframes::imageReferences("grok-imagine-image-2.0", {ref("style", "S"), ref("character", "C")})),
            (std::vector<std::string>{"C", "S"}));
  EXPECT_EQ(NativeKeyframes::imageReferences("grok-imagine-image-2.0", ten).size(), 5u);
  EXPECT_EQ(NativeKeyframes::imageReferences("dezezeriv/grok-imagine-image", nine), nine)
      << "only the exact xAI id takes the five-reference path";
  EXPECT_EQ(NativeKeyframes::imageReferences("dezezeriv/grok-imagine-image", ten).size(), 9u);
}

TEST(NativeKeyframes, GrokReferencePrompt) {
  using NativeKeyframes::grokReferencePrompt;
  const std::vector<NativeKeyframes::Reference> refs = {ref("character", "Anna"), ref("character", "Ben"),
                                                        ref("object", "Lamp"), ref("style", "Noir")};
  struct Case {
    const char* name;
    std::vector<NativeKeyframes::Reference> refs;
    std::vector<std::size_t> kept;
    std::string prompt, expected;
  };
  const std::string legend = "Head\nInput image 1: Anna.\nInput image 2: Ben.\nInput image 3: Lamp.\nInput image 4: Noir.\n";
  const std::vector<Case> cases = {
      {"all kept in order: unchanged", refs, {0, 1, 2, 3}, legend + "Use Input image 9 freely", legend + "Use Input image 9 freely"},
      {"kept 0, 2, 3",
       refs,
       {0, 2, 3},
       legend + "Put Input image 2 beside Input image 3 under Image 4; <Picture 2> and <Picture 4>.",
       "Head\nInput image 1: Anna.\nInput image 2: Lamp.\nInput image 3: Noir.\nPut Ben (no attached reference image) "
       "beside Input image 2 under Image 3; Ben (no attached reference image) and <Picture 3>."},
      {"kept (2) then (0) of three, letter case kept",
       {refs[0], refs[1], refs[2]},
       {2, 0},
       "input image 1: a\nINPUT 2: b\n  Input image 3: c\nSee INPUT IMAGE 3 and image 9 and <picture 1> is here",
       "input image 2: a\n  Input image 1: c\nSee INPUT IMAGE 1 and unattached reference and <Picture 2> is here"},
      {"two of three sent as (index 2) then (index 0)",
       {ref("character", "A"), ref("character", "B"), ref("character", "C")},
       {2, 0},
       "Input image 1: A\nInput image 2: B\nInput image 3: C\nSee INPUT IMAGE 3 and image 9.",
       "Input image 2: A\nInput image 1: C\nSee INPUT IMAGE 1 and unattached reference."},
      {"the first six of seven sent, the seventh named",
       {ref("character", "R1"), ref("character", "R2"), ref("character", "R3"), ref("character", "R4"),
        ref("character", "R5"), ref("character", "R6"), ref("style", "Noir")},
       {0, 1, 2, 3, 4, 5},
       "Input image 1: R1\nInput image 6: R6\nInput image 7: Noir\nLight as in input image 7, faces from Input image 6.",
       "Input image 1: R1\nInput image 6: R6\nLight as in Noir (no attached reference image), faces from Input image 6."},
      {"the first six of seven sent, the seventh without a name",
       {ref("character", "R1"), ref("character", "R2"), ref("character", "R3"), ref("character", "R4"),
        ref("character", "R5"), ref("character", "R6"), NativeKeyframes::Reference{"style", "", {}, {}, {}, "image/png", ""}},
       {0, 1, 2, 3, 4, 5},
       "Input image 1: R1\nInput image 6: R6\nInput image 7: style\nLight as in input image 7, faces from Input image 6.",
       "Input image 1: R1\nInput image 6: R6\nLight as in unattached reference, faces from Input image 6."},
      {"a picture legend line of a dropped number goes",
       {refs[0], refs[1]},
       {1},
       "<Picture 1> is Anna\n<Picture 2> is Ben\nImage 1 and Image 10 and Image 99999999999999999999",
       "<Picture 1> is Ben\nAnna (no attached reference image) and unattached reference and unattached reference"},
      {"a dropped reference with an empty name reads as unattached",
       {ref("character", "A"), NativeKeyframes::Reference{"style", "", {}, {}, {}, "image/png", ""}},
       {0},
       "Input image 1: A.\nsee Input image 2",
       "Input image 1: A.\nsee unattached reference"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<NativeKeyframes::Prioritized> kept;
    for (auto i : c.kept) kept.push_back({i, c.refs[i]});
    EXPECT_EQ(grokReferencePrompt(c.prompt, c.refs, kept), c.expected);
  }
}
