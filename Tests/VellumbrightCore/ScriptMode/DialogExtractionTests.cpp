#include "VellumbrightCore/ScriptMode/DialogExtraction.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/Text.hpp"
#include "TestSupport/FailureMessage.hpp"
#include "VellumbrightCore/ScriptMode/ScriptModelServer.hpp"
#include "VellumbrightCore/ScriptMode/ScriptText.hpp"

namespace vb {
namespace {

using nlohmann::json;
using test::failureMessage;
using test::ScriptModelServer;

// Three scenes of about 7,000 characters: three sections.
std::string threeScenes() {
  std::string script;
  for (const char* scene : {"INT. HALL - DAY", "EXT. YARD - DUSK", "INT. BARN - NIGHT"}) {
    if (!script.empty()) script += "\n\n";
    script += std::string(scene) + "\n\nZED\nWe hold the hall.\n\nNARRATOR\nThe night was long.\n\n";
    std::string action;
    while (action.size() < 7'000) action += "Rain falls on the roof. ";
    script += action;
  }
  return script;
}

class DialogExtraction : public ::testing::Test {
 protected:
  NativeScriptDialog extract(const std::string& script, const std::string& model = "gpt-6.1-sol") {
    return NativeScriptMode::extractDialog(script, model, "http://127.0.0.1:1", "qwen3.8:latest", 16384, credentials,
                                           model_.send(), [this](const NativeScriptProgress& p) { reports.push_back(p); },
                                           [this](double seconds) { waits.push_back(seconds); });
  }

  ScriptModelServer model_;
  NativeScriptModels::Credentials credentials = [](const std::string&) -> std::optional<std::string> { return "sk-test"; };
  std::vector<NativeScriptProgress> reports;
  std::vector<double> waits;
};

TEST_F(DialogExtraction, EachSectionIsAskedWithTheSpeakersMetSoFar) {
  int asked = 0;
  model_.answer([&](const json& input) {
    ++asked;
    json lines = {{{"speaker", "ZED"}, {"text", "We hold the hall."}, {"delivery", ""}},
                  {{"speaker", "NARRATOR (V.O.)"}, {"text", "The night was long."}, {"delivery", "slow"}},
                  {{"speaker", "ZED"}, {"text", "We hold the barn."}, {"delivery", ""}}};
    if (asked == 2) lines.push_back({{"speaker", "AMY"}, {"text", "rain falls"}, {"delivery", ""}});
    (void)input;
    return ScriptModelServer::output(json{{"lines", lines}});
  });
  const std::string script = threeScenes();
  const NativeScriptDialog dialog = extract(script);

  const auto inputs = model_.inputs();
  ASSERT_EQ(inputs.size(), 3u);
  const auto sections = NativeScriptMode::sections(platform::Text::trimmed(script), 12'000);
  ASSERT_EQ(sections.size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(inputs[k]["section"], std::to_string(k + 1) + " of 3");
    EXPECT_EQ(inputs[k]["script"], sections[k]);
  }
  EXPECT_EQ(inputs[0]["previousSpeakers"], json::array());
  EXPECT_EQ(inputs[1]["previousSpeakers"], json({"Narrator", "ZED"}));
  EXPECT_EQ(inputs[2]["previousSpeakers"], json({"AMY", "Narrator", "ZED"}));

  EXPECT_EQ(dialog.lines.size(), 7u);
  EXPECT_EQ(dialog.lines[1], (NativeScriptDialogLine{"Narrator", "The night was long.", "slow"}));
  EXPECT_EQ(dialog.droppedLines, std::vector<std::string>(3, "We hold the barn."));

  ASSERT_EQ(reports.size(), 4u);
  for (std::size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(reports[k], (NativeScriptProgress{"script", "Finding the spoken dialog…",
                                                platform::Text::graphemePrefix(sections[k], 60) + "…",
                                                static_cast<std::int64_t>(k), 3}));
  }
  EXPECT_EQ(reports[3], (NativeScriptProgress{"script", "Dialog found.", std::nullopt, 3, 3}));
  EXPECT_TRUE(waits.empty());
}

TEST_F(DialogExtraction, TheRequestIsTheDialogRequest) {
  model_.answer([](const json&) { return ScriptModelServer::output(json{{"lines", {{{"speaker", "A"}, {"text", "Hi."}, {"delivery", ""}}}}}); });
  extract("A\nHi.");
  const auto received = model_.server.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].path, "/v1/responses");
  const json body = json::parse(received[0].body);
  EXPECT_EQ(body["instructions"], NativeScriptMode::dialogInstructions());
  EXPECT_EQ(body["text"]["format"]["name"], "script_dialog");
  EXPECT_EQ(body["text"]["format"]["schema"], NativeScriptMode::dialogSchema());
  EXPECT_EQ(body["max_output_tokens"], 64000);
  const json line = NativeScriptMode::dialogSchema()["properties"]["lines"]["items"];
  EXPECT_EQ(line["required"], json({"delivery", "speaker", "text"}));
  EXPECT_EQ(line["additionalProperties"], false);
}

TEST_F(DialogExtraction, ScriptLengthIsCheckedBeforeAnyRequest) {
  model_.answer([](const json&) { return ScriptModelServer::output(json{{"lines", {{{"speaker", "A"}, {"text", "word"}, {"delivery", ""}}}}}); });
  EXPECT_EQ(failureMessage([&] { extract(" \n\t\n "); }), "Add the script first.");
  std::string longest;
  while (longest.size() < 150'000) longest += "word ";
  longest.back() = 'x';
  ASSERT_EQ(platform::Text::graphemeCount(longest), 150'000u);
  EXPECT_EQ(failureMessage([&] { extract("\n" + longest + "y\n"); }), "The script must be under 150,000 characters.");
  EXPECT_TRUE(model_.inputs().empty());
  const NativeScriptDialog dialog = extract("\n" + longest + "\n");
  EXPECT_GE(model_.inputs().size(), 13u);
  EXPECT_EQ(dialog.lines.size(), model_.inputs().size());
}

TEST_F(DialogExtraction, NothingAcceptedIsAFailure) {
  model_.answer([](const json&) { return ScriptModelServer::output(json{{"lines", {{{"speaker", "A"}, {"text", "Not there."}, {"delivery", ""}}}}}); });
  EXPECT_EQ(failureMessage([&] { extract("JOHN\nHello."); }),
            "No spoken lines were found in the script. Give narration to a NARRATOR and dialogue to named characters.");
  model_.answer([](const json&) { return ScriptModelServer::output(json::array()); });
  EXPECT_EQ(failureMessage([&] { extract("JOHN\nHello."); }),
            "No spoken lines were found in the script. Give narration to a NARRATOR and dialogue to named characters.");
}

TEST_F(DialogExtraction, AnswersThatAreNotJSONFailWithoutRetrying) {
  struct Case {
    std::string output;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{{"", "gpt-6.1-sol returned no result. The response may have been refused."},
                                         {"{lines", "gpt-6.1-sol returned invalid JSON. Try again."}}) {
    SCOPED_TRACE(c.output);
    ScriptModelServer model;
    model.answer([&](const json&) { return ScriptModelServer::output(c.output); });
    const std::string message = failureMessage([&] {
      NativeScriptMode::extractDialog("JOHN\nHello.", "gpt-6.1-sol", "", "", 0, credentials, model.send(), {},
                                      [this](double seconds) { waits.push_back(seconds); });
    });
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(model.inputs().size(), 1u);
  }
  EXPECT_TRUE(waits.empty());
}

TEST_F(DialogExtraction, ServerErrorsAreTriedAgainAfterTheInjectedWait) {
  const json good = {{"lines", {{{"speaker", "JOHN"}, {"text", "Hello."}, {"delivery", ""}}}}};
  int asked = 0;
  model_.answer([&](const json&) { return ++asked <= 2 ? ScriptModelServer::status(503) : ScriptModelServer::output(good); });
  EXPECT_EQ(extract("JOHN\nHello.").lines.size(), 1u);
  EXPECT_EQ(waits, (std::vector<double>{10, 20}));
  EXPECT_EQ(asked, 3);

  struct Case {
    const char* name;
    int status;
    int attempts;
    std::size_t requests;
  };
  for (const Case& c : std::vector<Case>{{"bad request", 400, 1, 1}, {"already repeated", 503, 2, 1}, {"always busy", 503, 1, 3}}) {
    SCOPED_TRACE(c.name);
    waits.clear();
    std::size_t sent = 0;
    NativeScriptModels::Send refusing = [&](const platform::HttpRequest&) -> std::string {
      ++sent;
      throw NativeProviderError(c.status, std::nullopt, std::nullopt, c.attempts);
    };
    try {
      NativeScriptMode::extractDialog("JOHN\nHello.", "gpt-6.1-sol", "", "", 0, credentials, refusing, {},
                                      [this](double seconds) { waits.push_back(seconds); });
      ADD_FAILURE() << "no failure";
    } catch (const NativeProviderError& error) {
      EXPECT_EQ(error.status, c.status);
    }
    EXPECT_EQ(sent, c.requests);
    EXPECT_EQ(waits.size(), c.requests - 1);
  }
}

TEST_F(DialogExtraction, OnlyExactlyOllamaIsTheLocalServer) {
  model_.answer([](const json&) { return ScriptModelServer::output(json{{"lines", {{{"speaker", "A"}, {"text", "Hi."}, {"delivery", ""}}}}}); });
  extract("A\nHi.", "ollama-large");
  ASSERT_EQ(model_.server.received().size(), 1u);
  EXPECT_EQ(model_.server.received()[0].path, "/v1/responses");
  const json body = json::parse(model_.server.received()[0].body);
  EXPECT_EQ(body["model"], "ollama-large");
}

TEST_F(DialogExtraction, AStopEndsTheExtractionBeforeTheNextSection) {
  std::stop_source stop;
  model_.answer([&](const json&) {
    stop.request_stop();
    return ScriptModelServer::output(json{{"lines", {{{"speaker", "ZED"}, {"text", "We hold the hall."}, {"delivery", ""}}}}});
  });
  EXPECT_THROW(NativeScriptMode::extractDialog(threeScenes(), "gpt-6.1-sol", "", "", 0, credentials, model_.send(), {},
                                               [](double) {}, stop.get_token()),
               platform::TaskCancelled);
  EXPECT_EQ(model_.inputs().size(), 1u);
}

}  // namespace
}  // namespace vb
