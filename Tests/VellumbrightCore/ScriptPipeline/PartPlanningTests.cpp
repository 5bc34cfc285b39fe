/*
 * Checks how one part of a chapter becomes a model request, which provider receives it and how the
 * reply is handled. Some tests only build the request and look into it: its first input is a JSON
 * document, followed for cloud models by labelled pictures. Others store a chapter, start a run
 * and let planPart talk to a fake server, then examine the recorded requests, the error messages
 * or the reported progress. The fake's queue of jobs and its record of requests are shared by all
 * steps of a test.
 */
#include "VellumbrightCore/ScriptPipeline/PartPlanning.hpp"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "TestSupport/FailureMessage.hpp"
#include "TestSupport/RunProgram.hpp"
#include "VellumbrightCore/ScriptPipeline/NativeScriptPrompts.hpp"
#include "VellumbrightCore/ScriptPipeline/ScriptModelFake.hpp"

namespace vb::NativeScriptPlan {
namespace {

using nlohmann::json;
using test::chapterA;

class PartPlanningTest : public ::testing::Test {
 protected:
  json chapter(json extra = json::object()) {
    json document = {{"_id", chapterA}, {"title", "Dune"}, {"chapter", "Chapter 1"}, {"text", "The text."},
                     {"style", "Ink"}, {"scriptModel", "gpt-6.1-sol"}};
    // Merge patch replaces whole values: arrays such as references are swapped, not appended to,
    // and a null in extra would remove the key.
    document.merge_patch(extra);
    return document;
  }
  NativeScriptSettings settings(const std::string& modelID) {
    // Gives just the model and the server address, so the other settings take their defaults.
    return NativeScriptSettings::from(json{{"scriptModel", modelID}, {"ollamaUrl", model.ollamaURL()}});
  }
  NativeScriptRequest request(const json& document, const std::vector<Word>& words, const std::string& modelID = "gpt-6.1-sol",
                              std::optional<std::string> correction = std::nullopt, double shift = 0) {
    // Builds the request without sending it, so no saved chapter or run is needed.
    return partRequest(engine, document, words, {}, std::nullopt, correction, settings(modelID), shift);
  }
  static json document(const NativeScriptRequest& request) {
    return json::parse(request.input.at(0).text);
  }
  static std::vector<std::string> keys(const NativeScriptRequest& request) {
    std::vector<std::string> found;
    // The order as sent: read it from the text, not from a sorted document.
    const nlohmann::ordered_json sent = nlohmann::ordered_json::parse(request.input.at(0).text);
    // An ordered_json yields keys as they stand in the text; the plain json used elsewhere would
    // sort them and hide a change of order.
    for (auto item = sent.begin(); item != sent.end(); ++item) found.push_back(item.key());
    return found;
  }
  // A small PNG made by FFmpeg.
  std::string png() {
    const auto file = library.dir.path() / "made.png";
    test::runProgram({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "color=red:s=4x4",
                      "-frames:v", "1", file.string()});
    // Binary mode keeps the bytes unchanged, which matters because the picture is later compared
    // byte for byte.
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  test::ChapterLibrary library;
  NativeEngine& engine = *library.engine;
  test::ScriptModelFake model;
  // Runs report into this list, so a test that wants the lines of one step clears it first.
  std::vector<NativeScriptProgress> progress;
};

const std::vector<std::string> tenKeys = {"book",           "chapter",         "chapterText",  "style",
                                          "takeSplitting",  "knownCharacters", "knownObjects", "previousScene",
                                          "references",     "transcriptWords"};

TEST_F(PartPlanningTest, TheRequestDocumentHoldsTheTenKeysInOrder) {
  const std::vector<Word> words = test::evenWords(2, 1);
  EXPECT_EQ(keys(request(chapter(), words)), tenKeys);
  std::vector<std::string> corrected = tenKeys;
  corrected.push_back("correction");
  // The optional correction is appended after the ten fixed keys, whose order does not change.
  EXPECT_EQ(keys(request(chapter(), words, "gpt-6.1-sol", "Fix it.")), corrected);

  const NativeScriptRequest sent = request(chapter(), words);
  EXPECT_EQ(sent.name, "chapter_script");
  EXPECT_EQ(sent.maxOutputTokens, 64000);
  EXPECT_EQ(sent.schema, NativeScriptPrompts::chapterSchema());
  EXPECT_EQ(sent.instructions, NativeScriptPrompts::chapterScript("performance", 15.0, ""));
  const json body = document(sent);
  // All the settings are written out, the Ollama ones too, although a cloud model is chosen here.
  // The 15.0 second default is the same maximum that the instructions above were built with.
  EXPECT_EQ(body["takeSplitting"], json::parse(R"({"scriptModel":"gpt-6.1-sol","ollamaUrl":")" + model.ollamaURL() +
                                               R"(","ollamaModel":"qwen3.8:latest","ollamaContext":16384,
                                               "ollamaTakesPerCall":1,"splitMode":"performance",
                                               "segmentationHints":"","maxTakeSeconds":15.0})"));
  EXPECT_EQ(body["transcriptWords"][1], json::parse(R"({"i":1,"word":"w1","start":1.0,"end":1.5})"));
  // With no previous scene the key stays and holds null, so a first part has the same ten keys as
  // a later one.
  EXPECT_EQ(body["previousScene"], nullptr);
  EXPECT_EQ(body["book"], "Dune");
  // A chapter without an _id is refused while the request is still being built.
  EXPECT_EQ(test::failureMessage([&] { request(json{{"title", "No id"}}, words); }), "Chapter identity missing.");
}

TEST_F(PartPlanningTest, AScriptChapterGetsTheCuesOfItsSpanOnly) {
  const json cue = {{"speaker", "Narrator"}, {"text", "Line."}, {"delivery", ""}, {"label", "L"}};
  auto at = [&](double start, double end) {
    json made = cue;
    made["start"] = start;
    made["end"] = end;
    return made;
  };
  // Three cues that touch each other: 0 to 2, 2 to 4 and 4 to 6 seconds of the recording.
  const json script = chapter({{"sourceMode", "script"},
                               {"scriptMode", {{"style", "Noir"}, {"cues", {at(0, 2), at(2, 4), at(4, 6)}}}}});
  // The second section's words, moved back by 2 s: 0.0 to 1.9 in the part is 2.0 to 3.9 in the recording.
  const std::vector<Word> words = {{"a", 0.0, 0.9}, {"b", 1.0, 1.9}};
  const NativeScriptRequest sent = request(script, words, "gpt-6.1-sol", std::nullopt, 2.0);
  std::vector<std::string> expected = tenKeys;
  expected.push_back("scriptCues");
  expected.push_back("scriptLook");
  EXPECT_EQ(keys(sent), expected);
  const json body = document(sent);
  // With the shift of 2 s the words cover 2.0 to 3.9. The first cue ends exactly at 2.0 and the
  // last starts after 3.9, so merely touching the span does not count and just the middle cue is
  // sent.
  ASSERT_EQ(body["scriptCues"].size(), 1u);
  // Cue times stay in recording time and are not moved back with the words.
  EXPECT_EQ(body["scriptCues"][0]["start"], 2);
  EXPECT_EQ(body["scriptLook"], "Noir");
  EXPECT_NE(sent.instructions.find("\nSCRIPT MODE: chapterText is a script, not prose."), std::string::npos);

  // Without words there is no span to match, so both script keys are left out, yet the
  // instructions still explain script mode.
  const NativeScriptRequest empty = request(script, {});
  EXPECT_EQ(keys(empty), tenKeys);
  EXPECT_NE(empty.instructions.find("\nSCRIPT MODE: "), std::string::npos);
  EXPECT_EQ(request(chapter(), words).instructions.find("SCRIPT MODE"), std::string::npos);
}

TEST_F(PartPlanningTest, CloudModelsGetEachPictureAfterItsLabel) {
  const std::string picture = png();
  library.media(chapterA, "anna.png", picture);
  library.media(chapterA, "odd.png", "not an image");
  // Three cases for the picture type: stored as JPEG but really a PNG, bytes of no known image
  // with a stored type, and the same bytes with no stored type.
  const json references = json::parse(R"([
      {"id":"r1","kind":"character","name":"Anna","description":"Tall.","file":"anna.png","mime":"image/jpeg"},
      {"id":"r2","kind":"object","name":"Lamp","description":"Brass.","file":"odd.png","mime":"image/webp"},
      {"id":"r3","kind":"style","name":"Look","description":"Grey.","file":"odd.png"}])");
  const json withPictures = chapter({{"references", references}});
  const NativeScriptRequest cloud = request(withPictures, test::evenWords(1, 1));
  // One request document, then a label and a picture for each of the three references: 1 + 3 × 2 =
  // 7.
  ASSERT_EQ(cloud.input.size(), 7u);
  EXPECT_EQ(cloud.input[1].text, "Image reference r1: character, Anna. Tall.");
  EXPECT_EQ(cloud.input[2].mime, "image/png");  // what the bytes are, whatever was stored
  EXPECT_EQ(cloud.input[2].data, picture);
  EXPECT_EQ(cloud.input[3].text, "Image reference r2: object, Lamp. Brass.");
  // The bytes are not recognised, so the stored type is used; for r3, which has none, the type
  // falls back to image/png.
  EXPECT_EQ(cloud.input[4].mime, "image/webp");
  EXPECT_EQ(cloud.input[6].mime, "image/png");
  // The file name and stored type stay out of the document, which describes the reference in words
  // only.
  EXPECT_EQ(document(cloud)["references"][0], json::parse(R"({"id":"r1","kind":"character","name":"Anna","description":"Tall."})"));

  // The local model gets the request document alone, with the references described in it.
  const NativeScriptRequest local = request(withPictures, test::evenWords(1, 1), "ollama");
  ASSERT_EQ(local.input.size(), 1u);
  EXPECT_EQ(document(local)["references"].size(), 3u);

  json missing = references;
  missing[1].erase("file");
  EXPECT_EQ(test::failureMessage([&] { request(chapter({{"references", missing}}), test::evenWords(1, 1)); }),
            "Unsafe media reference.");
  // The same reference passes for the local model, because no picture is attached and its file is
  // not needed.
  EXPECT_NO_THROW(request(chapter({{"references", missing}}), test::evenWords(1, 1), "ollama"));
}

TEST_F(PartPlanningTest, ModelIdsGoToTheirProvider) {
  struct Case {
    const char* model;
    const char* path;
  };
  // The gemini prefix is case-sensitive: "Gemini-x" goes to the responses endpoint, "gemini-x" to
  // Gemini's own.
  for (const Case& c : {Case{"Gemini-x", "/v1/responses"}, Case{"gemini-x", "/v1beta/models/"},
                        Case{"ollama", "/api/chat"}}) {
    SCOPED_TRACE(c.model);
    NativeEngine& fresh = engine;
    // The chapter is shared by all passes, and revision 0 suits the first save alone.
    if (library.head(chapterA).is_null()) save(fresh, chapter(), 0);
    // The record also holds the arrivals of earlier passes, so the check is for one more than
    // before.
    const std::size_t before = model.requests("POST", c.path).size();
    ScriptRun run = test::scriptRun(fresh, chapterA, progress);
    try {
      planPart(fresh, run.document, test::evenWords(3, 1), {}, std::nullopt, std::nullopt, settings(c.model),
               std::nullopt, "Script", 0, run.context, {});
    } catch (const std::exception&) {
      // the Gemini stand-in refuses; only where the request went matters here
    }
    const auto arrived = model.requests("POST", c.path);
    ASSERT_EQ(arrived.size(), before + 1);
    if (std::string(c.path) == "/v1/responses") {
      // The model name must arrive exactly as given, capital letter included.
      EXPECT_EQ(arrived.back().body["model"], c.model);
    }
  }
}

TEST_F(PartPlanningTest, RepliesThatAreNoPlan) {
  struct Case {
    const char* reply;
    const char* message;
  };
  // The replies fail at different stages. Empty text is no result; "not json" does not parse; 5
  // parses but is no object or array and gets the same message; [] passes that step and is refused
  // as holding no script.
  const std::vector<Case> cases = {
      {"", "gpt-6.1-sol returned no result. The response may have been refused."},
      {"not json", "gpt-6.1-sol returned invalid JSON. Try again."},
      {"5", "gpt-6.1-sol returned invalid JSON. Try again."},
      {"[]", "Script model returned no script. The response may have been refused."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    test::ScriptModelFake::Job job;
    job.output = c.reply;
    // Queues one reply for the planPart call of this pass.
    model.jobs.push_back(job);
    NativeEngine& fresh = engine;
    if (library.head(chapterA).is_null()) save(fresh, chapter(), 0);
    ScriptRun run = test::scriptRun(fresh, chapterA, progress);
    EXPECT_EQ(test::failureMessage([&] {
                planPart(fresh, run.document, test::evenWords(3, 1), {}, std::nullopt, std::nullopt, settings("gpt-6.1-sol"),
                         std::nullopt, "Script", 0, run.context, {});
              }),
              c.message);
  }
}

TEST_F(PartPlanningTest, BackgroundStatusLinesKeepTheSectionProgress) {
  EXPECT_EQ(backgroundStatus("Section 2/5", "queued"), "Section 2/5: script model is generating in the background (queued).");
  // A status of exactly "reconnecting" has a sentence of its own. With an attempt count added it
  // no longer matches and goes into the general sentence, as the next check shows.
  EXPECT_EQ(backgroundStatus("Section 2/5", "reconnecting"),
            "Section 2/5: script model is still working. Reconnecting to check its progress\u2026");
  EXPECT_EQ(backgroundStatus("Script", "reconnecting \u00b7 attempt 2/6"),
            "Script: script model is generating in the background (reconnecting \u00b7 attempt 2/6).");

  save(engine, chapter(), 0);
  ScriptRun run = test::scriptRun(engine, chapterA, progress);
  const NativeScriptProgress section{"script", "Planning.", "Section 2 \u00b7 3:00\u20136:00 of the recording", 2, 5};
  // Reported before planPart so that the run remembers it as its last progress; the list is then
  // cleared, leaving just the lines planPart adds.
  run.context.report(section);
  progress.clear();
  test::ScriptModelFake::Job job;
  // Keeps the job queued for one check, so that there is a background status to report.
  job.queuedChecks = 1;
  model.jobs.push_back(job);
  const Document planned = planPart(engine, run.document, test::evenWords(3, 1), {}, std::nullopt, std::nullopt,
                                    settings("gpt-6.1-sol"), std::nullopt, "Section 2/5", 0, run.context, {});
  EXPECT_EQ(planned["shots"].size(), 1u);
  ASSERT_FALSE(progress.empty());
  for (const NativeScriptProgress& line : progress) {
    // Compares the beginning without the closing bracket, because more text may follow the word
    // queued.
    EXPECT_EQ(line.message.rfind("Section 2/5: script model is generating in the background (queued", 0), 0u) << line.message;
    // The background lines borrow focus, current and total from the remembered section, so the
    // display keeps showing 2 of 5 while the model works.
    EXPECT_EQ(line.focus, section.focus);
    EXPECT_EQ(line.current, 2);
    EXPECT_EQ(line.total, 5);
  }
  // The borrowed lines must not become the remembered progress themselves, or later lines would
  // build on a status line.
  EXPECT_EQ(run.context.memory->last, section);

  // Remembered progress of another stage lends nothing to the line.
  run.context.report({"transcription", "Transcribing.", "Audio part 1", 1, 2});
  progress.clear();
  // The job from the first call is used up, so the second call needs its own.
  model.jobs.push_back(job);
  planPart(engine, run.document, test::evenWords(3, 1), {}, std::nullopt, std::nullopt, settings("gpt-6.1-sol"),
           std::nullopt, "Section 2/5", 0, run.context, {});
  ASSERT_FALSE(progress.empty());
  // The last remembered stage is transcription, not script, so the line carries neither "Audio
  // part 1" nor its count of 1 of 2.
  EXPECT_EQ(progress.front().focus, std::nullopt);
  EXPECT_EQ(progress.front().current, std::nullopt);
}

}  // namespace
}  // namespace vb::NativeScriptPlan
