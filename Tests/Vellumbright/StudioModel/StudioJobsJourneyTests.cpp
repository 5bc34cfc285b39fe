// One session as a new user would have it: a twelve-take chapter of a real library in a temporary
// folder, the image and script models on loopback, every question answered through its panel.
#include <fstream>

#include <QApplication>
#include <QLabel>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>
#include <nlohmann/json.hpp>

#include "../../VellumbrightCore/ScriptMode/RevisionChapter.hpp"
#include "../../VellumbrightCore/ScriptMode/ScriptModelServer.hpp"
#include "../Costs/CostTestSupport.hpp"
#include "../StudioFixture.hpp"
#include "../StudioTasks.hpp"
#include "Platform/Bitmap.hpp"
#include "Platform/Crypto.hpp"
#include "Platform/Http.hpp"
#include "Platform/UserDefaults.hpp"
#include "TestSupport/LoopbackHttpServer.hpp"
#include "Vellumbright/App/AppDelegate.hpp"
#include "Vellumbright/Costs/CostAnchors.hpp"
#include "Vellumbright/MainWindow/StudioView.hpp"
#include "Vellumbright/Sidebar/LibrarySidebar.hpp"
#include "Vellumbright/StudioModel/CastController.hpp"
#include "Vellumbright/StudioModel/RevisionController.hpp"
#include "Vellumbright/StudioModel/StoryboardController.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/ScriptMode/RevisionReview.hpp"
#include "VellumbrightCore/Services/NativeProviderRetry.hpp"
#include "VellumbrightCore/Storyboards/NativeStoryboardGeneration.hpp"

namespace vb {
namespace {

using nlohmann::json;
using test::chapterA;
using test::eventually;

// approve() clicks this one name for storyboards, the revision and the sheet alike, so all three
// question panels must offer a button under it.
const char* const approveButton = "c_65daedc7a50c1c1";

// Runs a studio over a real library on disk with two loopback servers behind it: `images` answers
// picture requests and `script` answers text requests. SetUp() writes the library first, then
// makes the studio, then redirects its services.
class StudioJobsJourneyTest : public test::StudioFixture {
 protected:
  void SetUp() override {
    // The pixel string must hold width × height × channels bytes, here 1536 × 1024 × 4 =
    // 6,291,456, all of the same value.
    const std::string image =
        platform::Bitmaps::png(platform::Bitmap{1536, 1024, 4, std::string(std::size_t{1536} * 1024 * 4, '\x60')});
    // One pattern covers both edits and generations, and the request is not looked at. The picture
    // is captured by copy because the handler outlives this function's local.
    images.server().Post(R"(/v1/images/(edits|generations))", [image](const httplib::Request&, httplib::Response& response) {
      response.set_content(json{{"data", json::array({{{"b64_json", platform::Crypto::base64Encode(image)}}})}}.dump(),
                           "application/json");
    });
    images.start();
    // The script model proposes a new prompt for every take it is sent, and describes a sheet.
    script.answer([](const json& input) {
      // Both text jobs reach this one handler and are told apart by shape: an object with
      // selectedTakes is a revision, and anything else gets the fixed sheet description.
      if (!input.is_object() || !input.contains("selectedTakes")) {
        return test::ScriptModelServer::output(std::string("Ann in a grey coat, seen from the front, the side and the back."));
      }
      json takes = json::array();
      for (const json& take : input["selectedTakes"]) {
        json entry = {{"shotId", take["id"]}, {"reason", "Sharper."}, {"videoPrompt", "A new prompt for " + take["id"].get<std::string>() + "."}};
        // These five fields go back unchanged, so the video prompt is the field that differs.
        // `take` is const, so operator[] cannot add a missing key and each take sent must carry
        // all five.
        for (const char* key : {"title", "visual", "style", "voiceDirection", "continuity"}) entry[key] = take[key];
        takes.push_back(entry);
      }
      return test::ScriptModelServer::output(json({{"takes", takes}}));
    });
    scriptSend = script.send();
    scriptCredentials = [](const std::string&) -> std::optional<std::string> { return "sk-test"; };
    // approve() waits for a panel before each job, hence the threshold of zero. The setting
    // outlives the studio, so TearDown() removes it.
    platform::UserDefaults::standard().set("costs.confirmAbove", 0.0);
    CostAnchors::clear();

    // A fresh library holding one chapter of twelve takes, written before the studio opens it.
    std::filesystem::create_directories(mediaRoot());
    {
      // The writer has its own scope and is closed before makeStudio(), so the two engines never
      // hold the library at the same time.
      NativeEngine writer("vellumbright_desktop", mediaRoot());
      writer.connect();
      json chapter = test::revisionChapter();
      chapter["shots"] = json::array();
      for (int number = 1; number <= 12; ++number) chapter["shots"].push_back(test::revisionTake(number));
      // Character sheets take their look from a style picture of the chapter.
      chapter["references"] = json::array({{{"id", "ink"}, {"kind", "style"}, {"name", "Ink"}, {"file", "ink.png"}}});
      // Zero is the revision to give for a chapter the library does not hold yet.
      save(writer, chapter, 0);
      writer.close();
    }
    std::filesystem::create_directories(mediaRoot() / chapterA / "media");
    {
      // Binary mode keeps newline translation from damaging the PNG, and the closing brace flushes
      // and closes the file before the studio starts.
      std::ofstream out(mediaRoot() / chapterA / "media" / "ink.png", std::ios::binary);
      out << image;
    }
    makeStudio();

    // The hook edits the services it is handed, so whatever is not named here stays as the
    // controller set it.
    studio->storyboards().adjustServices = [this](NativeStoryboardGeneration::Services& services) {
      services.credentials = [](const std::string&) { return std::optional<std::string>("xai-test"); };
      services.image.request.endpoints.xAI = images.base();
    };
    CastServices& cast = studio->cast().services;
    cast.credentials = [](const std::string&) -> std::optional<std::string> { return "key"; };
    // Requests really travel over HTTP to the loopback servers. A status outside 200 to 299 is
    // thrown as a provider error built from the body, so 299 returns its body and 300 throws.
    cast.send = [](const platform::HttpRequest& request) {
      const platform::HttpResponse response = platform::Http::send(request);
      if (response.status < 200 || response.status > 299) throw NativeProviderError::fromBody(response.status, response.body);
      return response.body;
    };
    NativeImageEndpoints endpoints;
    endpoints.openAI = images.base();
    endpoints.xAI = images.base();
    endpoints.gemini = images.base();
    cast.images = endpoints;
    NativeScriptEndpoints text;
    text.openAI = script.server.base();
    cast.text = text;
    // Returns at once, so pauses the cast job asks for cost the test no time.
    cast.wait = [](double) {};
  }
  void TearDown() override {
    if (studio) {
      // A failed assertion can leave the test with a job still running, and that job still needs
      // the servers, so teardown first waits for all three controllers to be idle.
      eventually([&] {
        return !studio->storyboards().busy() && !studio->revisions().running() && !studio->cast().castJob();
      });
    }
    for (auto* widget : QApplication::topLevelWidgets()) {
      if (widget->objectName().startsWith("cost")) delete widget;
    }
    platform::UserDefaults::standard().remove("costs.confirmAbove");
    test::StudioFixture::TearDown();
    images.stop();
  }

  void approve() {
    ASSERT_TRUE(eventually([] { return test::promptPanel() != nullptr; })) << studio->error().value_or("");
    QWidget* panel = test::promptPanel();
    test::click(panel, approveButton);
    // Waits until this very panel is gone or replaced, so that a following approve() does not
    // click the question already answered.
    ASSERT_TRUE(eventually([&] { return test::promptPanel() != panel; }));
  }
  // Needs the whole label text to match, and isVisible() also needs every parent to be shown, so
  // the view must be open.
  static bool shows(QWidget& view, const std::string& line) {
    for (auto* label : view.findChild<QWidget*>("activityPanel")->findChildren<QLabel*>()) {
      if (label->text().toStdString() == line && label->isVisible()) return true;
    }
    return false;
  }

  test::LoopbackHttpServer images;
  test::ScriptModelServer script;
};

// Each job takes the same path: note a counter, start, approve(), wait until idle, check the
// result, and push its expected activity line. The pushes must keep the order of the jobs, because
// the end compares them as a sequence.
TEST_F(StudioJobsJourneyTest, StoryboardsRevisionAndASheetInOneSession) {
  AppDelegate delegate;
  StudioView view(*studio, &delegate);
  view.show();

  // Start Engine, then the chapter in the sidebar.
  QTest::mouseClick(view.findChild<QToolButton*>("c_33952dbe7f19f2e5"), Qt::LeftButton);
  ASSERT_TRUE(eventually([&] { return studio->isConnected(); }));
  auto* list = view.sidebar()->list();
  ASSERT_TRUE(eventually([&] { return list->topLevelItemCount() == 1 && list->topLevelItem(0)->childCount() == 1; }));
  auto* row = list->topLevelItem(0)->child(0);
  // Rows are drawn on the viewport and visualItemRect() uses its coordinates, so the click goes
  // there and not to the tree itself.
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(row).center());
  // Not loading is also true before a load begins, so the take count is checked as well.
  ASSERT_TRUE(eventually([&] { return !studio->loading() && studio->takes().size() == 12; }));
  std::vector<std::string> lines;

  // Chapter storyboards, accepted as drawn.
  const auto boardsBefore = studio->storyboardRevision();
  NativeStoryboardRequest settings;
  settings.approach = "direct";
  studio->storyboards().generateChapterStoryboards(settings, "", true, false, 12);
  approve();
  ASSERT_TRUE(eventually([&] { return !studio->storyboards().busy(); }));
  const auto boards = studio->storyboards().storyboardResult();
  ASSERT_TRUE(boards);
  EXPECT_FALSE(boards->failed) << boards->message;
  lines.push_back(boards->message);
  EXPECT_GT(studio->storyboardRevision(), boardsBefore);
  EXPECT_EQ(studio->takeKeyframes().size(), 12u);

  // Two takes revised, then kept.
  RevisionController& revisions = studio->revisions();
  const auto revisionsBefore = revisions.revisionsChanged();
  NativeRevisionRequest revise({"take-1", "take-2"}, "Sharpen these takes.", "gpt-6.1-sol");
  revise.scanLinks = false;
  revisions.reviseTakes(revise);
  approve();
  ASSERT_TRUE(eventually([&] { return !revisions.running(); }, 20000));
  EXPECT_FALSE(revisions.revisionFailure()) << revisions.revisionFailure().value_or("");
  lines.push_back("Script revision ready for review.");
  // The job's id is needed to decide on it, and is read back from the library through the engine.
  const auto jobs = NativeScriptRevisions::scriptRevisions(*studio->session().engine(), chapterA);
  ASSERT_EQ(jobs.size(), 1u);
  const auto kept = test::tasks::finish(revisions.decideRevision(jobs[0].id, {"take-1", "take-2"}, true));
  ASSERT_TRUE(kept.value) << kept.failure.value_or("");
  lines.push_back("Saved script changes for 2 takes.");
  // The counter must rise by at least three: from 5, a value of 8 passes and 7 fails.
  EXPECT_GT(revisions.revisionsChanged(), revisionsBefore + 2);
  // This is the text the script server built from the id take-1, now found in the studio's own
  // takes.
  EXPECT_EQ(studio->takes().front().videoPrompt, std::optional<std::string>("A new prompt for take-1."));

  // One character sheet.
  const auto castBefore = studio->castRevision();
  NativeSheetRequest sheet;
  sheet.names = {"Ann"};
  studio->cast().generateCharacterSheets(sheet);
  approve();
  ASSERT_TRUE(eventually([&] { return !studio->cast().castJob(); }, 20000));
  const auto rendered = studio->cast().castResult();
  ASSERT_TRUE(rendered);
  EXPECT_FALSE(rendered->failed) << rendered->message;
  lines.push_back(rendered->message);
  EXPECT_GT(studio->castRevision(), castBefore);

  const auto& activity = studio->activity();
  // Guards the subtraction below, which would otherwise step back past the beginning of the list.
  ASSERT_GE(activity.size(), lines.size());
  // Compares just the last four entries, so activity from before the jobs is ignored, while an
  // extra entry between them fails the test.
  EXPECT_EQ(std::vector<std::string>(activity.end() - static_cast<std::ptrdiff_t>(lines.size()), activity.end()), lines);
  for (const auto& line : lines) EXPECT_TRUE(shows(view, line)) << "the activity panel shows " << line;
  EXPECT_FALSE(studio->error()) << studio->error().value_or("");
  auto* banner = view.findChild<QWidget*>("errorBanner");
  EXPECT_TRUE(!banner || !banner->isVisible());
  view.close();
}

}  // namespace
}  // namespace vb
