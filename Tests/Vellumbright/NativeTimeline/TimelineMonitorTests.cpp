/*
 * Checks the timeline's monitor: the clock text, what the viewer shows for a take, and the
 * transport, speed, volume and message controls. The fixture opens a window on twelve takes with
 * different media and drives it through show, which picks a preview mode, activates a take and
 * waits until its media is ready. Tests then click controls or send keys, and compare the model
 * with the fake player behind it. Media loads in the background, so a step that needs a loaded
 * take has to wait for ready first.
 */
#include "Vellumbright/NativeTimeline/TimelineMonitor.hpp"

#include <clocale>
#include <cmath>
#include <limits>

#include <QComboBox>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QTest>

#include "TimelineWindowFixture.hpp"
#include "Platform/UserDefaults.hpp"
#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/MainWindow/Symbols.hpp"
#include "Vellumbright/TakeCard/TakeThumbnail.hpp"

namespace vb {
namespace {

using nlohmann::json;
using test::chapterA;
using test::chapterDocument;
using test::eventually;
using Content = TimelineMonitor::Content;

// Tenths are rounded before minutes are split off, so 59.97 becomes 60.0 and reads 01:00.0 rather
// than 00:60.0. Minutes do not roll over into hours: 3725.5 is 62 times 60 plus 5.5. Negative, NaN
// and infinite times read as zero.
TEST(TimelineClockTest, MinutesAndTenths) {
  struct Case {
    double seconds;
    const char* text;
  };
  const std::vector<Case> cases{{0, "00:00.0"},     {9.5, "00:09.5"},  {75.3, "01:15.3"},
                                {600, "10:00.0"},   {3725.5, "62:05.5"}, {59.97, "01:00.0"},
                                {-2, "00:00.0"},    {std::numeric_limits<double>::quiet_NaN(), "00:00.0"},
                                {std::numeric_limits<double>::infinity(), "00:00.0"}};
  // The text is copied because a later setlocale call may overwrite the buffer this one returns.
  // The locale is shared by the whole process, so it is put back at the end.
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  // German writes a decimal comma, so the second pass shows that the clock keeps its point
  // whatever the locale is.
  for (const char* locale : {"C", "de_DE.UTF-8"}) {
    if (!std::setlocale(LC_ALL, locale)) {
      ADD_FAILURE() << locale << " is not installed";
      continue;
    }
    for (const Case& item : cases) {
      SCOPED_TRACE(std::string(locale) + " " + std::to_string(item.seconds));
      EXPECT_EQ(NativeTimelineView::clock(item.seconds), item.text);
    }
  }
  std::setlocale(LC_ALL, saved.c_str());
}

// Builds a completed render job for a take. The take is named by its id, which counts from zero:
// "take-11" is take 12.
json rendition(const std::string& id, const std::string& take, const std::string& file) {
  return {{"id", id}, {"shotId", take}, {"status", "completed"}, {"file", file}, {"createdAt", "2027-01-01T00:00:00Z"}};
}

class TimelineMonitorTest : public test::TimelineWindowFixture {
 protected:
  // Take 12 has a rendered video and a keyframe; take 7 has audio only; take 3 a keyframe only;
  // take 1 nothing at all.
  void SetUp() override {
    test::TimelineWindowFixture::SetUp();
    auto project = chapterDocument(chapterA, 12);
    // Position 6 is take 7. Ids count from zero too, so "take-2" below is take 3.
    project["shots"][6]["clip"] = "a7.wav";
    project["keyframes"] = json::array({{{"id", "k3"}, {"shotId", "take-2"}, {"file", "k3.png"}},
                                        {{"id", "k12"}, {"shotId", "take-11"}, {"file", "k12.png"}}});
    project["renderJobs"] = json::array({rendition("v12", "take-11", "v12.mp4")});
    openLibrary(project);
    media("a7.wav", 2.0);
    media("v12.mp4", 2.5);
    media("k3.png");
    media("k12.png");
    // The window is opened last, after the project and its media files are in place, and monitor
    // is only valid from here on.
    openWindow();
    monitor = window->monitor();
  }

  // Shows a take, by number, paused at its start. The mode is set before the take is activated,
  // and the wait makes the viewer and the play buttons safe to check afterwards.
  void show(int number, const std::string& mode) {
    model->setPreviewMode(mode);
    model->activate(number - 1, 0, false, false);
    ASSERT_TRUE(ready());
  }

  QPushButton* button(const char* id) { return find<QPushButton>(id); }

  TimelineMonitor* monitor = nullptr;
};

TEST_F(TimelineMonitorTest, ViewerShowsVideoStillOrPlaceholderWithItsBadge) {
  struct Case {
    int number;
    const char* mode;
    Content content;
    const char* badge;
    const char* placeholder;
  };
  const char* silent = "This take has no video, keyframe or audio yet.";
  const char* audible = "This take's audio still plays. Add a keyframe to see it here.";
  // In video mode a take with a render gets the player; otherwise a keyframe is shown as a still,
  // and without one the placeholder appears. Take 12 shows its still in audio mode although it has
  // a video. The placeholder text depends on audio: take 7 has some, take 1 has none.
  const std::vector<Case> cases{
      {12, "video", Content::player, "VIDEO  \u00b7  TAKE 12", nullptr},
      {12, "audio", Content::still, "KEYFRAME \u00b7 NO AUDIO  \u00b7  TAKE 12", nullptr},
      {7, "video", Content::placeholder, "KEYFRAME + AUDIO \u00b7 NO VIDEO YET  \u00b7  TAKE 7", audible},
      {7, "audio", Content::placeholder, "KEYFRAME + AUDIO  \u00b7  TAKE 7", audible},
      {3, "audio", Content::still, "KEYFRAME \u00b7 NO AUDIO  \u00b7  TAKE 3", nullptr},
      {3, "video", Content::still, "KEYFRAME \u00b7 NO AUDIO \u00b7 NO VIDEO YET  \u00b7  TAKE 3", nullptr},
      {1, "video", Content::placeholder, "KEYFRAME \u00b7 NO AUDIO \u00b7 NO VIDEO YET  \u00b7  TAKE 1", silent},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(std::to_string(item.number) + " " + item.mode);
    show(item.number, item.mode);
    EXPECT_EQ(monitor->shownContent(), item.content);
    EXPECT_EQ(text("monitorBadge"), item.badge);
    EXPECT_TRUE(find("monitorBadge")->isVisible());
    // The badge lies over the viewer, so mouse events have to pass through it to what is below.
    EXPECT_TRUE(find("monitorBadge")->testAttribute(Qt::WA_TransparentForMouseEvents));
    // Exactly one of the three widgets may be visible for a take, so each is compared with the
    // expected content.
    EXPECT_EQ(find("monitorPlayer")->isVisible(), item.content == Content::player);
    EXPECT_EQ(find("monitorStill")->isVisible(), item.content == Content::still);
    EXPECT_EQ(find("monitorPlaceholder")->isVisible(), item.content == Content::placeholder);
    if (item.content == Content::still) {
      EXPECT_EQ(find<TakeThumbnail>("monitorStill")->url()->filename().string(),
                item.number == 3 ? "k3.png" : "k12.png");
      EXPECT_EQ(find("monitorStill")->height(), monitor->viewer()->height());
    }
    if (item.placeholder) {
      EXPECT_EQ(text("monitorPlaceholderText"), item.placeholder);
    }
  }
  // The player is shown on the model's one player.
  EXPECT_NE(fake->view, nullptr);
}

TEST_F(TimelineMonitorTest, PreviousAndNextStopAtThePageEdges) {
  show(1, "video");
  EXPECT_FALSE(button("c_abc9b90163cd7c22")->isEnabled());
  EXPECT_TRUE(button("c_5ad7fc3733642e9c")->isEnabled());
  QTest::mouseClick(button("c_5ad7fc3733642e9c"), Qt::LeftButton);
  EXPECT_EQ(model->selectedIndex(), 1);
  QTest::mouseClick(button("c_abc9b90163cd7c22"), Qt::LeftButton);
  EXPECT_EQ(model->selectedIndex(), 0);
  show(12, "video");
  EXPECT_TRUE(button("c_abc9b90163cd7c22")->isEnabled());
  EXPECT_FALSE(button("c_5ad7fc3733642e9c")->isEnabled());
  // Take 12 starts 27.5 seconds into a page of 30 seconds, so its own 2.5 seconds are the last
  // ones.
  EXPECT_EQ(text("monitorClock"), "00:27.5 / 00:30.0");
}

TEST_F(TimelineMonitorTest, LoadingMediaDisablesPlayAndItsShortcuts) {
  show(7, "video");
  auto* play = button("c_643b0d5aebecad57");
  auto* playTake = button("c_215eda4660aea0db");
  EXPECT_EQ(playTake->toolTip(), "Play this take from its start and stop at its end (Alt\u2013Space)");
  for (auto* control : {play, playTake, button("c_abc9b90163cd7c22"), button("c_5ad7fc3733642e9c")}) {
    // A focused button would take Space as a click on itself. Without focus, the key reaches the
    // window's play shortcut.
    EXPECT_EQ(control->focusPolicy(), Qt::NoFocus);
  }
  // Loaded: Space plays, Space again pauses.
  window->activateWindow();
  ASSERT_TRUE(eventually([&] { return window->isActiveWindow(); }));
  QTest::keyClick(window.get(), Qt::Key_Space);
  EXPECT_TRUE(model->playing());
  // Copies of one QIcon share a cache key, so this compares icons without comparing pixels.
  EXPECT_EQ(play->icon().cacheKey(), symbolIcon("pause.fill").cacheKey());
  QTest::keyClick(window.get(), Qt::Key_Space);
  EXPECT_FALSE(model->playing());

  // While the next take's media loads, neither button nor key does anything.
  hold("v12.mp4");
  model->activate(11, 0, false, false);
  ASSERT_FALSE(model->mediaReady());
  EXPECT_FALSE(play->isEnabled());
  EXPECT_FALSE(playTake->isEnabled());
  // The player's count of plays is compared as well as the playing state, so a play that was
  // started and stopped at once would be noticed.
  const int plays = fake->plays;
  QTest::keyClick(window.get(), Qt::Key_Space);
  QTest::keyClick(window.get(), Qt::Key_Space, Qt::AltModifier);
  EXPECT_EQ(fake->plays, plays);
  EXPECT_FALSE(model->playing());
  release("v12.mp4");
  ASSERT_TRUE(ready());

  // Alt+Space plays the take alone; Shift+arrows step.
  show(7, "video");
  QTest::keyClick(window.get(), Qt::Key_Space, Qt::AltModifier);
  EXPECT_TRUE(model->stopAtTakeEnd());
  // The stop at the take's end is set at once, but playback may begin a little later, so it is
  // polled.
  ASSERT_TRUE(eventually([&] { return model->playing(); }));
  QTest::keyClick(window.get(), Qt::Key_Right, Qt::ShiftModifier);
  // Position 6 is take 7; Shift with Right moves to position 7 and Shift with Left back to 6.
  EXPECT_EQ(model->selectedIndex(), 7);
  QTest::keyClick(window.get(), Qt::Key_Left, Qt::ShiftModifier);
  EXPECT_EQ(model->selectedIndex(), 6);
}

TEST_F(TimelineMonitorTest, SwitchingThePreviewRestartsTheTakePaused) {
  show(12, "video");
  // Starts one second into the take and playing, so that both the return to 0 and the pause can be
  // seen after the switch.
  model->activate(11, 1.0, true, false);
  ASSERT_TRUE(ready());
  ASSERT_TRUE(model->playing());
  auto* preview = find<QComboBox>("c_a7b5114c3bbf9349");
  EXPECT_EQ(preview->currentText(), "Rendered Video");
  EXPECT_EQ(preview->width(), 170);
  preview->setCurrentIndex(1);
  // QComboBox emits activated only for a user's choice, not for setCurrentIndex, so the test emits
  // it itself.
  emit preview->activated(1);
  EXPECT_FALSE(model->playing());
  EXPECT_EQ(model->previewMode(), "audio");
  ASSERT_TRUE(ready());
  EXPECT_DOUBLE_EQ(model->localTime(), 0.0);
  // Checked a second time because the new media has loaded by now, and loading it must not resume
  // playback.
  EXPECT_FALSE(model->playing());
  EXPECT_EQ(monitor->shownContent(), Content::still);
}

TEST_F(TimelineMonitorTest, SpeedAndVolumeReachThePlayer) {
  auto* speed = find<QComboBox>("c_f77eb747d8d63676");
  std::vector<std::string> labels;
  for (int i = 0; i < speed->count(); ++i) labels.push_back(speed->itemText(i).toStdString());
  EXPECT_EQ(labels, (std::vector<std::string>{"0.5\u00d7", "1\u00d7", "1.5\u00d7", "2\u00d7", "2.5\u00d7", "3\u00d7"}));
  EXPECT_EQ(speed->currentText(), "1\u00d7");
  // One value for each label above, in the same order, so the loop ties item i to its speed.
  const std::vector<float> values{0.5F, 1.0F, 1.5F, 2.0F, 2.5F, 3.0F};
  for (int i = 0; i < speed->count(); ++i) {
    speed->setCurrentIndex(i);
    emit speed->activated(i);
    EXPECT_FLOAT_EQ(model->speed(), values[static_cast<std::size_t>(i)]);
  }
  auto* volume = find<QSlider>("c_cec682533aa2ff7a");
  EXPECT_EQ(volume->accessibleName(), "Playback volume");
  EXPECT_EQ(volume->maximum(), 1000);
  volume->setValue(250);
  // The slider runs from 0 to 1000 for a volume of 0 to 1, so 250 gives 0.25. The model and the
  // player must both receive it.
  EXPECT_FLOAT_EQ(model->volume(), 0.25F);
  EXPECT_FLOAT_EQ(fake->volume, 0.25F);
}

TEST_F(TimelineMonitorTest, EveryControlRecordsItsEvent) {
  struct Event {
    std::string name, view, control, kind;
    bool operator==(const Event&) const = default;
  };
  std::vector<Event> events;
  // Consent and the sink are shared by the whole process. Both are cleared below, and the sink
  // must not outlive this test because it refers to the local events list.
  platform::UserDefaults::standard().set(VellumbrightAnalytics::consentKey, true);
  VellumbrightAnalytics::sink = [&](const std::string& event, const VellumbrightAnalytics::Parameters& p) {
    events.push_back({event, std::get<std::string>(p.at("view_name")), std::get<std::string>(p.at("control_id")),
                      std::get<std::string>(p.at("control_type"))});
  };
  show(7, "video");
  auto* preview = find<QComboBox>("c_a7b5114c3bbf9349");
  preview->setCurrentIndex(1);
  emit preview->activated(1);
  // The play buttons are disabled while media loads, and a click on a disabled button does
  // nothing, so the test waits before clicking on.
  ASSERT_TRUE(ready());
  QTest::mouseClick(button("c_abc9b90163cd7c22"), Qt::LeftButton);
  ASSERT_TRUE(ready());
  QTest::mouseClick(button("c_643b0d5aebecad57"), Qt::LeftButton);
  QTest::mouseClick(button("c_215eda4660aea0db"), Qt::LeftButton);
  QTest::mouseClick(button("c_5ad7fc3733642e9c"), Qt::LeftButton);
  auto* speed = find<QComboBox>("c_f77eb747d8d63676");
  speed->setCurrentIndex(2);
  emit speed->activated(2);
  find<QSlider>("c_cec682533aa2ff7a")->setValue(500);
  QTest::mouseClick(find<QPushButton>("c_6f014560c7fd55dc"), Qt::LeftButton);
  // This control comes last because it closes the model.
  QTest::mouseClick(find<QPushButton>("c_4eeccfbba3b480dd"), Qt::LeftButton);
  VellumbrightAnalytics::sink = nullptr;
  platform::UserDefaults::standard().remove(VellumbrightAnalytics::consentKey);
  const std::string view = "native_timeline_view";
  // The whole list is compared, so order counts, and an extra event from show or from loading
  // media would fail the test. The two play buttons record the same event and differ only in
  // control id.
  EXPECT_EQ(events, (std::vector<Event>{{"change_preview", view, "c_a7b5114c3bbf9349", "picker"},
                                        {"play_previous_take", view, "c_abc9b90163cd7c22", "button"},
                                        {"toggle_timeline_playback", view, "c_643b0d5aebecad57", "button"},
                                        {"toggle_timeline_playback", view, "c_215eda4660aea0db", "button"},
                                        {"play_next_take", view, "c_5ad7fc3733642e9c", "button"},
                                        {"change_speed", view, "c_f77eb747d8d63676", "picker"},
                                        {"change_model_volume", view, "c_cec682533aa2ff7a", "slider"},
                                        {"refresh", view, "c_6f014560c7fd55dc", "button"},
                                        {"done", view, "c_4eeccfbba3b480dd", "button"}}));
  EXPECT_TRUE(model->closed());
}

TEST_F(TimelineMonitorTest, LongMessageScrollsInsideItsStrip) {
  EXPECT_FALSE(find("monitorMessageStrip")->isVisible());
  std::string reason;
  for (int i = 0; i < 12; ++i) reason += "line " + std::to_string(i) + " of the reason\n";
  {
    // The failure is set under the lock that guards these reads, and the block releases it before
    // the take is activated, so the read can take it.
    std::lock_guard lock(reads->mutex);
    reads->failures["a7.wav"] = reason;
  }
  model->activate(6, 0, false, false);
  ASSERT_TRUE(eventually([&] { return model->message().has_value(); }));
  ASSERT_TRUE(settle());
  auto* strip = find("monitorMessageStrip");
  auto* scroll = find<QScrollArea>("monitorMessageScroll");
  auto* message = find<QLabel>("monitorMessage");
  EXPECT_TRUE(strip->isVisible());
  EXPECT_EQ(message->text().toStdString(), *model->message());
  // The prefix is 22 characters long, counting the space at its end; the reason from the failed
  // read follows it.
  EXPECT_EQ(message->text().left(22), "Could not open media: ");
  EXPECT_LE(scroll->height(), 45);
  // Twelve lines do not fit into a strip of at most 45 pixels, so the scroll bar must have a
  // range.
  EXPECT_GT(scroll->verticalScrollBar()->maximum(), 0);
  EXPECT_TRUE(message->textInteractionFlags() & Qt::TextSelectableByMouse);
  // Plain text keeps a reason that contains markup from being shown as formatted text.
  EXPECT_EQ(message->textFormat(), Qt::PlainText);

  // The model clears its message when another take becomes current.
  model->activate(7, 0, false, false);
  ASSERT_TRUE(ready());
  EXPECT_FALSE(strip->isVisible());
}

}  // namespace
}  // namespace vb
