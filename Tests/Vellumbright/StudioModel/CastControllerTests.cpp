// The cast from the studio: a chapter of a real library in a temporary folder, an image model and
// a text model on loopback, the cost question answered through its panel.
// libvips brings GLib headers, which must come before Qt defines `signals`.
#include "TestSupport/Images.hpp"

#include "Vellumbright/StudioModel/CastController.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <nlohmann/json.hpp>

#include "../Costs/CostTestSupport.hpp"
#include "../StudioFixture.hpp"
#include "../StudioTasks.hpp"
#include "Platform/Crypto.hpp"
#include "Platform/Http.hpp"
#include "Platform/UserDefaults.hpp"
#include "TestSupport/ChapterLibrary.hpp"
#include "TestSupport/LoopbackHttpServer.hpp"
#include "Vellumbright/Costs/CostAnchors.hpp"
#include "Vellumbright/StudioModel/PaidJobRunner.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/MediaReferences.hpp"
#include "VellumbrightCore/Services/NativeProviderRetry.hpp"

namespace vb {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::chapterA;
using test::eventually;

// The names answerWith passes to test::click to press a button in the cost panel.
const char* const approveButton = "c_65daedc7a50c1c1";
const char* const declineButton = "c_18f792bc6d6f0fb6";
const std::string declined = "Cancelled before anything was sent.";

// Sends over real HTTP to the loopback servers. A status outside 200 to 299 is thrown as a
// NativeProviderError with the status and body, so a returned string is always the body of a
// successful reply.
std::string providerSend(const platform::HttpRequest& request) {
  const platform::HttpResponse response = platform::Http::send(request);
  if (response.status < 200 || response.status > 299) throw NativeProviderError::fromBody(response.status, response.body);
  return response.body;
}

// One gate a test closes to hold requests on a server's thread until it opens again.
struct Gate {
  // Held around closed and arrived in the methods below, because pass runs on another thread than
  // the test that closes, opens and waits.
  std::mutex mutex;
  std::condition_variable changed;
  bool closed = false;
  // Counts requests that went through an open gate as well as held ones, and is never reset, so
  // waitFor takes a total since the test began.
  int arrived = 0;

  // Counts the request before it blocks, which lets waitFor see it while it is still held. With
  // the gate open the wait returns at once. With it closed the request goes on after 20 seconds at
  // the latest, so a test that never opens the gate cannot hang the thread for good.
  void pass() {
    std::unique_lock guard(mutex);
    ++arrived;
    changed.notify_all();
    changed.wait_for(guard, std::chrono::seconds(20), [&] { return !closed; });
  }
  void close() {
    std::lock_guard guard(mutex);
    closed = true;
  }
  void open() {
    {
      std::lock_guard guard(mutex);
      closed = false;
    }
    // Notifies after the inner block has released the mutex, so a woken thread can take it
    // straight away.
    changed.notify_all();
  }
  // Handles the studio's events meanwhile: the job goes on on the main thread.
  bool waitFor(int count) {
    // The lock is taken anew for each check and released in between, otherwise pass could not get
    // in to raise the count.
    return eventually([&] {
      std::lock_guard guard(mutex);
      return arrived >= count;
    });
  }
};

// Gives each test a running studio with chapter A selected: three takes, four characters and three
// objects. Requests for images and link scans go to the two loopback servers, and a test steers
// them through the gates, savedTo and the answer it gives to the cost question.
class CastControllerTest : public test::StudioFixture {
 protected:
  void SetUp() override {
    // Encoded once and copied into the handler below, which runs long after SetUp has returned.
    const std::string image = test::encodedImage(".png", 1536, 1024);
    images.server().Post(R"(/v1/images/(edits|generations))", [this, image](const httplib::Request&, httplib::Response& response) {
      // Passing the gate comes before the reply, so a held request has been counted but has
      // received nothing yet.
      imageGate.pass();
      response.set_content(json{{"data", json::array({{{"b64_json", platform::Crypto::base64Encode(image)}}})}}.dump(),
                           "application/json");
    });
    images.start();
    // The request carries its list of takes as JSON text inside the JSON body, hence the two
    // parses, and the reply is wrapped the same way. Every take is answered with appears false, so
    // a scan of the chapter's three takes finds 0 that show the object.
    gemini.server().Post(".*", [this](const httplib::Request& request, httplib::Response& response) {
      const json body = json::parse(request.body);
      const json payload = json::parse(body["contents"][0]["parts"][0]["text"].get<std::string>());
      json takes = json::array();
      for (const json& take : payload["takes"]) takes.push_back({{"shotId", take["shotId"]}, {"appears", false}, {"reason", "Not seen."}});
      const json reply = {{"candidates", {{{"content", {{"parts", {{{"text", json{{"takes", takes}}.dump()}}}}}}, {"finishReason", "STOP"}}}}};
      response.set_content(reply.dump(), "application/json");
    });
    gemini.start();
    // The prompt rewrite of a deletion: held at the gate, then refused.
    scriptSend = [this](const platform::HttpRequest&) -> std::string {
      textGate.pass();
      throw NativeFailure("The text model is down.");
    };
    scriptCredentials = [](const std::string&) -> std::optional<std::string> { return "key"; };
    // Answers at once with savedTo, so the test must set it before it starts an export. An empty
    // savedTo plays the user cancelling.
    presentPanel = [this](const FilePanel& panel, FilePanels::Answer answer) {
      panels.push_back(panel);
      answer(savedTo);
    };
    reportPanel = [this](const std::string& control, const std::string& value) { reports.push_back(control + " " + value); };
    // Set before the studio is made. The tests count on being asked even for a single image,
    // because answerWith fails when no panel appears.
    platform::UserDefaults::standard().set("costs.confirmAbove", 0.0);
    // The anchors are static and outlive a test, so they are cleared to keep one test's prices
    // from leaning on an earlier one.
    CostAnchors::clear();
    makeStudio();
    // The cast's own services can be replaced only now that the studio exists, and must be in
    // place before a test starts a job.
    CastServices& services = studio->cast().services;
    services.credentials = [](const std::string&) -> std::optional<std::string> { return "key"; };
    services.send = providerSend;
    NativeImageEndpoints endpoints;
    // The three image providers share one server, so the tests don't depend on which of them the
    // chapter's model belongs to.
    endpoints.openAI = images.base();
    endpoints.xAI = images.base();
    endpoints.gemini = images.base();
    services.images = endpoints;
    NativeScriptEndpoints text;
    text.gemini = gemini.base();
    services.text = text;
    // Returns at once, so a pause the cast asks for costs the test no time.
    services.wait = [](double) {};
    ASSERT_TRUE(startEngine());
    json chapter = test::chapterDocument(chapterA, 3);
    chapter["characterLinkModel"] = "gemini-3.8-flash";
    // The last name holds characters that don't belong in a file name; the export test needs it.
    chapter["characters"] = json::array({{{"name", "Ada"}, {"description", "A pilot."}},
                                         {{"name", "Ben"}, {"description", "A cook."}},
                                         {{"name", "Ann"}, {"description", "A courier."}},
                                         {{"name", "a/b:c"}, {"description", "Odd."}}});
    chapter["objects"] = json::array({{{"name", "Lamp"}, {"description", "Brass."}},
                                      {{"name", "Lantern"}, {"description", "Tin."}},
                                      {{"name", "Cup"}, {"description", "Clay."}}});
    // Lantern stands in the first take's text and in its links, which gives its deletion a prompt
    // to rewrite and so a text request to hold at textGate. Cup appears in no take set up here.
    chapter["shots"][0]["text"] = "The lantern glows.";
    chapter["shots"][0]["objectNames"] = json::array({"Lantern"});
    save(*engine(), chapter, 0);
    fs::create_directories(ChapterMedia(*engine(), chapterA).folder());
    // The chapter was saved through the engine, behind the studio's back, so the session is
    // refreshed before the chapter is selected and its takes are loaded.
    ASSERT_TRUE(test::tasks::finish(studio->session().refresh()).value);
    studio->setSelectedChapterID(chapterA);
    ASSERT_TRUE(test::tasks::finish(studio->loadTakes()).value);
  }
  void TearDown() override {
    // The gates open first: a job or deletion still held there could not end, and the wait below
    // would run to its limit.
    imageGate.open();
    textGate.open();
    if (studio) eventually([&] { return !cast().castJob() && !cast().deletingAsset(); });
    for (auto* widget : QApplication::topLevelWidgets()) {
      // A cost panel left by a test that failed midway would otherwise be found by promptPanel in
      // the next test.
      if (widget->objectName().startsWith("cost")) delete widget;
    }
    platform::UserDefaults::standard().remove("costs.confirmAbove");
    test::StudioFixture::TearDown();
    // The servers stop after the studio's teardown, so they are still there for anything it has
    // under way.
    images.stop();
    gemini.stop();
  }

  std::shared_ptr<NativeEngine> engine() { return studio->session().engine(); }
  CastController& cast() { return studio->cast(); }
  // Reads the chapter back through the engine, so a check sees what was saved and not what the
  // studio holds in memory.
  json stored() { return load(*engine(), chapterA).project; }

  // Waits for the cost question and returns a pointer into the studio's own prompt, so read it
  // before answering. Null means that no prompt came or that it is of another kind than a run.
  const CostPromptRun* question() {
    EXPECT_TRUE(eventually([&] { return studio->costs.prompt().has_value(); }));
    if (!studio->costs.prompt()) return nullptr;
    return std::get_if<CostPromptRun>(&studio->costs.prompt()->kind);
  }
  void answerWith(const char* button) {
    ASSERT_TRUE(eventually([] { return test::promptPanel() != nullptr; })) << studio->error().value_or("");
    QWidget* panel = test::promptPanel();
    test::click(panel, button);
    // Waits until this panel is gone or replaced, so a later answerWith in the same test cannot
    // click the old one.
    ASSERT_TRUE(eventually([&] { return test::promptPanel() != panel; }));
  }
  // castJob is empty once a job is over, whether it was declined, refused, stopped or finished;
  // castResult tells which.
  bool ended() { return eventually([&] { return !cast().castJob(); }, 20000); }
  std::vector<std::string> activitySince(std::size_t from) const {
    const auto& all = studio->activity();
    // The start is capped at the size of the log. With from at 5 and only 3 lines left, the range
    // is empty instead of starting past the end.
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
  }
  // Sets only the names; the rest of the request keeps its defaults.
  static NativeSheetRequest sheets(std::vector<std::string> names) {
    NativeSheetRequest made;
    made.names = std::move(names);
    return made;
  }

  test::LoopbackHttpServer images;
  test::LoopbackHttpServer gemini;
  Gate imageGate;
  Gate textGate;
  std::vector<FilePanel> panels;
  // One entry for each report, the control and its value joined by a space.
  std::vector<std::string> reports;
  std::optional<fs::path> savedTo;
};

// A given count decides the number of images, otherwise the number of names does, and the result
// is never below 1. Every case is declined, so the gate must have seen no request at the end.
TEST_F(CastControllerTest, SheetsArePricedPerNameOrCountAndAtLeastOne) {
  struct Case {
    const char* name;
    bool characters;
    std::vector<std::string> names;
    std::optional<std::int64_t> count;
    double images;
  };
  // Two names without a count give 2 images and an empty list gives 1. For the single name Lamp, a
  // count of 0 is raised to 1 and a count of 3 gives 3.
  const std::vector<Case> cases = {
      {"Ada and Ben, no count", true, {"Ada", "Ben"}, std::nullopt, 2},
      {"no names, no count", true, {}, std::nullopt, 1},
      {"a count of 0", false, {"Lamp"}, 0, 1},
      {"a count of 3", false, {"Lamp"}, 3, 3},
  };
  double single = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t from = studio->activity().size();
    if (c.characters) cast().generateCharacterSheets(sheets(c.names), c.count);
    else cast().renderObjectSheets(sheets(c.names), c.count);
    // No events have been handled since the start, so the job text and the busy state must already
    // be set when the call returns.
    EXPECT_EQ(cast().castJob(), std::optional<std::string>(c.characters ? "Preparing character sheets\u2026"
                                                                        : "Preparing object sheets\u2026"));
    EXPECT_FALSE(cast().castResult());
    EXPECT_TRUE(studio->busy());
    const CostPromptRun* run = question();
    ASSERT_TRUE(run);
    EXPECT_EQ(run->estimate.title, c.characters ? "Character sheets" : "Object sheets");
    ASSERT_FALSE(run->estimate.lines.empty());
    const double price = run->estimate.lines[0].highUSD;
    // The first case fixes the price of one image and the others are measured against it. If its 2
    // images cost 0.08, single is 0.04 and the count of 3 must cost 0.12. The check on the first
    // case itself therefore holds by construction.
    if (single == 0) single = price / c.images;
    EXPECT_NEAR(price, single * c.images, 1e-9);

    // A second start while the job runs changes nothing.
    cast().renderObjectSheets(sheets({"Cup"}));
    EXPECT_EQ(cast().castJob(), std::optional<std::string>(c.characters ? "Preparing character sheets\u2026"
                                                                        : "Preparing object sheets\u2026"));
    EXPECT_FALSE(cast().castResult());

    answerWith(declineButton);
    ASSERT_TRUE(ended());
    // A decline does leave a result, marked as failed, but it writes no line to the activity log.
    EXPECT_EQ(cast().castResult(), (PaidJobOutcome{declined, true}));
    EXPECT_TRUE(activitySince(from).empty());
  }
  EXPECT_EQ(imageGate.arrived, 0);
}

TEST_F(CastControllerTest, ASheetRunRecordsItsSummaryAndRaisesTheCounters) {
  const auto castBefore = studio->castRevision();
  const auto boardsBefore = studio->storyboardRevision();
  cast().renderObjectSheets(sheets({"Lamp"}));
  answerWith(approveButton);
  ASSERT_TRUE(ended());
  ASSERT_TRUE(cast().castResult());
  EXPECT_FALSE(cast().castResult()->failed) << cast().castResult()->message;
  EXPECT_EQ(studio->activity().back(), cast().castResult()->message);
  // A lower bound, since the number of progress reports is not fixed; the storyboard counter below
  // must rise exactly once.
  EXPECT_GE(studio->castRevision(), castBefore + 2) << "progress and the end";
  EXPECT_EQ(cast().castRevision(), studio->castRevision()) << "one counter";
  EXPECT_EQ(studio->storyboardRevision(), boardsBefore + 1);
  EXPECT_FALSE(studio->busy());
}

TEST_F(CastControllerTest, AfterAStopProgressStillCountsButKeepsTheStopText) {
  // Closed before the start, so the first image request is surely still in flight when the stop
  // comes.
  imageGate.close();
  cast().renderObjectSheets(sheets({"Lamp", "Lantern"}));
  answerWith(approveButton);
  ASSERT_TRUE(imageGate.waitFor(1));
  // Waits for a first progress text, so that the stop has something to replace and later reports
  // could overwrite it.
  ASSERT_TRUE(eventually([&] { return cast().castJob() != std::optional<std::string>("Preparing object sheets\u2026"); }));
  cast().stop();
  EXPECT_EQ(cast().castJob(), std::optional<std::string>(CastController::stoppingText));
  std::vector<std::string> shown;
  // Declared after shown and so destroyed before it, which cuts the connection while the vector
  // still exists.
  QObject watcher;
  QObject::connect(&cast(), &CastController::castJobChanged, &watcher, [&] {
    // The change that clears castJob at the end is left out, so shown holds only texts displayed
    // while the job was stopping.
    if (cast().castJob()) shown.push_back(*cast().castJob());
  });
  // Taken while the request is still held, so the reports from before the stop don't count.
  const auto before = studio->castRevision();
  imageGate.open();
  ASSERT_TRUE(ended());
  for (const auto& text : shown) EXPECT_EQ(text, CastController::stoppingText);
  EXPECT_GE(studio->castRevision(), before + 2) << "the reports after the stop and the end";
  ASSERT_TRUE(cast().castResult());
  // A stopped run may end either way here; the attention line is required only if it counts as
  // failed.
  if (cast().castResult()->failed) {
    EXPECT_EQ(studio->activity().back(), "Sheet rendering needs attention: " + cast().castResult()->message);
  }
  EXPECT_EQ(imageGate.arrived, 1) << "the second object was never sent";
}

TEST_F(CastControllerTest, AJobEndingWhileAnotherChapterIsSelectedRaisesNoStoryboardCounter) {
  imageGate.close();
  cast().renderObjectSheets(sheets({"Lamp"}));
  answerWith(approveButton);
  ASSERT_TRUE(imageGate.waitFor(1));
  studio->setSelectedChapterID(test::chapterB);
  // Read after the switch, so a rise caused by selecting the other chapter is not blamed on the
  // job.
  const auto boardsBefore = studio->storyboardRevision();
  imageGate.open();
  ASSERT_TRUE(ended());
  ASSERT_TRUE(cast().castResult());
  EXPECT_FALSE(cast().castResult()->failed) << cast().castResult()->message;
  EXPECT_EQ(studio->storyboardRevision(), boardsBefore);
}

TEST_F(CastControllerTest, AnEngineRefusalIsRecordedAsNeedingAttention) {
  // No character has this name. The cost question still comes first, and the refusal follows the
  // approval but precedes any image request.
  cast().generateCharacterSheets(sheets({"Nobody"}));
  answerWith(approveButton);
  ASSERT_TRUE(ended());
  ASSERT_TRUE(cast().castResult());
  EXPECT_TRUE(cast().castResult()->failed);
  EXPECT_EQ(studio->activity().back(), "Sheet rendering needs attention: " + cast().castResult()->message);
  EXPECT_EQ(imageGate.arrived, 0);
}

TEST_F(CastControllerTest, TheLinkScanRecordsWhatItFoundAndADeclineReturnsNothing) {
  // The task is kept and finished later: the scan cannot get past the cost question until the
  // panel is answered.
  auto scanning = cast().scanObjectLinks("Lantern");
  answerWith(approveButton);
  const auto found = test::tasks::finish(std::move(scanning));
  ASSERT_TRUE(found.value) << found.failure.value_or("");
  // Two layers: the outer value says the task ended without a failure, the inner one holds the
  // scan's findings and is empty after a decline.
  ASSERT_TRUE(*found.value);
  EXPECT_EQ((*found.value)->size(), 3u);
  EXPECT_EQ(studio->activity().back(), "Scanned 3 takes for Lantern: 0 show it.");

  const std::size_t from = studio->activity().size();
  auto again = cast().scanObjectLinks("Lantern");
  answerWith(declineButton);
  const auto none = test::tasks::finish(std::move(again));
  ASSERT_TRUE(none.value);
  EXPECT_FALSE(*none.value);
  EXPECT_TRUE(activitySince(from).empty());
}

TEST_F(CastControllerTest, EditsRaiseBothCountersOnceAndFailuresChangeNothing) {
  struct Case {
    std::vector<std::string> takes;
    const char* line;
  };
  // Each case replaces the links of the one before, so their order matters: the first links the
  // second take, and the later two must take that link away again.
  for (const Case& c : {Case{{"take-0", "take-1"}, "Updated Lamp's take links: 2 takes."},
                        Case{{"take-2"}, "Updated Lamp's take links: 1 take."},
                        Case{{}, "Updated Lamp's take links: 0 takes."}}) {
    SCOPED_TRACE(c.line);
    const auto castBefore = studio->castRevision();
    const auto boardsBefore = studio->storyboardRevision();
    ASSERT_TRUE(test::tasks::finish(cast().setObjectLinks("Lamp", c.takes)).value);
    EXPECT_EQ(studio->activity().back(), c.line);
    EXPECT_EQ(studio->castRevision(), castBefore + 1);
    EXPECT_EQ(studio->storyboardRevision(), boardsBefore + 1);
  }
  // The default covers a take stored without an objectNames field, which counts as having no
  // links.
  EXPECT_EQ(stored()["shots"][1].value("objectNames", json::array()), json::array()) << "links are exactly the given takes";

  const auto castBefore = studio->castRevision();
  const std::size_t from = studio->activity().size();
  // No object has this name, so the edit must fail without touching the counter or the log.
  const auto refused = test::tasks::finish(cast().setObjectLinks("Nope", {"take-0"}));
  EXPECT_TRUE(refused.failure);
  EXPECT_EQ(studio->castRevision(), castBefore);
  EXPECT_TRUE(activitySince(from).empty());
}

TEST_F(CastControllerTest, ACharacterBasedOnAnotherStartsItsOneSheet) {
  const auto castBefore = studio->castRevision();
  const auto boardsBefore = studio->storyboardRevision();
  NativeCharacterDraft draft;
  draft.name = "Bea";
  draft.description = "Ann's sister.";
  NativeSheetRequest sheet = sheets({"Ada", "Ben"});
  ASSERT_TRUE(test::tasks::finish(cast().createCharacter(draft, std::string("Ann"), NativeCharacterLikeness::related, sheet)).value);
  EXPECT_EQ(studio->activity().back(), "Created the character Bea, based on Ann.");
  // Creation alone raises the cast counter by one. The sheet job has started by now but still
  // waits for its cost answer.
  EXPECT_EQ(studio->castRevision(), castBefore + 1);
  EXPECT_EQ(studio->storyboardRevision(), boardsBefore);
  EXPECT_EQ(cast().castJob(), std::optional<std::string>("Preparing character sheets\u2026"));
  const CostPromptRun* run = question();
  ASSERT_TRUE(run);
  EXPECT_EQ(run->estimate.title, "Character sheets");
  answerWith(declineButton);
  ASSERT_TRUE(ended());

  draft.name = "Cy";
  // Without a sheet request the character is created and no job follows.
  ASSERT_TRUE(test::tasks::finish(cast().createCharacter(draft, std::nullopt, NativeCharacterLikeness::same)).value);
  EXPECT_EQ(studio->activity().back(), "Created the character Cy.");
  EXPECT_FALSE(cast().castJob());
}

TEST_F(CastControllerTest, OverlappingDeletionsKeepTheModelBusyUntilTheLastEnds) {
  textGate.close();
  auto first = std::make_shared<test::tasks::Outcome<std::string>>();
  // Started without waiting for its end, because its text request stays at the gate; the outcome
  // is shared so that it can be read later.
  test::tasks::collect(cast().deleteAsset("object", "Lantern", true), first);
  ASSERT_TRUE(textGate.waitFor(1));
  EXPECT_TRUE(cast().deletingAsset());
  EXPECT_TRUE(studio->busy());

  const auto castBefore = studio->castRevision();
  const auto boardsBefore = studio->storyboardRevision();
  const auto second = test::tasks::finish(cast().deleteAsset("object", "Cup", false));
  ASSERT_TRUE(second.value) << second.failure.value_or("");
  EXPECT_EQ(studio->activity().back(), *second.value);
  EXPECT_EQ(studio->castRevision(), castBefore + 1);
  EXPECT_EQ(studio->storyboardRevision(), boardsBefore + 1);
  // A plain flag cleared by the second deletion would already be false here, so the busy state has
  // to last until both have ended.
  EXPECT_TRUE(cast().deletingAsset()) << "the first deletion still runs";
  EXPECT_TRUE(studio->busy());

  textGate.open();
  ASSERT_TRUE(eventually([&] { return first->done; }));
  EXPECT_TRUE(first->failure) << first->value.value_or("");
  EXPECT_FALSE(cast().deletingAsset());
  EXPECT_FALSE(studio->busy());
  bool kept = false;
  // Kept in a variable because stored returns a copy, and looping over an element of a temporary
  // would leave the loop with a dangling reference.
  const json after = stored();
  for (const json& object : after["objects"]) kept = kept || object["name"] == "Lantern";
  EXPECT_TRUE(kept) << "a failed deletion leaves the chapter as it was";
}

TEST_F(CastControllerTest, TheRenderPromptIsExportedUnderASafeName) {
  // Slashes, backslashes and colons each become a hyphen, so a/b:c turns into a-b-c.
  EXPECT_EQ(CastController::promptFileName("character", "a/b:c"), "a-b-c character prompt.txt");
  EXPECT_EQ(CastController::promptFileName("object", "x\\y"), "x-y object prompt.txt");

  savedTo = folder.path() / "chosen.txt";
  ASSERT_TRUE(test::tasks::finish(cast().exportSheetPrompt("character", "a/b:c")).value);
  ASSERT_EQ(panels.size(), 1u);
  EXPECT_EQ(panels[0].title, "Export Render Prompt");
  EXPECT_EQ(panels[0].suggestedName, "a-b-c character prompt.txt");
  EXPECT_EQ(reports, std::vector<std::string>{"c_b38a08ecbe8fe7a confirm"});
  EXPECT_FALSE(studio->error()) << studio->error().value_or("");
  EXPECT_FALSE(test::readFile(*savedTo).empty());
  // The log line shows the character's real name and the file the user chose, not the cleaned or
  // suggested name.
  EXPECT_EQ(studio->activity().back(), "Exported the render prompt for a/b:c to chosen.txt.");

  const std::size_t from = studio->activity().size();
  // An empty answer cancels the panel. The task still ends without a failure, and only the report
  // shows the cancel.
  savedTo.reset();
  ASSERT_TRUE(test::tasks::finish(cast().exportSheetPrompt("character", "a/b:c")).value);
  EXPECT_EQ(reports.back(), "c_b38a08ecbe8fe7a cancel");
  EXPECT_TRUE(activitySince(from).empty());
}

}  // namespace
}  // namespace vb
