#include "VellumbrightCore/RenderQueue/NativeRenderExport.hpp"

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/AtomicFile.hpp"
#include "Platform/Text.hpp"
#include "TestSupport/ChapterLibrary.hpp"
#include "TestSupport/FailureMessage.hpp"
#include "TestSupport/Images.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Services/NativeRenderConfiguration.hpp"
#include "VellumbrightCore/TakeTools/NativeTakeTrash.hpp"

namespace {

using nlohmann::json;
using vb::NativeRenderExport::safeName;
using vb::NativeRenderItem;
using vb::NativeRenderOptions;
namespace fs = std::filesystem;

const std::string chapterID = vb::test::chapterA;
const std::string en = "\u2013";

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::set<std::string> names(const fs::path& folder) {
  std::set<std::string> found;
  if (!fs::exists(folder)) return found;
  for (const auto& entry : fs::directory_iterator(folder)) found.insert(entry.path().filename().string());
  return found;
}

json takeWithCharacter(int number, const std::string& title) {
  return {{"id", "t" + std::to_string(number)},
          {"number", number},
          {"title", title},
          {"role", "NARRATOR"},
          {"mode", "VOICE_OVER"},
          {"start", 0},
          {"end", 3.0},
          {"text", "She waits."},
          {"clip", "clip-" + std::to_string(number) + ".wav"},
          {"referenceIds", {"anna"}}};
}

class RenderExport : public ::testing::Test {
 protected:
  void SetUp() override {
    vb::NativeRenderServer bridge;
    bridge.id = "b1";
    bridge.name = "b1";
    bridge.address = "http://b1.local:8189";
    configuration.servers = {bridge};
    configuration.active = "server:b1";
    destination = library.dir.path() / "exports";
  }

  // Take 12 "Hall/Door: night" with Anna's picture and its own clip; `change` adjusts the chapter.
  void store(const std::function<void(json& chapter)>& change = {}) {
    json chapter = vb::test::chapterDocument(chapterID, 0, "One");
    chapter["title"] = "Book";
    chapter["references"] = {{{"id", "anna"}, {"kind", "character"}, {"name", "Anna"}, {"file", "anna.png"}}};
    chapter["shots"] = {takeWithCharacter(12, "Hall/Door: night")};
    if (change) change(chapter);
    library.media(chapterID, "anna.png", vb::test::encodedImage(".png"));
    for (const auto& take : chapter["shots"])
      if (take.contains("clip")) library.media(chapterID, take["clip"], "RIFF audio");
    const std::int64_t previous = library.head(chapterID).is_null() ? 0 : vb::load(*library.engine, chapterID).revision;
    vb::save(*library.engine, chapter, previous);
  }

  vb::NativeRenderExportResult run(const std::vector<std::string>& takes, const std::string& target = "server:b1",
                                   const NativeRenderOptions& options = {}, const vb::NativeRenderExport::CopyStep& copy = {}) {
    std::vector<NativeRenderItem> items;
    for (const auto& take : takes) items.emplace_back(take);
    return vb::exportRenders(*library.engine, chapterID, items, options, target, configuration, destination, copy);
  }

  vb::test::ChapterLibrary library;
  vb::NativeRenderConfiguration configuration;
  fs::path destination;
};

TEST_F(RenderExport, WritesOneFolderPerTakeWithItsFilesAndPlan) {
  store();
  const auto result = run({"t12"});
  const fs::path folder = destination / ("Book " + en + " One");
  const fs::path take = folder / ("Take 012 " + en + " Hall-Door- night");
  EXPECT_EQ(result.folder, folder);
  EXPECT_EQ(result.folders, std::vector<fs::path>{take});
  EXPECT_TRUE(result.skipped.empty());
  const std::string picture = "Picture 1 " + en + " character " + en + " Anna.png";
  EXPECT_EQ(names(take), (std::set<std::string>{picture, "Take audio.wav", "Prompt.txt", "Render plan.json"}));
  EXPECT_EQ(slurp(take / picture), slurp(library.dir.path() / chapterID / "media" / "anna.png"));
  EXPECT_EQ(slurp(take / "Take audio.wav"), "RIFF audio");

  const json plan = json::parse(slurp(take / "Render plan.json"));
  EXPECT_EQ(slurp(take / "Prompt.txt"), plan["prompt"].get<std::string>());
  ASSERT_EQ(plan["references"].size(), 1u);
  EXPECT_EQ(plan["references"][0]["token"], "<Picture 1>");
  EXPECT_EQ(plan["references"][0]["file"], picture);
  EXPECT_EQ(plan["sourceClip"], "Take audio.wav");
  EXPECT_TRUE(plan.contains("seed"));
  const json& exported = plan["exportedFor"];
  EXPECT_EQ(exported["target"], "server:b1");
  EXPECT_EQ(exported["model"], "Comfy bridge \u00b7 " + plan["workflow"].get<std::string>());
  EXPECT_EQ(exported["chapter"], "One");
  EXPECT_EQ(exported["book"], "Book");
  EXPECT_TRUE(std::regex_match(exported["exportedAt"].get<std::string>(),
                               std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$)")));
  // Nothing is left half-written beside the files.
  for (const auto& name : names(take)) EXPECT_FALSE(name.starts_with(".")) << name;
}

TEST_F(RenderExport, FolderNames) {
  store([](json& chapter) {
    chapter["shots"].push_back(takeWithCharacter(13, std::string(130, 'x')));
  });
  EXPECT_EQ(run({}).folders.size(), 0u);
  EXPECT_EQ(names(destination), std::set<std::string>{"Book " + en + " One"});

  run({"t12"});
  const auto second = run({"t12", "t12", "ghost", "t13"});
  ASSERT_EQ(second.folders.size(), 3u);
  EXPECT_EQ(second.folders[0].filename(), "Take 012 " + en + " Hall-Door- night (2)");
  EXPECT_EQ(second.folders[1].filename(), "Take 012 " + en + " Hall-Door- night (3)");
  EXPECT_EQ(vb::platform::Text::graphemeCount(second.folders[2].filename().string()), 120u);
  EXPECT_TRUE(second.skipped.empty());

  struct Case {
    const char* name;
    json title;
    json chapter;
    std::string folder;
  };
  for (const auto& c : std::vector<Case>{{"neither", nullptr, nullptr, "Vellumbright export"},
                                         {"chapter only", nullptr, "One", "One"},
                                         {"not text", 7, "", "Vellumbright export"},
                                         {"dot", ".Book", "One", "_.Book " + en + " One"}}) {
    SCOPED_TRACE(c.name);
    store([&](json& chapter) {
      chapter.erase("title");
      chapter.erase("chapter");
      if (!c.title.is_null()) chapter["title"] = c.title;
      if (!c.chapter.is_null()) chapter["chapter"] = c.chapter;
    });
    EXPECT_EQ(run({"t12"}).folder, destination / c.folder);
  }
}

TEST(RenderExportNames, SafeNames) {
  struct Case {
    std::string title;
    std::string name;
  };
  for (const auto& c : std::vector<Case>{
           {"a/b:c\\d", "a-b-c-d"},
           {std::string("nul\0x", 5), "nul-x"},
           {"  \n padded \t", "padded"},
           {".hidden", "_.hidden"},
           {"   ", ""},
           {std::string(119, 'a') + "e\u0301z", std::string(119, 'a') + "e\u0301"},
       }) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(safeName(c.title), c.name);
  }
}

TEST_F(RenderExport, RefusedTakesAreNamedAndTheOthersExported) {
  store([](json& chapter) {
    json locked = takeWithCharacter(3, "Locked");
    locked["renderLocked"] = true;
    json unnumbered = takeWithCharacter(0, "Long");
    unnumbered["id"] = "long";
    unnumbered["videoPrompt"] = std::string(40'001, 'p');
    chapter["shots"].push_back(locked);
    chapter["shots"].push_back(unnumbered);
  });
  NativeRenderItem longItem("long");
  longItem.prompt = std::string(40'001, 'p');
  std::vector<NativeRenderItem> items = {NativeRenderItem("t3"), longItem, NativeRenderItem("t12")};
  const auto result = vb::exportRenders(*library.engine, chapterID, items, {}, "", configuration, destination);
  EXPECT_EQ(result.skipped, (std::vector<std::string>{"Take 3 is locked. Unlock it before rendering.",
                                                      "Take 0: Provide a render prompt up to 40,000 characters."}));
  ASSERT_EQ(result.folders.size(), 1u);
  EXPECT_EQ(result.folders[0].filename(), "Take 012 " + en + " Hall-Door- night");
}

TEST_F(RenderExport, SourcesOutsideTheMediaFolderAreNotCopied) {
  const fs::path outside = library.dir.path() / "elsewhere.png";
  vb::test::writeFile(outside, vb::test::encodedImage(".png"));
  store([&](json& chapter) { chapter["references"][0]["file"] = outside.string(); });
  const auto result = run({"t12"});
  ASSERT_EQ(result.folders.size(), 1u);
  EXPECT_EQ(names(result.folders[0]), (std::set<std::string>{"Take audio.wav", "Prompt.txt", "Render plan.json"}));
  const json plan = json::parse(slurp(result.folders[0] / "Render plan.json"));
  ASSERT_EQ(plan["references"].size(), 1u);
  EXPECT_FALSE(plan["references"][0].contains("file"));
  EXPECT_EQ(plan["references"][0]["token"], "<Picture 1>");
}

TEST_F(RenderExport, FailuresBeforeWritingLeaveNothing) {
  store();
  fs::remove(library.dir.path() / chapterID / "media" / "anna.png");
  EXPECT_TRUE(vb::test::failureMessage([&] { run({"t12"}); }).starts_with("other: "));
  EXPECT_FALSE(fs::exists(destination));

  store();
  NativeRenderOptions options;
  options.cloudModel = "no-such-model";
  EXPECT_EQ(vb::test::failureMessage([&] { run({"t12"}, "server:fal", options); }),
            "Choose a fal model in the Render dialog.");
  EXPECT_FALSE(fs::exists(destination));
}

TEST_F(RenderExport, TheEngineStaysFreeWhileFilesAreCopiedAndExportsTakeTurns) {
  store();
  std::mutex mutex;
  std::condition_variable changed;
  bool firstCopying = false;
  bool release = false;
  std::vector<std::string> order;
  auto holdingCopy = [&](const fs::path& source, const fs::path& target) {
    {
      std::unique_lock lock(mutex);
      order.push_back("first");
      firstCopying = true;
      changed.notify_all();
      changed.wait(lock, [&] { return release; });
    }
    vb::platform::copyFileWithoutReplacing(source, target);
  };
  auto recordingCopy = [&](const fs::path& source, const fs::path& target) {
    {
      std::lock_guard lock(mutex);
      order.push_back("second");
    }
    vb::platform::copyFileWithoutReplacing(source, target);
  };
  auto first = std::async(std::launch::async, [&] { return run({"t12"}, "server:b1", {}, holdingCopy); });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return firstCopying; });
  }
  // The engine answers while the first export copies.
  EXPECT_TRUE(vb::trashedTakes(*library.engine, chapterID).empty());
  auto second = std::async(std::launch::async, [&] { return run({"t12"}, "server:b1", {}, recordingCopy); });
  while (vb::NativeRenderExport::waiting(*library.engine) == 0) std::this_thread::yield();
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  const auto a = first.get();
  const auto b = second.get();
  EXPECT_EQ(order, (std::vector<std::string>{"first", "first", "second", "second"}));
  EXPECT_EQ(b.folders[0].filename().string(), a.folders[0].filename().string() + " (2)");
}

}  // namespace
