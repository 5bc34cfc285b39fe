#pragma once
// What the studio's widget tests share: one QApplication for the whole run, with every XDG
// folder in a temporary place, and a way to let queued work finish.
#include <chrono>
#include <filesystem>
#include <functional>

#include <QCoreApplication>
#include <QTest>

namespace vb::test {

// The temporary home of this test run: XDG_CONFIG_HOME, XDG_DATA_HOME and XDG_STATE_HOME under it.
const std::filesystem::path& studioHome();

// Processes events until `done` holds; false after `seconds` of trying.
inline bool eventually(const std::function<bool()>& done, int milliseconds = 5000) {
  return QTest::qWaitFor(done, milliseconds);
}

}  // namespace vb::test
