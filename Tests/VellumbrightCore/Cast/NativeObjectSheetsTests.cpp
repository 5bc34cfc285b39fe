#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "CastLibrary.hpp"
#include "Platform/Crypto.hpp"
#include "Platform/Http.hpp"
#include "TestSupport/LoopbackHttpServer.hpp"
#include "VellumbrightCore/Cast/NativeCast.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Services/NativeProviderRetry.hpp"

using namespace vb;
using nlohmann::json;

namespace {

std::string providerSend(const platform::HttpRequest& request) {
  const platform::HttpResponse response = platform::Http::send(request);
  if (response.status < 200 || response.status > 299) throw NativeProviderError::fromBody(response.status, response.body);
  return response.body;
}

std::string imageReply(const std::string& image) {
  return json{{"data", json::array({{{"b64_json", platform::Crypto::base64Encode(image)}}})}}.dump();
}

bool startsWith(const std::string& text, const std::string& start) { return text.rfind(start, 0) == 0; }

class ObjectSheetsTest : public test::CastLibraryTest {
 protected:
  void SetUp() override {
    served = test::encodedImage(".png", 1536, 1024);
    for (test::LoopbackHttpServer* server : {&openAI, &xai}) {
      server->server().Post(R"(/v1/images/(edits|generations))",
                            [this](const httplib::Request& request, httplib::Response& response) {
                              std::lock_guard guard(gate);
                              paths.push_back(request.path);
                              if (imageStatus != 200) {
                                response.status = imageStatus;
                                response.set_content(R"({"error":{"message":"Invalid key."}})", "application/json");
                                return;
                              }
                              response.set_content(imageReply(served), "application/json");
                            });
      server->start();
    }
    services.credentials = [](const std::string& provider) -> std::optional<std::string> {
      if (provider == "openai") return "sk-openai";
      if (provider == "xai") return "xai-key";
      return std::nullopt;
    };
    services.send = providerSend;
    services.progress = [this](const std::string& line) {
      progress.push_back(line);
      if (onProgress) onProgress(line);
    };
    services.image.request.endpoints.openAI = openAI.base();
    services.image.request.endpoints.gemini = openAI.base();
    services.image.request.endpoints.xAI = xai.base();
    services.wait = [](double) {};
    library.media(chapter, "sword.png", test::encodedImage(".png"));
  }
  void TearDown() override {
    openAI.stop();
    xai.stop();
  }

  json chapterDocument() {
    return {{"bookId", "book-1"},
            {"style", "Ink."},
            {"objects", {{{"name", "Lamp"}, {"description", "Brass."}}, {{"name", "Sword"}, {"description", "Steel."}}}},
            {"references", {{{"id", "ref-sword"}, {"kind", "object"}, {"name", "Sword"}, {"file", "sword.png"}}}},
            {"shots", json::array()},
            {"nativeArchiveFiles", {"sword.png"}}};
  }
  NativeSheetRequest request(std::vector<std::string> names, bool overwrite = false) {
    NativeSheetRequest made;
    made.names = std::move(names);
    made.overwrite = overwrite;
    return made;
  }
  std::string run(const NativeSheetRequest& made) { return renderObjectSheets(engine(), chapter, made, services); }
  std::string failure(const NativeSheetRequest& made) {
    try {
      return "(returned) " + run(made);
    } catch (const NativeFailure& error) {
      return error.message;
    }
  }
  std::vector<std::string> objectFiles() {
    std::vector<std::string> names;
    for (const std::string& name : mediaFiles()) {
      if (startsWith(name, "object-")) names.push_back(name);
    }
    return names;
  }
  std::vector<json> objectSheets(const json& document) {
    std::vector<json> sheets;
    for (const json& entry : document["references"]) {
      if (entry.value("objectSheet", false)) sheets.push_back(entry);
    }
    return sheets;
  }

  std::mutex gate;
  test::LoopbackHttpServer openAI;
  test::LoopbackHttpServer xai;
  std::string served;
  int imageStatus = 200;
  std::vector<std::string> paths;
  std::vector<std::string> progress;
  std::function<void(const std::string&)> onProgress;
  NativeCastServices services;
};

TEST_F(ObjectSheetsTest, BadRequestsRenderNothing) {
  put(chapterDocument());
  const json before = stored();
  struct Case {
    std::string name;
    NativeSheetRequest request;
    std::string message;
  };
  NativeSheetRequest twoWithReference = request({"Lamp", "Sword"});
  twoWithReference.reference = NativeSheetReference::file(mediaFolder() / "sword.png");
  NativeSheetRequest longHints = request({"Lamp"});
  longHints.notes = std::string(4001, 'n');
  const std::string select = "Select 1\u2013200 distinct objects from this chapter.";
  const std::vector<Case> cases = {
      {"the same object twice", request({"Lamp", "lamp"}), select},
      {"no objects", request({}), select},
      {"an object the chapter does not have", request({"Lamp", "Cup"}), select},
      {"201 objects", request(std::vector<std::string>(201, "Lamp")), select},
      {"a reference for two objects", twoWithReference,
       "A reference image applies to one object at a time. Select a single object."},
      {"over-long hints", longHints, "Use up to 4,000 characters of direction."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure(c.request), c.message);
  }
  EXPECT_TRUE(paths.empty());
  EXPECT_EQ(stored(), before);
}

TEST_F(ObjectSheetsTest, RendersTheObjectsWithoutAnImage) {
  put(chapterDocument());
  EXPECT_EQ(run(request({"Sword", "lamp"})), "Object sheets finished: 1 rendered, 1 existing image kept, 0 failed.");

  EXPECT_EQ(progress.front(), "Object sheet 1 of 1 \u00B7 last one: Lamp\u2026");
  EXPECT_TRUE(std::any_of(progress.begin(), progress.end(), [](const std::string& line) {
    return startsWith(line, "Object sheet 1 of 1 \u00B7 last one: Lamp \u00B7 ");
  })) << "the render's own texts carry the counter's label";
  EXPECT_EQ(progress.back(), "Lamp done \u00B7 all 1 finished.");

  const json document = stored();
  const auto sheets = objectSheets(document);
  ASSERT_EQ(sheets.size(), 1u);
  const json& sheet = sheets[0];
  EXPECT_EQ(sheet["kind"], "object");
  EXPECT_EQ(sheet["views"], 6);
  EXPECT_TRUE(sheet["views"].is_number_integer());
  EXPECT_EQ(sheet["name"], "Lamp");
  EXPECT_EQ(sheet["description"], "Brass.");
  EXPECT_EQ(sheet["originalName"], "Lamp.png");
  EXPECT_EQ(sheet["model"], "gpt-image-2.5-flare");
  EXPECT_TRUE(sheet["referenceImage"].is_null());
  EXPECT_TRUE(startsWith(sheet["prompt"], "Create one six-view OBJECT REFERENCE SHEET"));
  EXPECT_EQ(document["nativeArchiveFiles"], (json{sheet["file"], "sword.png"}));
  EXPECT_EQ(objectFiles(), std::vector<std::string>{sheet["file"].get<std::string>()});
}

TEST_F(ObjectSheetsTest, ReplacingASheetKeepsItsID) {
  put(chapterDocument());
  NativeSheetRequest hinted = request({"Sword"}, true);
  hinted.notes = " Rusty. ";
  EXPECT_EQ(run(hinted), "Object sheets finished: 1 rendered, 0 existing images kept, 0 failed.");

  const json document = stored();
  ASSERT_EQ(document["references"].size(), 1u);
  const json& sheet = document["references"][0];
  EXPECT_EQ(sheet["id"], "ref-sword");
  EXPECT_TRUE(sheet["objectSheet"].get<bool>());
  EXPECT_EQ(sheet["notes"], " Rusty. ");
  EXPECT_TRUE(startsWith(sheet["prompt"], "APPEARANCE HINTS FOR THIS RENDER:\nRusty.\n"));
  EXPECT_EQ(document["nativeArchiveFiles"][0], sheet["file"]);
  EXPECT_EQ(document["nativeArchiveFiles"][1], "sword.png");
  EXPECT_TRUE(std::filesystem::exists(mediaFolder() / "sword.png")) << "the old picture stays";
}

TEST_F(ObjectSheetsTest, EveryObjectFailingThrowsTheSummary) {
  put(chapterDocument());
  imageStatus = 401;
  const std::string message = failure(request({"Lamp", "Sword"}, true));
  EXPECT_TRUE(startsWith(message, "Object sheets finished: 0 rendered, 0 existing images kept, 2 failed. Lamp: "))
      << message;
  EXPECT_NE(message.find(" Sword: "), std::string::npos);
  EXPECT_TRUE(objectFiles().empty());
}

TEST_F(ObjectSheetsTest, AStopBeforeTheFirstObjectRendersNothing) {
  put(chapterDocument());
  std::stop_source stop;
  stop.request_stop();
  services.stop = stop.get_token();
  EXPECT_EQ(run(request({"Lamp", "Sword"}, true)),
            "Object sheets finished: 0 rendered, 0 existing images kept, 0 failed. 2 not rendered (stopped).");
  EXPECT_TRUE(paths.empty());
}

TEST_F(ObjectSheetsTest, AnObjectDeletedDuringTheRunFailsAloneAndAStopLeavesTheRestOut) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> onLine;
    std::string summary;
  };
  std::stop_source stop;
  const std::vector<Case> cases = {
      {"the second object deleted while the first renders",
       [this](const std::string& line) {
         if (line.rfind("Object sheet 1 of 2", 0) != 0) return;
         json document = stored();
         document["objects"] = json::array({document["objects"][0]});
         put(document);
       },
       "Object sheets finished: 1 rendered, 0 existing images kept, 1 failed. Sword: Sword is no longer in this "
       "chapter."},
      {"a stop once the first sheet is stored",
       [&stop](const std::string& line) {
         if (line.rfind("Lamp done", 0) == 0) stop.request_stop();
       },
       "Object sheets finished: 1 rendered, 0 existing images kept, 0 failed. 1 not rendered (stopped)."},
  };
  services.stop = stop.get_token();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(chapterDocument());
    onProgress = c.onLine;
    EXPECT_EQ(run(request({"Lamp", "Sword"}, true)), c.summary);
    EXPECT_EQ(objectSheets(stored()).size(), 1u);
    EXPECT_EQ(objectSheets(stored())[0]["name"], "Lamp");
  }
}

TEST_F(ObjectSheetsTest, AnOldSheetWithoutAnIDStaysBesideTheNewOne) {
  json document = chapterDocument();
  document["references"][0].erase("id");
  put(document);

  EXPECT_EQ(run(request({"Sword"}, true)), "Object sheets finished: 1 rendered, 0 existing images kept, 0 failed.");

  const json references = stored()["references"];
  ASSERT_EQ(references.size(), 2u);
  EXPECT_EQ(references[0], document["references"][0]);
  EXPECT_TRUE(references[1]["id"].is_string());
  EXPECT_EQ(references[1]["id"].get<std::string>().size(), 36u);
  EXPECT_TRUE(references[1]["objectSheet"].get<bool>());
}

TEST_F(ObjectSheetsTest, AChapterGoneDuringTheRenderKeepsNoSheetFile) {
  put(chapterDocument());
  onProgress = [this](const std::string&) {
    engine().command({{"delete", "native_projects"}, {"deletes", {{{"q", {{"_id", chapter}}}, {"limit", 1}}}}});
  };
  const std::string message = failure(request({"Lamp"}));
  EXPECT_NE(message.find("Lamp: Chapter not found."), std::string::npos) << message;
  EXPECT_TRUE(objectFiles().empty());
}

TEST_F(ObjectSheetsTest, AChapterGoneAfterTheRenderKeepsNoSheetFile) {
  put(chapterDocument());
  onProgress = [this](const std::string& line) {
    if (line.find("Rendering ") == std::string::npos) return;
    engine().command({{"delete", "native_projects"}, {"deletes", {{{"q", {{"_id", chapter}}}, {"limit", 1}}}}});
  };
  const std::string message = failure(request({"Lamp"}));
  EXPECT_NE(message.find("Lamp: Chapter not found."), std::string::npos) << message;
  EXPECT_TRUE(objectFiles().empty());
}

}  // namespace

namespace {

TEST_F(ObjectSheetsTest, AReferenceImageGoesFirstBehindTheHints) {
  put(chapterDocument());
  const auto picture = library.dir.path() / "uploads" / "brass-lamp.png";
  test::writeFile(picture, test::encodedImage(".png"));
  NativeSheetRequest made = request({"Lamp"});
  made.reference = NativeSheetReference::file(picture);
  made.notes = "Rusty.";

  EXPECT_EQ(run(made), "Object sheets finished: 1 rendered, 0 existing images kept, 0 failed.");

  const auto sheets = objectSheets(stored());
  ASSERT_EQ(sheets.size(), 1u);
  const std::string prompt = sheets[0]["prompt"];
  const std::size_t hints = prompt.find("APPEARANCE HINTS FOR THIS RENDER:\nRusty.\n");
  const std::size_t reference = prompt.find("OBJECT REFERENCE: the FIRST supplied image (brass-lamp.png) shows Lamp. ");
  const std::size_t sheet = prompt.find("Create one six-view OBJECT REFERENCE SHEET");
  EXPECT_EQ(hints, 0u) << prompt;
  EXPECT_LT(hints, reference);
  EXPECT_LT(reference, sheet);
  EXPECT_FALSE(sheets[0]["referenceImage"].is_null());
  EXPECT_EQ(sheets[0]["submittedReferences"][0]["input"], 1);
  EXPECT_EQ(paths, std::vector<std::string>{"/v1/images/edits"});
}

}  // namespace
