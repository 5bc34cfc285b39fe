#pragma once
// A studio model over a fresh media folder, with a manual session clock.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "StudioTestSupport.hpp"
#include "TestSupport/TempDir.hpp"
#include "Vellumbright/App/EngineLog.hpp"
#include "Vellumbright/StudioModel/SessionTimers.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"

namespace vb::test {

class StudioFixture : public ::testing::Test {
 protected:
  void SetUp() override { makeStudio(); }

  void makeStudio(std::shared_ptr<SessionTimers> clock = nullptr) {
    StudioEnvironment environment;
    environment.timers = clock ? clock : timers;
    environment.defaultMediaDirectory = [root = mediaRoot()] { return root.string(); };
    if (closeEngine) environment.closeEngine = closeEngine;
    if (makeEngine) environment.makeEngine = makeEngine;
    environment.presentPanel = presentPanel;
    environment.reportPanel = reportPanel;
    studio = std::make_unique<StudioModel>(environment);
  }

  void TearDown() override {
    if (studio && studio->session().engine() && !studio->session().stopping()) studio->session().stop();
    if (studio) eventually([&] { return !studio->isRunning(); }, 10000);
    studio.reset();
  }

  std::filesystem::path mediaRoot() const { return folder.path() / "NativeLibrary"; }
  std::filesystem::path libraryFile() const { return mediaRoot() / "Library" / "vellumbright_desktop.sqlite3"; }

  // Starts the engine on the default library and waits until it is ready (or failed).
  bool startEngine() {
    studio->session().start("vellumbright_desktop");
    return eventually([&] { return studio->isConnected() || studio->session().status() == "Connection failed"; }) &&
           studio->isConnected();
  }

  static std::string engineLog() {
    EngineLog::drain();
    return readFile(EngineLog::file());
  }

  TempDir folder;
  std::shared_ptr<ManualSessionTimers> timers = std::make_shared<ManualSessionTimers>();
  std::function<void(NativeEngine&)> closeEngine;
  std::function<std::shared_ptr<NativeEngine>(const std::string&, const std::filesystem::path&)> makeEngine;
  FilePanels::Presenter presentPanel;
  FilePanels::Reporter reportPanel;
  std::unique_ptr<StudioModel> studio;
};

}  // namespace vb::test
