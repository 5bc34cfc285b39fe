// A studio window whose stage app is a program on the search path that writes down the arguments it
// was started with, for the tests of the buttons that open the stage app.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "../StudioFixture.hpp"
#include "Platform/UserDefaults.hpp"
#include "Vellumbright/MainWindow/StudioView.hpp"

namespace vb::test {

class StageAppStandIn : public StudioFixture {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    platform::UserDefaults::standard().remove("native.stageApp");
    fs::create_directories(folder.path() / "bin");
    fs::create_directories(folder.path() / "studio");
    stageLaunch.studioFolder = folder.path() / "studio";
    const fs::path program = folder.path() / "bin" / "VellumbrightStage";
    writeFile(program, "#!/bin/sh\n{ printf '%s\\n' \"$#\"; printf '%s' \"$1\"; } > '" + record().string() +
                           ".part'\nmv '" + record().string() + ".part' '" + record().string() + "'\n");
    ::chmod(program.c_str(), 0755);
    stageLaunch.searchPath = (folder.path() / "bin").string() + ":/usr/bin:/bin";
    makeStudio();
    view = std::make_unique<StudioView>(*studio);
    view->show();
  }
  void TearDown() override {
    view.reset();
    StudioFixture::TearDown();
  }

  // Where the stand-in writes the count of its arguments, a line break and the first one.
  std::filesystem::path record() const { return folder.path() / "arguments.txt"; }

  std::unique_ptr<StudioView> view;
};

}  // namespace vb::test
