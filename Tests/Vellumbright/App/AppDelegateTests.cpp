#include <future>

#include <QAbstractButton>
#include <QMessageBox>

#include "../StudioFixture.hpp"
#include "Vellumbright/App/AppDelegate.hpp"
#include "Vellumbright/MainWindow/StudioView.hpp"

namespace vb {
namespace {

using test::eventually;

class QuitTest : public test::StudioFixture {
 protected:
  void SetUp() override {
    test::StudioFixture::SetUp();
    delegate.terminate = [this] { ++terminated; };
  }
  AppDelegate delegate;
  int terminated = 0;
};

TEST_F(QuitTest, BeforeTheWindowIsShownQuitsAtOnce) {
  EXPECT_EQ(delegate.applicationShouldTerminate(), AppDelegate::Reply::terminateNow);
}

TEST_F(QuitTest, ClosingTheWindowWithoutALibraryQuits) {
  StudioView view(*studio, &delegate);
  view.show();
  EXPECT_EQ(delegate.studio, studio.get());
  view.close();
  EXPECT_EQ(terminated, 1);
}

TEST_F(QuitTest, AnOpenLibraryIsStoppedCleanlyFirst) {
  ASSERT_TRUE(startEngine());
  delegate.studio = studio.get();
  const std::size_t before = engineLog().size();
  delegate.requestQuit();
  EXPECT_TRUE(delegate.terminationPending);
  EXPECT_TRUE(studio->session().stopping());
  EXPECT_EQ(terminated, 0);
  // A second request while the watch runs starts nothing new.
  EXPECT_EQ(delegate.applicationShouldTerminate(), AppDelegate::Reply::later);
  ASSERT_TRUE(eventually([&] { return !studio->isRunning(); }));
  EXPECT_EQ(terminated, 0);
  timers->advance(0.1);
  ASSERT_TRUE(eventually([&] { return terminated == 1; }));
  EXPECT_EQ(engineLog().substr(before).find(AppDelegate::quitWatchLine), std::string::npos);
  EXPECT_EQ(studio->session().status(), "Engine stopped");
}

TEST_F(QuitTest, AnEngineThatNeverClosesQuitsAfterEightSeconds) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  closeEngine = [released](NativeEngine& engine) {
    released.wait();
    engine.close();
  };
  makeStudio();
  ASSERT_TRUE(startEngine());
  delegate.studio = studio.get();
  delegate.requestQuit();
  ASSERT_TRUE(eventually([&] { return timers->sleepers() == 1; }));
  timers->autoAdvance = true;
  timers->advance(0.1);
  ASSERT_TRUE(eventually([&] { return terminated == 1; }));
  EXPECT_GE(timers->now(), 1000.0 + 8.0);
  EXPECT_LE(timers->now(), 1000.0 + 8.2);
  const std::string log = engineLog();
  const std::string last = std::string(AppDelegate::quitWatchLine) + "\n";
  ASSERT_GE(log.size(), last.size());
  EXPECT_EQ(log.substr(log.size() - last.size()), last);
  release.set_value();
  ASSERT_TRUE(eventually([&] { return !studio->isRunning(); }));
}

TEST_F(QuitTest, WhileAnOperationRunsTheAlertKeepsTheAppOpen) {
  ASSERT_TRUE(startEngine());
  delegate.studio = studio.get();
  studio->setWorking(true);
  delegate.requestQuit();
  EXPECT_EQ(terminated, 0);
  EXPECT_TRUE(delegate.showingQuitAlert);
  QMessageBox* alert = delegate.quitAlert();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->objectName(), "c_96a00279bedea4a8");
  EXPECT_EQ(alert->text(), "An operation is still running");
  EXPECT_EQ(alert->informativeText(), "Wait for the current media or server operation to finish before quitting.");
  EXPECT_TRUE(alert->isVisible());
  EXPECT_EQ(delegate.applicationShouldTerminate(), AppDelegate::Reply::cancel);
  QTest::mouseClick(static_cast<QWidget*>(alert->button(QMessageBox::Ok)), Qt::LeftButton);
  ASSERT_TRUE(eventually([&] { return !delegate.showingQuitAlert; }));
  EXPECT_EQ(terminated, 0);
  EXPECT_TRUE(studio->isConnected());
  studio->setWorking(false);
}

TEST_F(QuitTest, QuitWhileStartingStopsTheStart) {
  std::filesystem::create_directories(mediaRoot());
  NativeEngine holder("vellumbright_desktop", mediaRoot());
  holder.connect();
  delegate.studio = studio.get();
  studio->session().start("vellumbright_desktop");
  ASSERT_TRUE(eventually([&] { return studio->session().status().rfind("Waiting for", 0) == 0; }));
  delegate.requestQuit();
  ASSERT_TRUE(eventually([&] { return !studio->isRunning(); }));
  timers->advance(0.1);
  ASSERT_TRUE(eventually([&] { return terminated == 1; }));
  EXPECT_EQ(studio->session().status(), "Engine stopped");
  holder.close();
}

}  // namespace
}  // namespace vb
