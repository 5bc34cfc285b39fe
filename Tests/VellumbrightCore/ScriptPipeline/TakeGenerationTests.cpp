#include "VellumbrightCore/ScriptPipeline/TakeGeneration.hpp"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <unistd.h>

#include <gtest/gtest.h>

#include "Platform/Clock.hpp"
#include "TestSupport/FailureMessage.hpp"
#include "TestSupport/RunProgram.hpp"
#include "TestSupport/WaveFile.hpp"
#include "VellumbrightCore/ScriptPipeline/ScriptModelFake.hpp"
#include "VellumbrightCore/ScriptPipeline/SectionPlanning.hpp"
#include "VellumbrightCore/ScriptPipeline/SpokenRecording.hpp"

namespace vb {
namespace {

using nlohmann::json;
using test::chapterA;

std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

using test::spokenRecording;

class TakeGenerationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto media = library.dir.path() / chapterA / "media";
    std::filesystem::create_directories(media);
    std::filesystem::copy_file(spokenRecording(), media / "voice.wav", std::filesystem::copy_options::overwrite_existing);
  }
  json chapter(json extra = json::object()) {
    json document = {{"_id", chapterA},     {"title", "Dune"},   {"chapter", "Chapter 1"},
                     {"text", "The storm came at night."},        {"audio", {{"file", "voice.wav"}}},
                     {"duration", 8.0}};
    document.merge_patch(extra);
    return document;
  }
  void store(const json& document) {
    if (library.head(chapterA).is_null()) save(engine, document, 0);
    else save(engine, document, load(engine, chapterA).revision);
  }
  json stored() { return load(engine, chapterA).project; }
  std::filesystem::path media(const std::string& name) { return library.dir.path() / chapterA / "media" / name; }

  test::ChapterLibrary library;
  NativeEngine& engine = *library.engine;
  std::vector<NativeScriptProgress> progress;
};

json take(const char* id, int number, double start, double end) {
  json made = {{"number", number}, {"title", "T" + std::to_string(number)}, {"start", start}, {"end", end},
               {"mode", "VOICE_OVER"}, {"role", "Narrator"}, {"text", "words"}};
  if (id) made["id"] = id;
  return made;
}

TEST_F(TakeGenerationTest, BoundariesMoveIntoPausesAndEveryTakeGetsItsClip) {
  store(chapter({{"nativeArchiveFiles", {"voice.wav", "take-001-a-0.wav"}},
                 {"characters", {{{"name", "anna"}, {"elevenLabsVoiceId", "voice-1"}}}}}));
  FirstPass pass;
  pass.takes = {take("a", 1, 0, 1.90), take("b", 2, 1.90, 3.84), take("c", 3, 3.84, 5.37), take("d", 4, 5.37, 6.9),
                take("e", 7, 7.0, 7.9)};
  pass.characters = {{{"name", "Anna"}, {"description", "Tall."}, {"voice", "warm"}}};
  pass.objects = json::parse(R"([{"name":"  Lamp \n","description":{"kind":"brass"},"extra":1},{"description":"Blue."}])");
  pass.settings = takeSettings(stored());
  const std::vector<json> before = pass.takes;

  ScriptRun run = test::scriptRun(engine, chapterA, progress);
  bool storedWhileCutting = true;
  run.context.progress = [&](const NativeScriptProgress& p) {
    progress.push_back(p);
    if (p.message == "Cutting each take's original audio\u2026" && !p.current.value_or(1))
      storedWhileCutting = load(engine, chapterA).project.contains("shots");
  };
  const std::int64_t revision = load(engine, chapterA).revision;
  handOver(run, pass, media("voice.wav"));
  const json saved = stored();
  EXPECT_FALSE(storedWhileCutting) << "nothing of the takes is stored before the one save";
  EXPECT_EQ(load(engine, chapterA).revision, revision + 3);  // two run records, then the one save

  // Shared boundaries: in the pause before each, within the window, on whole milliseconds.
  const json& shots = saved["shots"];
  ASSERT_EQ(shots.size(), 5u);
  const std::vector<std::pair<double, double>> pauses = {{1.50, 1.904}, {3.387, 3.837}, {5.177, 5.371}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const double cut = shots[i]["end"].get<double>();
    EXPECT_EQ(shots[i + 1]["start"].get<double>(), cut);
    EXPECT_DOUBLE_EQ(std::round(cut * 1000) / 1000, cut);
    const double boundary = before[i + 1]["start"].get<double>();
    const double lower = std::max(boundary - 0.8, shots[i]["start"].get<double>() + 0.3);
    const double upper = std::min(before[i + 1]["end"].get<double>() - 0.3, boundary + 0.4);
    EXPECT_GE(cut, lower);
    EXPECT_LE(cut, upper);
    EXPECT_GE(cut, pauses[i].first);
    EXPECT_LE(cut, pauses[i].second);
  }
  EXPECT_EQ(shots[3]["end"], 6.9);  // not shared with the take after it
  EXPECT_EQ(shots[4]["start"], 7.0);

  // One clip a take, cut from the recording at its own rate.
  const std::vector<std::string> clips = {"take-001-a-0.wav", "take-002-b-0.wav", "take-003-c-0.wav", "take-004-d-0.wav",
                                          "take-007-e-0.wav"};
  for (std::size_t i = 0; i < clips.size(); ++i) {
    SCOPED_TRACE(clips[i]);
    EXPECT_EQ(shots[i]["clip"], clips[i]);
    const test::Wave wave = test::readWave(readAll(media(clips[i])));
    EXPECT_EQ(wave.rate, 22050);
    EXPECT_EQ(wave.channels, 1);
    const auto frames = std::llround(shots[i]["end"].get<double>() * 22050) - std::llround(shots[i]["start"].get<double>() * 22050);
    EXPECT_EQ(static_cast<long long>(wave.samples.size()), frames);
  }
  json archive = json::array({"voice.wav"});
  for (const auto& clip : clips) archive.push_back(clip);
  EXPECT_EQ(saved["nativeArchiveFiles"], archive);

  // The rest of the one save.
  EXPECT_EQ(saved["queue"], json::array());
  EXPECT_EQ(saved["objects"], json::parse(R"([{"name":"Lamp","description":{"kind":"brass"}},{"name":"","description":"Blue."}])"));
  ASSERT_EQ(saved["characters"].size(), 1u);
  EXPECT_EQ(saved["characters"][0]["name"], "Anna");
  EXPECT_EQ(saved["characters"][0]["elevenLabsVoiceId"], "voice-1");
  const json expectedJob = {{"modelSettings", {{"scriptModel", "gpt-6.1-sol"}}},
                            {"status", "running"},
                            {"message", "Preparing second script pass\u2026"},
                            {"completed", 0},
                            {"total", 5},
                            {"batches", {{{"shotIds", {"a", "b", "c", "d", "e"}}}}},
                            {"createdAt", platform::Clock::iso8601(library.clock)}};
  EXPECT_EQ(saved["directionJob"], expectedJob);
  EXPECT_EQ(saved["directionJob"]["createdAt"].get<std::string>().back(), 'Z');
  const std::string message = "First pass saved. Script model is enriching take directions in groups of five\u2026";
  EXPECT_EQ(saved["job"], json({{"status", "running"}, {"stage", "directions"}, {"message", message}}));
  EXPECT_EQ(progress.back(), (NativeScriptProgress{"directions", message, std::nullopt, std::nullopt, std::nullopt}));
}

TEST_F(TakeGenerationTest, SecondPassGroupsFollowTheModel) {
  struct Case {
    const char* name;
    json settings;
    int takes;
    std::vector<std::size_t> groups;
  };
  const std::vector<Case> cases = {
      {"cloud: groups of five", json::object(), 12, {5, 5, 2}},
      {"local: the takes per call", {{"scriptModel", "ollama"}, {"ollamaTakesPerCall", 3}}, 7, {3, 3, 1}},
      {"a stored 0 per call counts as 1", {{"scriptModel", "ollama"}, {"ollamaTakesPerCall", 0}}, 3, {1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store(chapter(c.settings));
    FirstPass pass;
    for (int i = 0; i < c.takes; ++i) {
      const std::string id = "t" + std::to_string(i);
      pass.takes.push_back(take(id.c_str(), i + 1, i * 0.6, i * 0.6 + 0.6));
    }
    pass.settings = takeSettings(stored());
    ScriptRun run = test::scriptRun(engine, chapterA, progress);
    handOver(run, pass, media("voice.wav"));
    const json saved = stored();
    std::vector<std::size_t> sizes;
    for (const json& batch : saved["directionJob"]["batches"]) sizes.push_back(batch["shotIds"].size());
    EXPECT_EQ(sizes, c.groups);
    EXPECT_EQ(saved["directionJob"]["batches"][0]["shotIds"][0], "t0");
  }
}

TEST(FirstPassMessages, ClipNamesAndGroupsOfTakesWithoutId) {
  EXPECT_EQ(clipName(take("abc", 7, 0, 1)), "take-007-abc-0.wav");
  EXPECT_EQ(clipName(take(nullptr, 7, 0, 1)), "take-007--0.wav");
  EXPECT_EQ(clipName(json::object()), "take-000--0.wav");
  EXPECT_EQ(clipName(take("x", 1234, 0, 1)), "take-1234-x-0.wav");
  // A take without an id is left out of its group; the group still stands.
  const std::vector<json> takes = {take("a", 1, 0, 1), take(nullptr, 2, 1, 2), take(nullptr, 3, 2, 3), take("d", 4, 3, 4)};
  EXPECT_EQ(directionBatches(takes, 2), json::parse(R"([{"shotIds":["a"]},{"shotIds":["d"]}])"));
  EXPECT_EQ(directionBatches({take(nullptr, 1, 0, 1)}, 5), json::parse(R"([{"shotIds":[]}])"));
  EXPECT_EQ(directionBatches({}, 5), json::array());
}

TEST(FirstPassMessages, CountTakesCastAndObjects) {
  struct Case {
    std::size_t takes, characters, objects;
    const char* message;
  };
  for (const Case& c : {Case{42, 1, 3, "Found 42 takes, 1 character and 3 objects."},
                        Case{0, 0, 0, "Found 0 takes, 0 characters and 0 objects."},
                        Case{3, 1, 1, "Found 3 takes, 1 character and 1 object."}}) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(firstPassMessage(c.takes, c.characters, c.objects), c.message);
  }
  EXPECT_EQ(firstPassFocus(json::array(), json::array()), "");
  EXPECT_EQ(firstPassFocus(json::array({{{"name", "Anna"}}}), json::array({{{"name", "Lamp"}}, {{"name", "Key"}}})),
            "Cast: Anna\nObjects: Lamp, Key");
  EXPECT_EQ(firstPassFocus(json::array(), json::array({{{"name", "Lamp"}}})), "Objects: Lamp");
}

class FirstPassTest : public TakeGenerationTest {
 protected:
  test::ScriptModelFake model;
};

TEST_F(FirstPassTest, PlansAssemblesAndAnnouncesTheTakes) {
  const std::vector<NativeScriptPlan::Word> words = test::evenWords(10, 0.7);
  store(chapter({{"words", test::storedWords(words)}}));
  ScriptRun run = test::scriptRun(engine, chapterA, progress);
  const FirstPass pass = firstPass(run, words);
  ASSERT_EQ(pass.takes.size(), 2u);
  EXPECT_EQ(pass.takes[0]["start"], 0.0);
  EXPECT_EQ(pass.takes[1]["start"], words[5].start);
  EXPECT_EQ(pass.takes[1]["end"], 8.0);
  EXPECT_EQ(pass.takes[1]["number"], 2);
  const std::string message = "Found 2 takes, 1 character and 0 objects.";
  EXPECT_EQ(stored()["job"], json({{"status", "running"}, {"stage", "clips"}, {"message", message}}));
  EXPECT_EQ(progress.back(), (NativeScriptProgress{"clips", message, "Cast: Narrator", std::nullopt, std::nullopt}));
  EXPECT_FALSE(stored().contains("shots"));
}

TEST_F(FirstPassTest, VoiceOverModeRefusesDialogue) {
  const std::vector<NativeScriptPlan::Word> words = test::evenWords(10, 0.7);
  store(chapter({{"words", test::storedWords(words)}, {"splitMode", "subject"}}));
  json plan = test::coveringPlan(10, 5);
  plan["characters"].push_back({{"name", "John"}, {"description", "A man."}, {"voice", "low"}});
  plan["shots"][1]["mode"] = "DIALOGUE";
  plan["shots"][1]["role"] = "John";
  test::ScriptModelFake::Job job;
  job.output = plan.dump();
  model.jobs.push_back(job);
  ScriptRun run = test::scriptRun(engine, chapterA, progress);
  EXPECT_EQ(test::failureMessage([&] { firstPass(run, words); }),
            "Script model returned dialogue in voice-over mode. Try generating again.");
}

TEST_F(FirstPassTest, AFailedCutStoresNoTakeAndTheRerunAsksForNothing) {
  const std::vector<NativeScriptPlan::Word> words = test::evenWords(10, 0.7);
  store(chapter({{"words", test::storedWords(words)}}));
  ScriptSteps steps = scriptSteps();
  steps.directions = [](ScriptRun&) {};
  steps.sceneDetection = [](ScriptRun&) {};
  steps.characterLinks = [](ScriptRun&) {};
  const auto credentials = [](const std::string&) -> std::optional<std::string> { return "sk-test"; };
  // The recording is measured, then turns unreadable just before its clips are cut.
  bool spoiled = false;
  const ScriptProgress spoil = [&](const NativeScriptProgress& p) {
    if (!spoiled && p.message == "Cutting each take's original audio\u2026") {
      test::writeFile(media("voice.wav"), "not audio any more");
      spoiled = true;
    }
  };
  auto generate = [&](const ScriptProgress& progress) {
    return generateChapterScript(engine, chapterA, credentials, test::loopbackSend(), progress, [](double) {}, {}, steps);
  };
  const std::string failure = test::failureMessage([&] { generate(spoil); });
  EXPECT_EQ(failure, "Could not open \"voice.wav\" as media: Invalid data found when processing input.");
  EXPECT_EQ(model.submissions(), 1u);
  const json failed = stored();
  EXPECT_FALSE(failed.contains("shots"));
  EXPECT_FALSE(failed.contains("directionJob"));
  EXPECT_EQ(failed["job"]["status"], "failed");
  EXPECT_EQ(failed["scriptParts"]["plans"].size(), 1u);

  std::filesystem::copy_file(spokenRecording(), media("voice.wav"), std::filesystem::copy_options::overwrite_existing);
  generate([](const NativeScriptProgress&) {});
  EXPECT_EQ(model.submissions(), 1u) << "the saved part is used again";
  const json done = stored();
  ASSERT_EQ(done["shots"].size(), 2u);
  EXPECT_TRUE(std::filesystem::exists(media(done["shots"][1]["clip"].get<std::string>())));
}

}  // namespace
}  // namespace vb
