#pragma once
// What the studio's widget tests share: one QApplication for the whole run, with every XDG
// folder in a temporary place, and ways to let queued work finish without waiting on a clock.
#include <filesystem>
#include <functional>

#include <QCoreApplication>
#include <QTest>

namespace vb::test {

// The temporary home of this test run: XDG_CONFIG_HOME, XDG_DATA_HOME and XDG_STATE_HOME under it.
const std::filesystem::path& studioHome();

// Handles events as they arrive (replies of worker threads, zero-delay timers) until `done`
// holds. Nothing here waits on a clock: a guard timer only ends a wait that would otherwise
// hang, after `milliseconds`, and then the answer is false.
bool eventually(const std::function<bool()>& done, int milliseconds = 10000);

// Handles every event already posted, and those they post in turn, without waiting for more.
void processPendingEvents();

}  // namespace vb::test
