#pragma once
// How the main window opens and closes the chapter timeline: the size it lays the timeline out
// at, fitted to the screen, and the reloads that follow its closing.
#include <functional>
#include <string>

#include <QSize>
#include <QCoro/QCoroTask>

namespace vb {

class StudioModel;

// The timeline's size for a key window of `content` on a screen whose available area is
// `visible`: 97 % of the content's width and 96 % of its height, kept 50 and 80 inside the
// screen, and never below 900 by 590.
QSize timelineSize(QSize content, QSize visible);

// After the timeline closed: the take window (forced), the scene map, the selected take's video,
// the trash count and the library lists, one after another. The task belongs to no view and
// ends early only when the studio model goes. `step` hears each step's name before it runs.
QCoro::Task<> reloadAfterTimeline(StudioModel& studio, std::function<void(const std::string&)> step = {});

}  // namespace vb
