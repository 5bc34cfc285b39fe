#include "StudioTestSupport.hpp"

#include <cstdlib>

#include <QApplication>
#include <QTimer>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/Image.hpp"
#include "TestSupport/TempDir.hpp"
#include "VellumbrightCore/Billing/NativeModelPrices.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb::test {
namespace {

TempDir* home = nullptr;

class StudioEnvironmentSetup : public ::testing::Environment {
 public:
  void SetUp() override {
    home = new TempDir;
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"}) {
      const auto folder = home->path() / name;
      std::filesystem::create_directories(folder);
      setenv(name, folder.c_str(), 1);
    }
    setenv("VB_TESTING", "1", 1);
    // A studio model made without a take-window loader refreshes the price table at launch;
    // tests never reach the network, so that refresh is answered here.
    NativeModelPrices::setDefaultFetch([](const platform::HttpRequest&) -> platform::HttpResponse {
      throw NativeFailure("Tests make no network calls.");
    });
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("QT_MEDIA_BACKEND", "ffmpeg", 1);
    static int argc = 1;
    static char name[] = "VellumbrightTests";
    static char* argv[] = {name, nullptr};
    app_ = new QApplication(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    // As the app does at launch: the image library's module loading must not be left to a pool
    // thread that may still be starting it when the test program exits.
    platform::Image::libraryFailure();
  }
  void TearDown() override {
    delete app_;
    app_ = nullptr;
  }

 private:
  QApplication* app_ = nullptr;
};

[[maybe_unused]] ::testing::Environment* const registered =
    ::testing::AddGlobalTestEnvironment(new StudioEnvironmentSetup);

}  // namespace

const std::filesystem::path& studioHome() { return home->path(); }

bool eventually(const std::function<bool()>& done, int milliseconds) {
  bool expired = false;
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [&expired] { expired = true; });
  guard.start(milliseconds);
  // Conditions set by worker threads post no event here; a short tick wakes the loop to look
  // again instead of sleeping until the guard fires.
  QTimer tick;
  tick.start(5);
  while (!done()) {
    if (expired) return false;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
  return true;
}

void processPendingEvents() {
  for (int round = 0; round < 10; ++round) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents(QEventLoop::AllEvents);
  }
}

}  // namespace vb::test
