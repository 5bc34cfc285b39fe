/*
 * Runs generateCharacterSheets from the request to the stored sheet, with separate loopback
 * servers for the text model, OpenAI images and xAI images. For a character to render, the run
 * asks the text model for a direction, sends a prompt with reference images to an image model,
 * then stores the file and an entry in generatedSheets. The servers record the requests under one
 * lock, and the tests compare these records with the summary, the progress lines and the stored
 * chapter. Tests save a chapter with put before they call run, and can act in the middle of a run
 * through onProgress.
 */
#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "CastLibrary.hpp"
#include "Platform/Clock.hpp"
#include "Platform/Crypto.hpp"
#include "Platform/Http.hpp"
#include "TestSupport/LoopbackHttpServer.hpp"
#include "VellumbrightCore/Cast/CharacterSheets.hpp"
#include "VellumbrightCore/Keyframes/NativeImageModel.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Services/NativeProviderRetry.hpp"

using namespace vb;
using nlohmann::json;

namespace {

// An error status has to leave here as an exception: the switch to the second model and the
// "Provider returned HTTP 401" texts in the results start from it.
std::string providerSend(const platform::HttpRequest& request) {
  const platform::HttpResponse response = platform::Http::send(request);
  if (response.status < 200 || response.status > 299) throw NativeProviderError::fromBody(response.status, response.body);
  return response.body;
}

// Wraps the image as base64 in a list with one entry, the reply shape that the OpenAI and xAI
// handlers share.
std::string imageReply(const std::string& image) {
  return json{{"data", json::array({{{"b64_json", platform::Crypto::base64Encode(image)}}})}}.dump();
}

bool startsWith(const std::string& text, const std::string& start) { return text.rfind(start, 0) == 0; }
bool endsWith(const std::string& text, const std::string& end) {
  // The size test must come first. For a text shorter than the ending, the unsigned subtraction
  // would wrap around to a huge position and compare would throw std::out_of_range.
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Gives each kind of provider its own server, so a test can tell from the records which one was
// asked. The handlers write into fields of the fixture, which is why TearDown stops the servers
// while those fields still exist.
class CharacterSheetsTest : public test::CastLibraryTest {
 protected:
  void SetUp() override {
    served = test::encodedImage(".png", 1536, 1024);
    text.server().Post("/v1/responses", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard guard(gate);
      // Recorded before the status is looked at, so a refused request is in the list too. An empty
      // list therefore means that nothing was sent.
      textBodies.push_back(json::parse(request.body));
      if (textStatus != 200) {
        response.status = textStatus;
        response.set_content(R"({"error":{"message":"The model is overloaded."}})", "application/json");
        return;
      }
      const json reply = {{"status", "completed"},
                          {"output", {{{"type", "message"}, {"content", {{{"type", "output_text"}, {"text", direction}}}}}}}};
      response.set_content(reply.dump(), "application/json");
    });
    openAI.server().Post(R"(/v1/images/(edits|generations))", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard guard(gate);
      openAIPaths.push_back(request.path);
      // Uploaded files have a file name and plain form fields do not, so the prompt field stays
      // out of this list. One list is kept for each request, even an empty one, so openAIFiles and
      // openAIPaths have matching indexes.
      std::vector<std::string> files;
      for (const auto& [name, file] : request.files) {
        if (!file.filename.empty()) files.push_back(file.filename);
        if (name == "prompt") openAIPrompts.push_back(file.content);
      }
      openAIFiles.push_back(files);
      // Stays in force for all OpenAI image requests until a test resets it. The xAI handler has
      // no such switch, so a fallback to it gets an image.
      if (imageStatus != 200) {
        response.status = imageStatus;
        response.set_content(R"({"error":{"message":"Invalid key."}})", "application/json");
        return;
      }
      response.set_content(imageReply(served), "application/json");
    });
    xai.server().Post(R"(/v1/images/(edits|generations))", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard guard(gate);
      xaiPaths.push_back(request.path);
      // These requests carry their images inside a JSON body, unlike the multipart forms read by
      // the OpenAI handler.
      xaiBodies.push_back(json::parse(request.body));
      response.set_content(imageReply(served), "application/json");
    });
    text.start();
    openAI.start();
    xai.start();

    services.credentials = [this](const std::string& provider) -> std::optional<std::string> {
      if (keys.count(provider)) return keys.at(provider);
      return std::nullopt;
    };
    services.send = providerSend;
    // The line is stored before onProgress runs. The callback runs inside the call that reports
    // progress, so whatever it changes is in place before the run goes on.
    services.progress = [this](const std::string& line) {
      progress.push_back(line);
      if (onProgress) onProgress(line);
    };
    services.image.request.endpoints.openAI = openAI.base();
    services.image.request.endpoints.gemini = openAI.base();
    services.image.request.endpoints.xAI = xai.base();
    services.pg13.endpoints.openAI = text.base();
    services.text.openAI = text.base();
    // Replaces the pause with nothing, so a run that waits between attempts does not slow the
    // tests down.
    services.wait = [](double) {};

    library.media(chapter, "style.png", test::encodedImage(".png"));
    library.media(chapter, "b.png", test::encodedImage(".png"));
    library.media(chapter, "ada.png", test::encodedImage(".png"));
  }
  void TearDown() override {
    text.stop();
    openAI.stop();
    xai.stop();
  }

  // Together the characters cover the three ways a name is handled. A and C have no image and are
  // drawn from scratch, B and Ada have one and are kept unless overwrite is set, and Mara has none
  // but is based on Ada, so her sheet is an edit of Ada's.
  json chapterDocument() {
    return {{"bookId", "book-1"},
            {"chapter", "Chapter 1"},
            {"text", "Ada met Mara at the gate."},
            {"style", "Ink and wash."},
            {"characters",
             {{{"name", "A"}, {"description", "First."}},
              {{"name", "B"}},
              {{"name", "C"}},
              {{"name", "Ada"}, {"description", "Tall, grey coat."}},
              {{"name", "Mara"}, {"description", "Ada, years later."}, {"basedOn", "Ada"}, {"likeness", "same"}}}},
            {"references",
             {{{"id", "style-1"}, {"kind", "style"}, {"name", "Dusk"}, {"file", "style.png"}},
              {{"id", "ref-b"}, {"kind", "character"}, {"name", "B"}, {"file", "b.png"}},
              {{"id", "ref-ada"}, {"kind", "character"}, {"name", "Ada"}, {"file", "ada.png"}}}},
            {"shots", json::array()},
            {"nativeArchiveFiles", json::array()}};
  }

  // The style ids stay unset, which lets the chapter's style image be used; an empty list would
  // mean that none is selected. The text model set here does not write the directions: the
  // expected texts name gpt-6.1-sol for that.
  NativeSheetRequest request(std::vector<std::string> names) {
    NativeSheetRequest made;
    made.names = std::move(names);
    made.textModel = "gpt-pg13-outside-the-list";
    return made;
  }
  std::string run(const NativeSheetRequest& made) { return generateCharacterSheets(engine(), chapter, made, services); }
  // Returns the message of a NativeFailure. A run that ends normally gives a fixed text, so a test
  // that expects an error fails with a readable difference.
  std::string failure(const NativeSheetRequest& made) {
    try {
      run(made);
    } catch (const NativeFailure& error) {
      return error.message;
    }
    return "(no failure)";
  }
  bool saw(const std::string& line) { return std::find(progress.begin(), progress.end(), line) != progress.end(); }
  std::vector<std::string> sheetFiles() {
    std::vector<std::string> names;
    for (const std::string& name : mediaFiles()) {
      if (startsWith(name, "sheet-")) names.push_back(name);
    }
    return names;
  }
  // Writes outside the chapter's media folder, so a file that turns up there was copied by the
  // run. A repeated name overwrites the same file, and a list may then hold the same path several
  // times.
  std::filesystem::path upload(const std::string& name) {
    const auto path = library.dir.path() / "uploads" / name;
    test::writeFile(path, test::encodedImage(".png"));
    return path;
  }

  std::mutex gate;
  test::LoopbackHttpServer text;
  test::LoopbackHttpServer openAI;
  test::LoopbackHttpServer xai;
  std::string served;
  std::string direction = "A lean figure in a grey coat.";
  int textStatus = 200;
  int imageStatus = 200;
  std::function<void(const std::string&)> onProgress;
  std::vector<json> textBodies;
  std::vector<std::string> openAIPaths;
  std::vector<std::vector<std::string>> openAIFiles;
  std::vector<std::string> openAIPrompts;
  std::vector<std::string> xaiPaths;
  std::vector<json> xaiBodies;
  std::vector<std::string> progress;
  std::map<std::string, std::string> keys{{"openai", "sk-openai"}, {"xai", "xai-key"}};
  NativeCastServices services;
};

}  // namespace

TEST_F(CharacterSheetsTest, RendersEachCharacterWithoutAnImage) {
  put(chapterDocument());
  // B is kept, so the counter covers two characters, not three. While A is at work one is left,
  // hence "1 more to go"; C is announced as the "last one".
  const std::string summary = run(request({"A", "B", "C"}));

  EXPECT_EQ(summary,
            "2 of 2 character sheets generated. Kept 1 existing image (B); turn on replacing existing images to render "
            "them. Preview them in their character cards, then accept a sheet or regenerate it.");
  EXPECT_TRUE(saw("Character sheet 1 of 2 \u00B7 1 more to go: A \u00B7 gpt-6.1-sol is writing the direction\u2026"));
  EXPECT_TRUE(saw("A done \u00B7 1 more to go\u2026"));
  EXPECT_TRUE(saw("Character sheet 2 of 2 \u00B7 last one: C \u00B7 gpt-6.1-sol is writing the direction\u2026"));
  EXPECT_TRUE(saw("C done \u00B7 all 2 finished."));
  EXPECT_TRUE(std::any_of(progress.begin(), progress.end(), [](const std::string& line) {
    return startsWith(line, "Character sheet 1 of 2 \u00B7 1 more to go: A \u00B7 Rendering ");
  })) << "the render's own texts carry the counter's label";

  EXPECT_EQ(openAIPaths, (std::vector<std::string>{"/v1/images/edits", "/v1/images/edits"}));
  // The upload is named after its position among the references, not after the stored style.png.
  EXPECT_EQ(openAIFiles[0], std::vector<std::string>{"reference-1.png"});
  ASSERT_EQ(textBodies.size(), 2u);
  const json& content = textBodies[0]["input"][0]["content"];
  // The first content part is itself a JSON text with the facts about the character and the
  // chapter. The parts after it label and supply the images.
  const json ask = json::parse(content[0]["text"].get<std::string>());
  EXPECT_EQ(ask["character"]["name"], "A");
  EXPECT_EQ(ask["chapterText"], "Ada met Mara at the gate.");
  EXPECT_EQ(ask["visualDirection"], "Ink and wash.");
  EXPECT_EQ(ask["poses"].size(), 8u);
  EXPECT_EQ(content[1]["text"], "Style reference only: Dusk. ");

  const std::vector<std::string> files = sheetFiles();
  ASSERT_EQ(files.size(), 2u);
  const json document = stored();
  for (const std::string& file : files) {
    EXPECT_NE(std::find(document["nativeArchiveFiles"].begin(), document["nativeArchiveFiles"].end(), json(file)),
              document["nativeArchiveFiles"].end());
    // The stored file has to match the served image byte for byte, so the sheet is kept as it came
    // from the provider.
    EXPECT_EQ(test::readFile(mediaFolder() / file), served);
  }
  ASSERT_EQ(document["generatedSheets"].size(), 2u);
  const json& sheet = document["generatedSheets"][0];
  EXPECT_EQ(sheet["name"], "A");
  EXPECT_EQ(sheet["originalName"], "A-character-sheet.png");
  EXPECT_EQ(sheet["direction"], direction);
  EXPECT_EQ(sheet["planner"], "gpt-6.1-sol");
  EXPECT_EQ(sheet["model"], "gpt-image-2.5-flare");
  EXPECT_EQ(sheet["quality"], "low");
  EXPECT_EQ(sheet["styleIds"], json::array({"style-1"}));
  // The two kinds of absence differ: referenceImage is stored as null when no picture was given,
  // while editedFrom is left out for a sheet that is not an edit.
  EXPECT_TRUE(sheet["referenceImage"].is_null());
  EXPECT_EQ(sheet["layout"], "4x2");
  EXPECT_EQ(sheet["createdAt"], platform::Clock::iso8601(library.clock));
  EXPECT_EQ(sheet["submittedReferences"],
            json::array({{{"input", 1}, {"id", "style-1"}, {"kind", "style"}, {"name", "Dusk"}}}));
  EXPECT_FALSE(sheet.contains("editedFrom"));

  std::vector<json> jobs = library.rows("native_render_jobs");
  ASSERT_EQ(jobs.size(), 2u);
  // Collected in a set so that the order of the job rows does not matter.
  std::set<std::string> messages;
  for (const json& job : jobs) {
    EXPECT_EQ(job["kind"], "sheet");
    EXPECT_EQ(job["status"], "completed");
    messages.insert(job["message"].get<std::string>());
  }
  EXPECT_TRUE(messages.count("the eight-view sheet for A rendered."));
  EXPECT_TRUE(messages.count("the eight-view sheet for C rendered."));
}

TEST_F(CharacterSheetsTest, BadRequestsFailBeforeAnyRequest) {
  put(chapterDocument());
  std::vector<std::string> many;
  for (int i = 0; i < 101; ++i) many.push_back("A");
  struct Case {
    const char* name;
    std::function<void(NativeSheetRequest&)> change;
    std::function<void(json&)> chapter;
    const char* message;
  };
  const auto noChange = [](json&) {};
  const std::vector<Case> cases = {
      {"101 names", [&](NativeSheetRequest& r) { r.names = many; }, noChange, "Select 1\u2013100 characters from this chapter."},
      {"no names", [](NativeSheetRequest& r) { r.names.clear(); }, noChange, "Select 1\u2013100 characters from this chapter."},
      {"a repeated name", [](NativeSheetRequest& r) { r.names = {"A", "A"}; }, noChange,
       "Select 1\u2013100 characters from this chapter."},
      {"a name in another case", [](NativeSheetRequest& r) { r.names = {"a"}; }, noChange,
       "Select 1\u2013100 characters from this chapter."},
      {"no style image", [](NativeSheetRequest&) {},
       [](json& d) { d["references"].erase(0); },
       "Add or select at least one chapter style image. Character sheets use it for visual style."},
      {"no style image selected", [](NativeSheetRequest& r) { r.styleIDs = std::vector<std::string>{}; }, noChange,
       "Add or select at least one chapter style image. Character sheets use it for visual style."},
      {"a reference with two names",
       [&](NativeSheetRequest& r) {
         r.names = {"A", "C"};
         r.reference = NativeSheetReference::file(upload("x.png"));
       },
       noChange, "A reference image applies to one character at a time. Select a single character."},
      {"one main and five additional references",
       [&](NativeSheetRequest& r) {
         // One main and five additional references make six, one over the limit of five: the main
         // reference counts as well.
         r.reference = NativeSheetReference::file(upload("x.png"));
         for (int i = 0; i < 5; ++i) r.additionalReferences.push_back(NativeSheetReference::file(upload("x.png")));
       },
       noChange, "Use up to 5 reference images."},
      {"an unknown model", [](NativeSheetRequest& r) { r.model = "nope"; }, noChange, "Choose a supported image model."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json document = chapterDocument();
    c.chapter(document);
    // Each case starts from a fresh chapter, so the style image removed by one case is back for
    // the next. The snapshot is taken after this save, which would otherwise count as a change.
    put(document);
    NativeSheetRequest made = request({"A"});
    c.change(made);
    const auto before = library.collections();
    EXPECT_EQ(failure(made), c.message);
    EXPECT_EQ(library.collections(), before);
  }
  // Checked once after the loop, since the records add up over all cases: one request from any of
  // them would be seen here.
  EXPECT_TRUE(textBodies.empty());
  EXPECT_TRUE(openAIPaths.empty());
  EXPECT_TRUE(sheetFiles().empty());
}

TEST_F(CharacterSheetsTest, FallsBackToTheSecondaryModel) {
  put(chapterDocument());
  // The OpenAI server refuses every image with this status. The request names no second model, so
  // the switch to Grok below comes from the defaults of NativeSheetRequest.
  imageStatus = 401;
  const std::string summary = run(request({"A"}));
  EXPECT_TRUE(startsWith(summary, "1 of 1 character sheets generated.")) << summary;

  const std::string switched = "GPT Image 2.5 Flare \u00B7 fast drafts failed; trying Grok Imagine Image 2.0 \u00B7 xAI\u2026";
  // Ties the text spelled out above to the labels in the model list. When a label changes, the
  // test stops here with a clear difference instead of failing in the search through the progress
  // lines.
  ASSERT_EQ(NativeImageModel::named("gpt-image-2.5-flare")->label + " failed; trying " +
                NativeImageModel::named("grok-imagine-image-2.0")->label + "\u2026",
            switched);
  EXPECT_TRUE(std::any_of(progress.begin(), progress.end(), [&](const std::string& line) {
    return endsWith(line, switched) && startsWith(line, "Character sheet 1 of 1 \u00B7 last one: A \u00B7 ");
  }));
  EXPECT_EQ(xaiPaths, std::vector<std::string>{"/v1/images/edits"});
  ASSERT_EQ(xaiBodies.size(), 1u);
  EXPECT_TRUE(xaiBodies[0].contains("image"));

  const json sheet = stored()["generatedSheets"][0];
  EXPECT_EQ(sheet["model"], "grok-imagine-image-2.0");
  // The quality belongs to the model that made the image. The primary model would have recorded
  // "low", as in the test of a plain run.
  EXPECT_EQ(sheet["quality"], "high");
  EXPECT_EQ(sheet["requestedModel"], "gpt-image-2.5-flare");
  EXPECT_EQ(sheet["imageFallback"]["model"], "grok-imagine-image-2.0");
  EXPECT_TRUE(startsWith(sheet["imageFallback"]["originalError"], "Provider returned HTTP 401"));
}

TEST_F(CharacterSheetsTest, EditsTheBaseCharactersSheet) {
  put(chapterDocument());
  // Mara is based on Ada and has no image of her own, so this request takes the path that edits
  // Ada's sheet. It adds one main and one additional picture for the changes.
  NativeSheetRequest made = request({"Mara"});
  made.reference = NativeSheetReference::file(upload("scar.png"));
  made.additionalReferences = {NativeSheetReference::file(upload("coat.png"))};
  made.notes = "  older \n";
  made.pg13 = false;
  run(made);

  ASSERT_EQ(textBodies.size(), 1u);
  EXPECT_EQ(textBodies[0]["instructions"].get<std::string>().rfind("A new character is being made from an existing one", 0), 0u);
  const json& content = textBodies[0]["input"][0]["content"];
  EXPECT_EQ(content[1]["text"], "The sheet to edit: Ada's character sheet.");
  EXPECT_EQ(content[3]["text"], "Picture from the author for the changes: scar.png.");
  EXPECT_EQ(content[5]["text"], "Picture from the author for the changes: coat.png.");
  // One part for the JSON text, then a label and an image for each of three pictures: 1 + 3 × 2 =
  // 7. The labels therefore stand at 1, 3 and 5.
  EXPECT_EQ(content.size(), 7u) << "no style image goes to the text model";
  const json ask = json::parse(content[0]["text"].get<std::string>());
  EXPECT_EQ(ask["baseCharacter"], (json{{"name", "Ada"}, {"description", "Tall, grey coat."}}));
  EXPECT_EQ(ask["likeness"], "same");
  // The text model gets the notes exactly as typed, while the image prompt checked further down
  // has them trimmed to "older".
  EXPECT_EQ(ask["notes"], "  older \n");
  EXPECT_EQ(ask.size(), 5u);

  ASSERT_EQ(openAIFiles.size(), 1u);
  EXPECT_EQ(openAIFiles[0].size(), 3u) << "the base sheet and the two references; no style image";
  ASSERT_EQ(openAIPrompts.size(), 1u);
  const std::string& prompt = openAIPrompts[0];
  EXPECT_TRUE(startsWith(prompt, "EDIT THE FIRST SUPPLIED IMAGE. It is the character reference sheet of Ada."));
  // The number in the prompt must agree with the files sent: three images less the sheet being
  // edited leaves 2.
  EXPECT_NE(prompt.find("The 2 images after the first show what to use for the changes; take only that from them, not "
                        "their pose, background or layout."),
            std::string::npos);
  EXPECT_NE(prompt.find("\nAlso: older\n"), std::string::npos);

  const json document = stored();
  const json sheet = document["generatedSheets"][0];
  EXPECT_EQ(sheet["editedFrom"], (json{{"name", "Ada"}, {"likeness", "same"}, {"referenceId", "ref-ada"}}));
  EXPECT_EQ(sheet["referenceImage"]["source"], "upload");
  EXPECT_EQ(sheet["referenceImage"]["name"], "scar.png");
  // The sheet to edit has to be the first image, because the prompt calls it "the first supplied
  // image".
  EXPECT_EQ(sheet["submittedReferences"][0]["id"], "ref-ada");
  EXPECT_EQ(library.rows("native_render_jobs")[0]["title"], "Mara\u2019s sheet, edited from Ada\u2019s");
  // The chapter starts with an empty archive list, so 2 + 1 = 3 shows that the uploads were copied
  // into the chapter and are listed together with the sheet.
  EXPECT_EQ(document["nativeArchiveFiles"].size(), 3u) << "two copied references and the sheet";
}

TEST_F(CharacterSheetsTest, ATextModelFailureRendersNothing) {
  put(chapterDocument());
  // The error text says "with the reference image" because a picture was given; the test below has
  // none and its text lacks the words. An image is never asked for without a direction, so the
  // image server sees no request.
  textStatus = 400;
  NativeSheetRequest made = request({"Mara"});
  made.reference = NativeSheetReference::file(upload("scar.png"));
  const std::string message = failure(made);
  EXPECT_TRUE(startsWith(message, "0 of 1 character sheets generated. Review the errors before retrying. Mara: Writing "
                                  "the sheet description with gpt-6.1-sol (with the reference image) failed, so no "
                                  "image was rendered: Provider returned HTTP 400"))
      << message;
  EXPECT_TRUE(openAIPaths.empty());
}

TEST_F(CharacterSheetsTest, NotesThatAreNotUTF8FailBeforeTheTextModel) {
  put(chapterDocument());
  NativeSheetRequest made = request({"A"});
  // The bytes FF and FE cannot occur in UTF-8, so the notes cannot be put into a JSON request. The
  // space after them matters: a hex escape takes in every hex digit that follows, and the "c" of
  // "coat" is one.
  made.notes = "red \xFF\xFE coat";
  const std::string message = failure(made);
  EXPECT_TRUE(startsWith(message, "0 of 1 character sheets generated. Review the errors before retrying. A: Writing the "
                                  "sheet description with gpt-6.1-sol failed, so no image was rendered: "))
      << message;
  EXPECT_TRUE(textBodies.empty());
  EXPECT_TRUE(openAIPaths.empty());
}

TEST_F(CharacterSheetsTest, AChapterGoneDuringTheRenderKeepsNoSheetFile) {
  put(chapterDocument());
  // The line with "Rendering " comes after the direction is written and before the sheet is
  // stored. Deleting the chapter's head row at that point makes the final save fail, and the media
  // folder must then hold the same files as before the run.
  onProgress = [this](const std::string& line) {
    if (line.find("Rendering ") == std::string::npos) return;
    engine().command({{"delete", "native_projects"}, {"deletes", {{{"q", {{"_id", chapter}}}, {"limit", 1}}}}});
  };
  const auto before = mediaFiles();
  const std::string message = failure(request({"Mara"}));
  EXPECT_TRUE(endsWith(message, " Mara: Chapter not found.")) << message;
  EXPECT_EQ(mediaFiles(), before);
}

TEST_F(CharacterSheetsTest, AnEditMadeDuringTheRenderSurvives) {
  put(chapterDocument());
  // Saves a different style while the image is being rendered, which also moves the chapter to a
  // new revision. The run has to add its sheet to the chapter as it is now; saving the copy it
  // read at the start would undo the edit.
  onProgress = [&](const std::string& line) {
    if (line.find("Rendering ") == std::string::npos || line.find(": A \u00B7") == std::string::npos) return;
    json document = stored();
    document["style"] = "Changed elsewhere.";
    put(document);
  };
  EXPECT_TRUE(startsWith(run(request({"A"})), "1 of 1 character sheets generated."));
  const json document = stored();
  EXPECT_EQ(document["style"], "Changed elsewhere.");
  EXPECT_EQ(document["generatedSheets"].size(), 1u);
}

TEST_F(CharacterSheetsTest, AStopEndsTheRunBetweenCharacters) {
  put(chapterDocument());
  std::stop_source stop;
  services.stop = stop.get_token();
  // The stop is requested when A is reported as done, before C has started. A's finished sheet
  // still counts, C is listed as not rendered, and the summary comes back as a normal result.
  onProgress = [&](const std::string& line) {
    if (line == "A done \u00B7 1 more to go\u2026") stop.request_stop();
  };
  const std::string summary = run(request({"A", "C"}));
  EXPECT_EQ(summary,
            "1 of 2 character sheets generated. 1 not rendered (stopped). Preview them in their character cards, then "
            "accept a sheet or regenerate it.");
  // One request to the text model, for A, shows that the stop was noticed before any work on C.
  EXPECT_EQ(textBodies.size(), 1u);
}

TEST_F(CharacterSheetsTest, EveryoneKeptSendsNothing) {
  put(chapterDocument());
  // Both names already have images, so there is nothing to count and the result is still no error.
  // The summary ends in a space because the hint about previewing the sheets is left out when none
  // was made.
  EXPECT_EQ(run(request({"B", "Ada"})),
            "0 of 0 character sheets generated. Kept 2 existing images (B, Ada); turn on replacing existing images to "
            "render them. ");
  EXPECT_TRUE(textBodies.empty());
  // With overwrite set, the same character B is rendered and counted, although its image exists.
  NativeSheetRequest replace = request({"B"});
  replace.overwrite = true;
  EXPECT_TRUE(startsWith(run(replace), "1 of 1 character sheets generated."));
  EXPECT_TRUE(saw("Character sheet 1 of 1 \u00B7 last one: B \u00B7 gpt-6.1-sol is writing the direction\u2026"));
}
