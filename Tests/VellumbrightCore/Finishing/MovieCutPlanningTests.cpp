#include "VellumbrightCore/Finishing/MovieCutPlanning.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/Text.hpp"
#include "TestSupport/ChapterLibrary.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Services/NativeServiceAddresses.hpp"
#include "VellumbrightCore/Services/ProviderServer.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace {

using namespace vb;
using Json = nlohmann::json;

NativeMovieSource source(std::int64_t index, std::int64_t number, double duration, bool dialogue = false) {
  NativeMovieSource source;
  source.index = index;
  source.chapter = "Ch";
  source.number = number;
  source.duration = duration;
  source.dialogue = dialogue;
  source.text = "Line " + std::to_string(number);
  return source;
}

std::string cutJSON(double index, double start, double end, const std::string& extra = "") {
  return R"({"index": )" + Json(index).dump() + R"(, "start": )" + Json(start).dump() + R"(, "end": )" +
         Json(end).dump() + R"(, "storyBeat": "The rider arrives", "reason": "Tighter")" + extra + "}";
}

std::string plan(const std::vector<std::string>& cuts, const std::string& summary = "The rider came home.") {
  std::string list;
  for (const auto& cut : cuts) list += (list.empty() ? "" : ",") + cut;
  return R"({"summary": )" + Json(summary).dump() + R"(, "cuts": [)" + list + "]}";
}

std::string failureOf(const std::vector<NativeMovieSource>& batch, const std::string& reply) {
  try {
    validateMovieCuts(batch, reply);
  } catch (const NativeFailure& failure) {
    return failure.message;
  }
  return "accepted";
}

TEST(MovieCutPlanning, InstructionsAreOneParagraphOfTheFixedShape) {
  const std::string& text = movieEditingInstructions();
  EXPECT_NEAR(static_cast<double>(platform::Text::graphemeCount(text)), 1679.0, 5.0);
  EXPECT_EQ(text.rfind("You are a film editor adapting an audiobook into a shorter visual movie.", 0), 0u);
  const std::string ending =
      R"(Return ONLY one JSON object, no prose or code fences: {"summary": string, "cuts": [{"index": integer, "start": number, "end": number, "storyBeat": string, "reason": string}]}.)";
  ASSERT_GE(text.size(), ending.size());
  EXPECT_EQ(text.substr(text.size() - ending.size()), ending);
  EXPECT_EQ(text.find('\n'), std::string::npos);
}

TEST(MovieCutPlanning, ContextBudgetOfEachModel) {
  struct Case {
    std::string model;
    long long context;
    std::int64_t budget;
  };
  for (const Case& c : std::vector<Case>{{"ollama", 8192, 6192},
                                         {"ollama", 8193, 6192},
                                         {"ollama", 4096, 4000},
                                         {"ollama", 500000, 180000},
                                         {"gpt-6.1-sol", 4096, 180000}}) {
    SCOPED_TRACE(c.model + " " + std::to_string(c.context));
    EXPECT_EQ(movieContextBudget(c.model, c.context), c.budget);
  }
}

TEST(MovieCutPlanning, AcceptsPlansWrappedInProseAndSnapsEdgesToTheTake) {
  const std::vector<NativeMovieSource> batch = {source(3, 4, 3.0), source(4, 5, 2.0, true), source(5, 6, 3.0)};
  const std::string reply = "Here is the plan:\n```json\n" +
                            plan({cutJSON(3, 0.03, 1.0), cutJSON(4, 0, 1.96), cutJSON(5.7, 1.0, 3.04)}) + "\n```\nEnjoy.";
  const NativeMovieBatchPlan result = validateMovieCuts(batch, reply);
  EXPECT_EQ(result.summary, "The rider came home.");
  ASSERT_EQ(result.cuts.size(), 3u);
  EXPECT_EQ(result.cuts[0], (NativeMovieCut{3, 0.0, 1.0, "The rider arrives", "Tighter", false}));
  EXPECT_EQ(result.cuts[1], (NativeMovieCut{4, 0.0, 2.0, "The rider arrives", "Tighter", true}));
  EXPECT_EQ(result.cuts[2], (NativeMovieCut{5, 1.0, 3.0, "The rider arrives", "Tighter", false}));
  // A batch without dialogue may keep nothing.
  EXPECT_TRUE(validateMovieCuts({source(0, 1, 3.0)}, plan({})).cuts.empty());
}

TEST(MovieCutPlanning, RefusesEveryFaultOfAPlan) {
  const std::vector<NativeMovieSource> batch = {source(2, 3, 3.0), source(3, 4, 0.15), source(4, 5, 3.0, true)};
  const std::string media =
      "Movie plans may contain only timed cuts and editorial text, never media paths or processing commands.";
  const std::string order = "Movie cuts must use supplied takes once, in story order.";
  const std::string points5 = "Take 5: invalid movie edit points.";
  const std::string points3 = "Take 3: invalid movie edit points.";
  const std::string dialogue5 = "Take 5: dialogue must remain intact. The movie editor tried to trim spoken dialogue.";
  const std::string beat = "Each movie cut needs a concise story beat and edit reason.";
  const std::string whole5 = cutJSON(4, 0, 3.0);
  struct Case {
    std::string name;
    std::string reply;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"not JSON", "I could not decide.", "The movie editor returned an invalid edit plan."},
      {"no summary", R"({"cuts": []})", "The movie editor returned an invalid edit plan."},
      {"cuts not objects", R"({"summary": "s", "cuts": [1]})", "The movie editor returned an invalid edit plan."},
      {"summary too long", plan({whole5}, std::string(16001, 'a')), "The movie editor returned an invalid edit plan."},
      {"summary at the limit", plan({whole5}, std::string(16000, 'a')), "accepted"},
      {"too many cuts", plan({cutJSON(2, 0, 1), cutJSON(3, 0, 0.15), whole5, whole5}), "The movie editor repeated takes."},
      {"a file key", plan({cutJSON(2, 0, 1, R"(, "file": "/etc/passwd")"), whole5}), media},
      {"backwards", plan({cutJSON(3, 0, 0.15), cutJSON(2, 0, 1), whole5}), order},
      {"repeated", plan({cutJSON(2, 0, 1), cutJSON(2, 1, 2), whole5}), order},
      {"unknown take", plan({cutJSON(9, 0, 1), whole5}), order},
      {"index as text", plan({R"({"index": "2", "start": 0, "end": 1, "storyBeat": "b"})", whole5}), order},
      {"end past the take", plan({cutJSON(2, 0, 1), cutJSON(4, 0, 3.06)}), points5},
      {"end just past the take", plan({cutJSON(2, 0, 1), cutJSON(4, 0, 3.04)}), "accepted"},
      {"start before the take", plan({cutJSON(2, -0.06, 1), whole5}), points3},
      {"0.19 s kept", plan({cutJSON(2, 1.0, 1.19), whole5}), points3},
      {"0.2 s kept", plan({cutJSON(2, 1.0, 1.2), whole5}), "accepted"},
      {"short take cut", plan({cutJSON(3, 0.0, 0.08), whole5}), "Take 4: invalid movie edit points."},
      {"short take whole", plan({cutJSON(3, 0.0, 0.15), whole5}), "accepted"},
      {"dialogue 0.04 s short", plan({cutJSON(4, 0, 2.96)}), "accepted"},
      {"dialogue 0.06 s short", plan({cutJSON(4, 0, 2.94)}), dialogue5},
      {"dialogue late start", plan({cutJSON(4, 0.5, 3.0)}), dialogue5},
      {"dialogue left out", plan({cutJSON(2, 0, 1)}), "The movie editor omitted dialogue. All dialogue takes must be preserved."},
      {"empty story beat", plan({R"({"index": 4, "start": 0, "end": 3, "storyBeat": " \t", "reason": "r"})"}), beat},
      {"no story beat", plan({R"({"index": 4, "start": 0, "end": 3})"}), beat},
      {"long reason", plan({R"({"index": 4, "start": 0, "end": 3, "storyBeat": "b", "reason": ")" + std::string(2001, 'r') + "\"}"}), beat},
      {"no reason", plan({R"({"index": 4, "start": 0, "end": 3, "storyBeat": "b"})"}), "accepted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failureOf(batch, c.reply), c.message);
  }
}

TEST(MovieCutPlanning, LimitsCountWholeCharacters) {
  // A family emoji is one character of several code points; shortening never splits it.
  const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
  std::string text;
  for (int i = 0; i < 600; ++i) text += family;
  const std::string shortened = shortenedAroundMark(text, 500);
  EXPECT_EQ(shortened, [&] {
    std::string half;
    for (int i = 0; i < 250; ++i) half += family;
    return half + "\n[Supporting description excerpted]\n" + half;
  }());
  EXPECT_EQ(shortenedAroundMark("short", 500), "short");
}

TEST(MovieCutPlanning, BatchesHalveUntilTheyFitThenExcerptOneTake) {
  std::vector<NativeMovieSource> sources;
  for (int i = 0; i < 21; ++i) {
    NativeMovieSource s = source(i, i + 1, 4.0);
    s.visual = std::string(400, 'v');
    sources.push_back(s);
  }
  const std::string full20 = movieContext(sources, 0, 20, "Book", 50, "", {}, false);
  const Json context = Json::parse(full20);
  EXPECT_EQ(context["takes"].size(), 20u);
  ASSERT_EQ(context["followingTakes"].size(), 1u);
  EXPECT_EQ(context["followingTakes"][0].size(), 3u);
  EXPECT_EQ(context["previousStorySummary"], "");
  EXPECT_TRUE(Json::parse(movieContext(sources, 20, 20, "Book", 50, "", {}, false))["followingTakes"].empty());

  // Budgets between the sizes: the batch sizes 10, 5, 2 and 1 in turn.
  for (std::size_t want : {10u, 5u, 2u, 1u}) {
    SCOPED_TRACE(want);
    const auto budget = static_cast<std::int64_t>(movieContext(sources, 0, want, "Book", 50, "", {}, false).size());
    const auto [batch, text] = movieContextBatch(sources, 0, 20, "Book", 50, "", {}, budget);
    EXPECT_EQ(batch.size(), want);
    EXPECT_LE(static_cast<std::int64_t>(text.size()), budget);
  }

  // One take too large even alone: excerpted, with no following takes.
  sources[6].visual = std::string(5000, 'w');
  const std::string excerpted = movieContext(sources, 6, 1, "Book", 50, "", {}, true);
  const auto fitted = movieContextBatch(sources, 6, 8, "Book", 50, "", {}, static_cast<std::int64_t>(excerpted.size()));
  ASSERT_EQ(fitted.first.size(), 1u);
  EXPECT_EQ(fitted.second, excerpted);
  EXPECT_TRUE(Json::parse(excerpted)["followingTakes"].empty());
  try {
    movieContextBatch(sources, 6, 8, "Book", 50, "", {}, static_cast<std::int64_t>(excerpted.size()) - 1);
    ADD_FAILURE() << "fitted";
  } catch (const NativeFailure& failure) {
    EXPECT_EQ(failure.message,
              "Take 7: its transcript or editing directions exceed the selected model's context budget. Shorten those "
              "directions or choose a larger-context model.");
  }
}

TEST(MovieCutPlanning, ContextCarriesTheLastThreeSummaries) {
  const std::vector<NativeMovieSource> sources = {source(0, 1, 2.0)};
  const Json context = Json::parse(movieContext(sources, 0, 1, "Book", 40, "Keep the horse", {"a", "b", "c", "d"}, false));
  EXPECT_EQ(context["previousStorySummary"], "b\nc\nd");
  EXPECT_EQ(context["targetRetainedPercent"], 40);
  EXPECT_EQ(context["editingDirections"], "Keep the horse");
  EXPECT_EQ(context["title"], "Book");
  EXPECT_EQ(context["takes"][0].size(), 10u);
}

}  // namespace

namespace {

class MoviePlanning : public ::testing::Test {
 protected:
  MoviePlanning() {
    library.engine->command({{"insert", "native_video_exports"},
                             {"documents", Json::array({Json{{"_id", "e1"}, {"status", "running"}, {"takes", 9}}})}});
  }

  // `count` takes of 4 s, take 0 dialogue, and their clips.
  void takes(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      sources.push_back(source(static_cast<std::int64_t>(i), static_cast<std::int64_t>(i + 1), 4.0, i == 0));
      NativeExportClip clip;
      clip.chapter = "Ch";
      clip.number = static_cast<std::int64_t>(i + 1);
      clip.video = "/media/take" + std::to_string(i + 1) + ".mp4";
      clip.duration = 4.0;
      clip.trimStart = 0.25;
      clips.push_back(clip);
    }
  }

  Json movie() const {
    return Json{{"sources", encodeMovieSources(sources)}, {"model", "ollama"}, {"ollamaURL", server.base()},
                {"ollamaModel", "editor"}, {"ollamaContext", 500000}, {"retention", 40}, {"notes", "Keep the horse"}};
  }

  std::vector<NativeExportClip> planned() {
    return planMovie(*library.engine, "e1", Json{{"title", "The Long Road"}}, movie(), clips, {},
                     NativeScriptModels::makeDefaultSend(http.send(), [](double) {}));
  }

  Json record() { return library.rows("native_video_exports").at(0); }

  // An Ollama answer whose content is `plan`.
  static test::ScriptedReply answer(const std::string& plan) {
    return {200, Json{{"done", true}, {"message", {{"role", "assistant"}, {"content", plan}}}}.dump(), {}};
  }

  // Keeps dialogue whole and the first second of every other take.
  static test::ScriptedReply keepFirstSeconds(const test::ReceivedRequest& request) {
    const Json body = Json::parse(request.body);
    const Json context = Json::parse(body["messages"][1]["content"].get<std::string>());
    std::vector<std::string> cuts;
    for (const Json& take : context["takes"]) {
      const double end = take["dialogue"].get<bool>() ? take["duration"].get<double>() : 1.0;
      cuts.push_back(cutJSON(take["index"].get<double>(), 0, end));
    }
    return answer(::plan(cuts, "Batch of " + std::to_string(context["takes"].size())));
  }

  test::ChapterLibrary library;
  test::ProviderServer server;
  test::LoopbackHttp http;
  std::vector<NativeMovieSource> sources;
  std::vector<NativeExportClip> clips;
};

TEST_F(MoviePlanning, EditsInBatchesAndCutsTheClipsLocally) {
  takes(9);
  server.handle(keepFirstSeconds);
  const std::vector<NativeExportClip> kept = planned();

  const auto received = server.received();
  ASSERT_EQ(received.size(), 2u);
  std::vector<std::size_t> sizes;
  for (const auto& request : received) {
    const Json body = Json::parse(request.body);
    EXPECT_EQ(body["messages"][0]["content"].get<std::string>().rfind(movieEditingInstructions(), 0), 0u);
    sizes.push_back(Json::parse(body["messages"][1]["content"].get<std::string>())["takes"].size());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{8, 1}));

  ASSERT_EQ(kept.size(), 9u);
  EXPECT_EQ(kept[0].duration, 4.0);
  EXPECT_EQ(kept[0].trimStart, 0.0);
  EXPECT_EQ(kept[0].movieAudio, "dialogue");
  EXPECT_EQ(kept[3].duration, 1.0);
  EXPECT_EQ(kept[3].movieAudio, "effects");
  EXPECT_EQ(kept[3].video, "/media/take4.mp4");
  const Json stored = record();
  EXPECT_EQ(stored["takes"], 9);
  EXPECT_EQ(stored["duration"], 12.0);
  EXPECT_EQ(stored["movieSourceDuration"], 36.0);
  EXPECT_EQ(stored["movieSummary"], "Batch of 8\n\nBatch of 1");
  EXPECT_EQ(stored["message"], "Movie edit planned: 36.0s \u2192 12.0s. Applying cuts locally\u2026");
}

TEST_F(MoviePlanning, RefusesPlansThatKeepNothingOrSaveNothing) {
  takes(2);
  struct Case {
    std::string name;
    std::string reply;
    bool dialogueFirst;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no footage", ::plan({}), false, "The movie editor selected no footage. Try different editing directions."},
      {"every take whole", ::plan({cutJSON(0, 0, 4.0), cutJSON(1, 0, 4.0)}), true,
       "No safe reduction was produced while preserving dialogue. Choose a range containing narration or adjust the "
       "editing directions."},
      {"a media path", ::plan({cutJSON(0, 0, 4.0, R"(, "file": "/etc/passwd")")}), true,
       "Movie plans may contain only timed cuts and editorial text, never media paths or processing commands."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sources[0].dialogue = c.dialogueFirst;
    server.handle([&](const test::ReceivedRequest&) { return answer(c.reply); });
    try {
      planned();
      ADD_FAILURE() << "planned";
    } catch (const NativeFailure& failure) {
      EXPECT_EQ(failure.message, c.message);
    }
    EXPECT_FALSE(record().contains("movieSummary"));
  }
}

}  // namespace

namespace {

// A hosted model reached at a loopback server standing in for its provider.
class HostedMoviePlanning : public MoviePlanning {
 protected:
  HostedMoviePlanning() { NativeServiceAddresses::set(NativeService::anthropic, server.base()); }
  ~HostedMoviePlanning() override { NativeServiceAddresses::set(NativeService::anthropic, std::nullopt); }

  std::vector<NativeExportClip> plannedWith(const Json& settings) {
    const NativeScriptModels::Credentials credentials = [](const std::string& account) -> std::optional<std::string> {
      return "key-" + account;
    };
    return planMovie(*library.engine, "e1", Json{{"title", "The Long Road"}}, settings, clips, credentials,
                     NativeScriptModels::makeDefaultSend(http.send(), [](double) {}));
  }
};

TEST_F(HostedMoviePlanning, SendsTwentyTakesAtATimeAndSaysWhichOnes) {
  takes(21);
  std::vector<std::string> messages;
  std::vector<std::size_t> sizes;
  server.handle([&](const test::ReceivedRequest& request) {
    messages.push_back(record()["message"].get<std::string>());
    const Json body = Json::parse(request.body);
    EXPECT_EQ(body["system"], movieEditingInstructions());
    const Json context = Json::parse(body["messages"][0]["content"][0]["text"].get<std::string>());
    sizes.push_back(context["takes"].size());
    std::vector<std::string> cuts;
    for (const Json& take : context["takes"]) {
      cuts.push_back(cutJSON(take["index"].get<double>(), 0, take["dialogue"].get<bool>() ? 4.0 : 1.0));
    }
    const std::string reply = "Here is the cut:\n```json\n" + ::plan(cuts) + "\n```";
    return test::ScriptedReply{
        200, Json{{"stop_reason", "end_turn"}, {"content", {{{"type", "text"}, {"text", reply}}}}}.dump(), {}};
  });
  const std::vector<NativeExportClip> kept =
      plannedWith(Json{{"sources", encodeMovieSources(sources)}, {"model", "claude-sonnet-5"}, {"retention", 40}});

  const auto received = server.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].path, "/v1/messages");
  EXPECT_EQ(received[0].header("x-api-key"), "key-anthropic");
  EXPECT_EQ(sizes, (std::vector<std::size_t>{20, 1}));
  EXPECT_EQ(messages, (std::vector<std::string>{"Movie Mode: editing takes 1\u201320 of 21 with claude-sonnet-5\u2026",
                                                "Movie Mode: editing takes 21\u201321 of 21 with claude-sonnet-5\u2026"}));
  EXPECT_EQ(kept.size(), 21u);
  EXPECT_EQ(record()["duration"], 24.0);
}

TEST_F(MoviePlanning, TellsThePlannedLengthsToATenthOfASecond) {
  takes(4);
  for (auto& s : sources) s.duration = 153.11;
  for (auto& c : clips) c.duration = 153.11;
  server.handle([](const test::ReceivedRequest&) {
    return answer(::plan({cutJSON(0, 0, 153.11), cutJSON(1, 10, 59.3), cutJSON(2, 0, 49.3), cutJSON(3, 100, 149.29)}));
  });
  const std::vector<NativeExportClip> kept = planned();
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_EQ(kept[1].trimStart, 10.0);
  EXPECT_NEAR(kept[1].duration, 49.3, 1e-9);
  EXPECT_NEAR(record()["duration"].get<double>(), 301.0, 1e-9);
  EXPECT_NEAR(record()["movieSourceDuration"].get<double>(), 612.44, 1e-9);
  EXPECT_EQ(record()["message"], "Movie edit planned: 612.4s \u2192 301.0s. Applying cuts locally\u2026");
}

TEST_F(MoviePlanning, ALocalModelsSmallContextFailsOnATakeTooLargeForIt) {
  takes(9);
  sources[6].text = std::string(5000, 't');
  server.handle(keepFirstSeconds);
  Json settings = movie();
  settings["ollamaContext"] = 4096;
  try {
    planMovie(*library.engine, "e1", Json{{"title", "The Long Road"}}, settings, clips, {},
              NativeScriptModels::makeDefaultSend(http.send(), [](double) {}));
    ADD_FAILURE() << "planned";
  } catch (const NativeFailure& failure) {
    EXPECT_EQ(failure.message,
              "Take 7: its transcript or editing directions exceed the selected model's context budget. Shorten those "
              "directions or choose a larger-context model.");
  }
  // The takes before it went out in batches that fit 4,000 bytes.
  std::vector<std::size_t> sizes;
  for (const auto& request : server.received()) {
    const Json body = Json::parse(request.body);
    const std::string context = body["messages"][1]["content"].get<std::string>();
    EXPECT_LE(context.size(), 4000u);
    sizes.push_back(Json::parse(context)["takes"].size());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{4, 2}));
  EXPECT_FALSE(record().contains("movieSummary"));
}

}  // namespace
