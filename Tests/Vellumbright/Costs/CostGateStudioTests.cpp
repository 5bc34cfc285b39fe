// The cost gate as a new user meets it in the studio window: the first paid step of a session
// asks before anything leaves the computer, and the sidebar's session total follows what it cost.
#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QToolButton>
#include <QTreeWidget>
#include <fmt/format.h>

#include "CostTestSupport.hpp"
#include "TestSupport/ChapterLibrary.hpp"
#include "Vellumbright/MainWindow/StudioView.hpp"
#include "Vellumbright/Sidebar/LibrarySidebar.hpp"
#include "Vellumbright/StudioModel/TakeWindowController.hpp"
#include "VellumbrightCore/Services/NativeScriptRequest.hpp"
#include "VellumbrightCore/Services/ProviderServer.hpp"

namespace vb {
namespace {

using test::click;
using test::eventually;
using test::promptPanel;

const std::string geminiBase = "https://generativelanguage.googleapis.com/";

// The script model's answer: one scene, and a usage large enough to show in the session total.
std::string sceneReply() {
  const std::string text =
      nlohmann::json{{"scenes", {{{"firstShotId", "take-0"}, {"continuesOpenScene", false}, {"title", "Harbour"},
                                  {"setting", "The quay at dusk"}}}}}
          .dump();
  return nlohmann::json{{"candidates", {{{"content", {{"parts", {{{"text", text}}}}}}, {"finishReason", "STOP"}}}},
                        {"usageMetadata", {{"promptTokenCount", 4'000'000}, {"candidatesTokenCount", 1'000'000}}}}
      .dump();
}

class CostGateStudioTest : public test::StudioFixture {
 protected:
  void SetUp() override {
    // The script model's requests go to the loopback server, through the metered sender.
    platform::HttpSend loopback = [this](platform::HttpRequest request) {
      if (request.url.rfind(geminiBase, 0) == 0) request.url = server.base() + request.url.substr(geminiBase.size());
      return platform::Http::send(request);
    };
    scriptSend = NativeScriptModels::makeDefaultSend(loopback, [](double) {});
    scriptCredentials = [](const std::string&) -> std::optional<std::string> { return "key"; };
    test::StudioFixture::SetUp();
    CostAnchors::clear();
    view = std::make_unique<StudioView>(*studio);
    view->show();
  }
  void TearDown() override {
    for (auto* widget : QApplication::topLevelWidgets()) {
      if (widget->objectName().startsWith("cost")) delete widget;
    }
    view.reset();
    test::StudioFixture::TearDown();
  }

  QString label(const char* name) const { return view->findChild<QLabel*>(name)->text(); }

  test::ProviderServer server;
  std::unique_ptr<StudioView> view;
};

TEST_F(CostGateStudioTest, SceneDetectionAsksBeforeSendingAndTheSessionCostFollowsTheEntry) {
  // Fresh defaults: nothing says "don't ask".
  ASSERT_FALSE(platform::UserDefaults::standard().boolean("costs.alwaysAsk").has_value());
  std::filesystem::create_directories(mediaRoot());
  {
    NativeEngine writer("vellumbright_desktop", mediaRoot());
    writer.connect();
    auto chapter = test::chapterDocument("c1", 3, "Chapter 1");
    chapter["title"] = "Moby";
    chapter["scriptModel"] = "gemini-3.8-flash";
    save(writer, chapter, 0);
    writer.close();
  }

  // Start Engine, then the chapter in the sidebar, as a user would.
  QTest::mouseClick(view->findChild<QToolButton*>("c_33952dbe7f19f2e5"), Qt::LeftButton);
  ASSERT_TRUE(eventually([&] { return label("statusText") == "Native engine ready"; }));
  auto* list = view->sidebar()->list();
  ASSERT_TRUE(eventually([&] { return list->topLevelItemCount() == 1 && list->topLevelItem(0)->childCount() == 1; }));
  EXPECT_EQ(list->topLevelItem(0)->text(0), "Moby");
  auto* row = list->topLevelItem(0)->child(0);
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(row).center());
  ASSERT_TRUE(eventually([&] { return !studio->loading() && studio->takes().size() == 3; }));
  auto* cost = view->findChild<QToolButton*>("c_b24d8db99b1b3b06");
  ASSERT_TRUE(cost);
  EXPECT_EQ(cost->text(), "Session $0.00");
  const auto engine = studio->session().engine();
  const std::string book = bookID(*engine, "c1").value_or("");
  ASSERT_FALSE(book.empty());

  server.reply(200, sceneReply());
  studio->takeWindow().detectScenes();
  ASSERT_TRUE(eventually([] { return promptPanel() != nullptr; }));
  QWidget* panel = promptPanel();
  EXPECT_EQ(panel->findChild<QLabel*>("headingText")->text(), "Send to the cloud?");
  // Nothing has left the computer while the question is open.
  EXPECT_TRUE(server.received().empty());
  // The gate's question has no card to stand by: it opens in the middle of the screen.
  test::processPendingEvents();
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_LE((panel->frameGeometry().center() - area.center()).manhattanLength(), 4);

  click(panel, "c_65daddc7a50c00e");  // "Continue"
  ASSERT_TRUE(eventually([&] { return !studio->detectingScenes(); }));
  EXPECT_FALSE(studio->error()) << *studio->error();
  EXPECT_EQ(server.received().size(), 1u);
  EXPECT_EQ(studio->activity().back(), "Found 1 scene.");
  EXPECT_EQ(promptPanel(), nullptr);

  // The entry is stored with the chapter's book, and the sidebar shows what it cost.
  std::vector<NativeBillingEntry> entries;
  ASSERT_TRUE(eventually([&] {
    entries = billingEntries(*engine, {});
    return !entries.empty();
  }));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].bookID, std::optional<std::string>(book));
  EXPECT_EQ(entries[0].chapterID, std::optional<std::string>("c1"));
  ASSERT_GE(entries[0].costUSD(), 0.01);
  EXPECT_EQ(cost->text().toStdString(), fmt::format("Session ${:.2f}", entries[0].costUSD()));
  EXPECT_EQ(cost->toolTip(),
            "Spending in this session (1 billable call). Open Costs for chapters, books and exports.");
  EXPECT_NEAR(studio->costs.sessionTotalUSD(), entries[0].costUSD(), 1e-9);
  // The approval holds for the session: a second pass asks nothing.
  server.reply(200, sceneReply());
  studio->takeWindow().detectScenes();
  ASSERT_TRUE(eventually([&] { return !studio->detectingScenes(); }));
  EXPECT_EQ(server.received().size(), 2u);
  ASSERT_EQ(studio->costs.sessionApprovals.size(), 1u);
  EXPECT_EQ(studio->costs.sessionApprovals.begin()->rfind(book + "|", 0), 0u);
  EXPECT_EQ(cost->toolTip(),
            "Spending in this session (2 billable calls). Open Costs for chapters, books and exports.");
}

}  // namespace
}  // namespace vb
