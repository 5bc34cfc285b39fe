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
    studio = std::make_unique<StudioModel>(std::nullopt, environment);
  }

  void TearDown() override {
    if (studio && studio->engine() && !studio->stopping()) studio->stop();
    if (studio) eventually([&] { return !studio->isRunning(); }, 10000);
    studio.reset();
  }

  std::filesystem::path mediaRoot() const { return folder.path() / "NativeLibrary"; }
  std::filesystem::path libraryFile() const { return mediaRoot() / "Library" / "vellumbright_desktop.sqlite3"; }

  // Starts the engine on the default library and waits until it is ready (or failed).
  bool startEngine() {
    studio->start("vellumbright_desktop");
    return eventually([&] { return studio->isConnected() || studio->status() == "Connection failed"; }) &&
           studio->isConnected();
  }

  static std::string engineLog() {
    EngineLog::drain();
    return readFile(EngineLog::file());
  }

  TempDir folder;
  std::shared_ptr<ManualSessionTimers> timers = std::make_shared<ManualSessionTimers>();
  std::function<void(NativeEngine&)> closeEngine;
  std::unique_ptr<StudioModel> studio;
};

}  // namespace vb::test
