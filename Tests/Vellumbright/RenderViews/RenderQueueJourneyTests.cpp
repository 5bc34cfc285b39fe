// The Render Queue window as a new user meets it: two takes queued on a bridge over loopback, the
// window opened from the main window's toolbar, one render finishing, played and saved, and the
// other one cancelled.
#include <QToolButton>

#include "RenderQueueTestSupport.hpp"
#include "TestSupport/TempDir.hpp"
#include "Vellumbright/App/WindowRegistry.hpp"
#include "Vellumbright/Costs/CostAnchors.hpp"
#include "Vellumbright/MainWindow/StudioView.hpp"
#include "VellumbrightCore/Bridge/FakeBridge/FakeBridge.hpp"
#include "VellumbrightCore/RenderQueue/RenderWorkers.hpp"

namespace vb {
namespace {

using nlohmann::json;
using test::chapterA;
using test::eventually;

// The object name by which the test finds the toolbar button in the main window.
constexpr const char* renderQueueButton = "c_93a6c3883b36f3dd";

class RenderQueueJourneyTest : public test::RenderQueueFixture {};

TEST_F(RenderQueueJourneyTest, QueueTwoTakesWatchOneFinishPlayAndSaveItAndCancelTheOther) {
  test::FakeBridge bridge;
  NativeRenderConfiguration configuration;
  configuration.servers = {test::queueServer("a", "Box A")};
  // The fake bridge chooses its address at run time, so it has to exist before the configuration
  // is written.
  configuration.servers[0].address = bridge.address();
  // The active choice is written as "server:" followed by the server's ID, here "a".
  configuration.active = "server:a";
  studio->renderServers.persist(configuration);
  *realPump = true;
  ASSERT_TRUE(startEngine());
  ASSERT_TRUE(settleShortCalls());
  auto document = test::chapterDocument(chapterA, 3);
  const auto media = mediaRoot() / chapterA / "media";
  // Gives every shot a voice-over clip that really exists in the media folder, and does so before
  // the document is saved with the clip names in it.
  for (auto& shot : document["shots"]) {
    const std::string clip = "clip-" + shot["id"].get<std::string>() + ".wav";
    shot["clip"] = clip;
    shot["mode"] = "VOICE_OVER";
    test::writeFile(media / clip, "RIFF clip");
  }
  save(*engine(), document, 0);
  // The refresh is awaited first, so that the studio has read the saved chapter by the time it is
  // selected.
  ASSERT_TRUE(test::tasks::finish(studio->session().refresh()).value);
  studio->setSelectedChapterID(std::string(chapterA));
  ASSERT_TRUE(settleShortCalls());

  // The main window's toolbar opens the one Render Queue window.
  WindowRegistry registry(*studio);
  // Has to come before the toolbar click, since it is what makes the queue window known to the
  // registry.
  RenderQueueView::install(registry);
  auto* main = qobject_cast<StudioView*>(registry.open("studio"));
  ASSERT_TRUE(main);
  auto* toolbarButton = main->findChild<QToolButton*>(renderQueueButton);
  ASSERT_TRUE(toolbarButton);
  QTest::mouseClick(toolbarButton, Qt::LeftButton);
  // Looks the window up without opening it, so a window found here can only have come from the
  // click.
  QWidget* window = registry.window("queue");
  ASSERT_TRUE(window);
  auto* queue = window->findChild<RenderQueueView*>();
  ASSERT_TRUE(queue);
  ASSERT_TRUE(eventually([&] { return queue->status().has_value(); }));
  EXPECT_EQ(queue->findChild<QLabel*>("emptyHistory")->text(), "No renders match this history filter.");

  // Two takes go into the queue; the pass made at once sends them to the bridge.
  platform::UserDefaults::standard().set("costs.confirmAbove", 1000.0);
  CostAnchors::clear();
  std::vector<NativeRenderItem> items;
  for (const char* id : {"take-0", "take-1"}) {
    NativeRenderItem item;
    item.takeID = id;
    items.push_back(item);
  }
  const auto queued = test::tasks::finish(studio->renders().enqueueRenders(items, {}, ""));
  // Removed before the result is asserted, so a failed enqueue does not leave the threshold behind
  // for other tests.
  platform::UserDefaults::standard().remove("costs.confirmAbove");
  ASSERT_EQ(queued.value, true) << queued.failure.value_or("") << " / " << studio->error().value_or("");
  ASSERT_TRUE(eventually([&] { return bridge.unfinished() == 2; }))
      << bridge.requests() << " requests " << queueJobs(*engine(), json::object()).size() << " "
      << (queueJobs(*engine(), json::object()).empty() ? "" : queueJobs(*engine(), json::object()).front().dump()) << " pumps "
      << pumps->load();
  // The workers finish writing their records before the revision is raised, so the window reloads
  // the jobs as the workers left them.
  waitForRenderWorkers(*engine());
  studio->raiseQueueRevision();
  ASSERT_TRUE(eventually([&] { return queue->cards().size() == 2; }));
  // The ID is optional and is dereferenced further down, so both cards must have one before the
  // test goes on.
  ASSERT_TRUE(eventually([&] {
    for (auto* card : queue->cards()) {
      if (!card->job().promptID) return false;
    }
    return true;
  }));
  RenderJobCard* first = nullptr;
  RenderJobCard* second = nullptr;
  // The order of the cards is not assumed: take-0 becomes the first and the other one the second.
  // Both pointers are used to the end, so the window has to update its cards in place when the
  // queue changes.
  for (auto* card : queue->cards()) (card->job().takeID == "take-0" ? first : second) = card;
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->findChild<QLabel*>("jobRemote")->text().toStdString(), "Bridge job: " + *first->job().promptID);
  EXPECT_NE(first->findChild<QLabel*>("jobSettings")->text().toStdString().find("Box A"), std::string::npos);
  EXPECT_FALSE(first->findChild<QPushButton*>(RenderJobCard::playID)->isVisible());

  // The first render comes back finished, as the render queue's finishing step writes it.
  test::writeFile(media / "take-0-render.mp4", "finished video");
  test::writeFile(media / "take-0-raw.mp4", "delivered video");
  updateRender(*engine(), first->job().id,
               {{"status", "completed"}, {"file", "take-0-render.mp4"}, {"rawFile", "take-0-raw.mp4"},
                {"completedAt", 1800000000.0}});
  studio->raiseQueueRevision();
  ASSERT_TRUE(eventually([&] { return first->job().status == "completed"; }));
  EXPECT_EQ(first->findChild<QLabel*>("jobStatus")->text(), "completed");
  EXPECT_FALSE(first->findChild<QLabel*>("jobRemote")->isVisible());

  // Play it.
  click(first->findChild<QPushButton*>(RenderJobCard::playID));
  ASSERT_TRUE(queue->videoSheet());
  ASSERT_TRUE(eventually([&] { return queue->videoSheet()->isVisible(); }));
  EXPECT_EQ(players->calls, (std::vector<std::string>{"1 showIn", "1 playSound", "1 load take-0-render.mp4", "1 play"}));
  click(queue->videoSheet()->findChild<QPushButton*>(RenderVideoSheet::doneID));
  ASSERT_TRUE(eventually([&] { return !queue->videoSheet(); }));

  // Save the edited MP4.
  test::TempDir out;
  // Read from the job and not assumed, since the suggested file name is built from the same
  // number.
  const std::string number = std::to_string(first->job().takeNumber);
  panelAnswers.push_back(out.path() / ("take-" + number + ".mp4"));
  click(first->findChild<QPushButton*>(RenderJobCard::saveEditedID));
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(out.path() / ("take-" + number + ".mp4")); }));
  EXPECT_EQ(test::readFile(out.path() / ("take-" + number + ".mp4")), "finished video");
  EXPECT_EQ(shownPanels.back().suggestedName, "take-" + number + ".mp4");

  // Cancel the other one: the bridge is asked to cancel it.
  const std::string remote = *second->job().promptID;
  click(second->findChild<QPushButton*>(RenderJobCard::cancelID));
  ASSERT_TRUE(eventually([&] { return queue->confirmation() && queue->confirmation()->isVisible(); }));
  // Clicked on the dialog's own button, so the confirmation is answered the way a user would
  // answer it.
  queue->confirmation()->findChild<QPushButton*>(RenderQueueView::confirmDestructiveID)->click();
  ASSERT_TRUE(eventually([&] { return second->job().cancelRequested; })) << queue->error().value_or("");
  EXPECT_EQ(second->findChild<QLabel*>("jobStatus")->text(), "cancel requested");
  EXPECT_EQ(second->findChild<QLabel*>("jobStatus")->property("tint").toString(), "orange");
  EXPECT_FALSE(second->findChild<QPushButton*>(RenderJobCard::cancelID)->isVisible());
  // Adds one for each DELETE on this job's path. Exactly one is expected, so a repeated request
  // fails, and so does one that cancels the wrong job.
  int deletes = 0;
  for (const auto& request : bridge.log()) deletes += request.method == "DELETE" && request.path == "/jobs/" + remote;
  EXPECT_EQ(deletes, 1);
  EXPECT_FALSE(queue->error()) << *queue->error();
  // The bridge is a local of this test and goes away when it returns, so work that may still be
  // talking to it has to end first.
  waitForRenderWorkers(*engine());
}

}  // namespace
}  // namespace vb
