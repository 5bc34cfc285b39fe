// The timeline window's inspector against a real library: what it shows of the current take,
// the version picker and "Use as Primary", the review banner, the keyframes, the lock and the
// rows of actions, driven as a user clicks them.
#include "Vellumbright/NativeTimeline/TimelineInspector.hpp"

#include <future>
#include <stdexcept>

#include <QComboBox>
#include <QToolButton>
#include <QMenu>
#include <QRegularExpression>
#include <QScrollArea>
#include <QToolButton>

#include "../Costs/CostTestSupport.hpp"
#include "../StudioTasks.hpp"
#include "TimelineWindowFixture.hpp"
#include "Platform/UserDefaults.hpp"
#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/NativeTimeline/TimelineTakeOperations.hpp"
#include "Vellumbright/StudioModel/AudioBatches.hpp"
#include "Vellumbright/StudioModel/RevisionController.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"
#include "Vellumbright/StudioView/TakeRenderBadge.hpp"
#include "Vellumbright/TakeEditor/TakeEditor.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/ScriptMode/NativeScriptRevisions.hpp"

namespace vb {
namespace {

using nlohmann::json;
using test::chapterA;
using test::chapterDocument;
using test::eventually;
using I = TimelineInspector;

// A completed render whose file is named after its id, which open() relies on to put the movie in
// place. Leaving out reviewedAt is what makes a render new and brings up the review banner.
json rendition(const std::string& id, const std::string& take, bool reviewed = false) {
  json job = {{"id", id}, {"shotId", take}, {"status", "completed"}, {"file", id + ".mp4"},
              {"createdAt", "2027-01-01T00:00:00Z"}};
  if (reviewed) job["reviewedAt"] = "2027-01-02T00:00:00Z";
  return job;
}

// An absent flag counts as false.
bool flag(const json& take, const char* key) { return take.value(key, false); }

// A bare take for the rule tests, which need no library or window. Versions are given oldest
// first, and without a primary id the take follows its latest version.
NativeTimelineTake entry(std::vector<std::string> versionIDs, std::optional<std::string> primaryID = std::nullopt) {
  NativeTimelineTake item;
  item.take.id = "take-0";
  item.take.number = 1;
  item.take.start = 12.5;
  item.take.end = 18.0;
  // Neither flag is set and the text is empty; the rules tested here go by the ids and their
  // order.
  for (const auto& id : versionIDs) item.versions.push_back(NativeTimelineVersion{id, id + ".mp4", false, "", false});
  item.primaryID = std::move(primaryID);
  return item;
}

std::vector<std::string> labels(const std::vector<I::VersionOption>& options) {
  std::vector<std::string> made;
  for (const auto& option : options) made.push_back(option.label);
  return made;
}

// ---- Rules

TEST(TimelineInspectorRules, SourceLineEndsWithTheStatusOnlyWithoutARenderState) {
  // The second argument says whether a render state is showing. If so, the badge carries the
  // status and the line ends after the times. An empty status still leaves the separator at the
  // end.
  auto item = entry({});
  item.status = "Completed";
  EXPECT_EQ(I::sourceLine(item, false), "Source 00:12.5\u201300:18.0 \u00b7 Completed");
  EXPECT_EQ(I::sourceLine(item, true), "Source 00:12.5\u201300:18.0");
  item.status.clear();
  EXPECT_EQ(I::sourceLine(item, false), "Source 00:12.5\u201300:18.0 \u00b7 ");
}

// The first option is an extra one that follows the newest version, so version n sits at index n
// and three versions make four options. Exactly one label carries the Primary mark.
TEST(TimelineInspectorRules, VersionOptionsNumberFromTheOldestAndMarkOnePrimary) {
  EXPECT_EQ(labels(I::versionOptions(entry({"v1", "v2", "v3"}))),
            (std::vector<std::string>{"Latest \u00b7 Version 3 \u00b7 Primary", "Version 1", "Version 2", "Version 3"}));
  EXPECT_EQ(labels(I::versionOptions(entry({"v1", "v2", "v3"}, "v2"))),
            (std::vector<std::string>{"Latest \u00b7 Version 3", "Version 1", "Version 2 \u00b7 Primary", "Version 3"}));
  // A chosen version that is gone: the take follows the latest again.
  EXPECT_EQ(labels(I::versionOptions(entry({"v1", "v2"}, "gone"))),
            (std::vector<std::string>{"Latest \u00b7 Version 2 \u00b7 Primary", "Version 1", "Version 2"}));
  // The values, unlike the labels, are what the picker stands for: "latest" as a word of its own,
  // then the version ids.
  const auto values = I::versionOptions(entry({"v1", "v2"}));
  EXPECT_EQ(values[0].value, "latest");
  EXPECT_EQ(values[2].value, "v2");
}

// The button compares the choice with what the take is fixed on, not with the file that would
// play. Choosing v3 by name on a take that follows the latest plays the same movie, yet the button
// is on, because it would fix the take there.
TEST(TimelineInspectorRules, UseAsPrimaryOnlyWhenTheChoiceDiffers) {
  const auto version = [](const char* id) {
    return std::optional<NativeTimelineVersion>(NativeTimelineVersion{id, std::string(id) + ".mp4", false, "", false});
  };
  // Only the lock sets this take apart from the one in the next two cases, so the first case tests
  // the lock and nothing else.
  auto locked = entry({"v1", "v2", "v3"});
  locked.take.renderLocked = true;
  struct Case {
    const char* name;
    NativeTimelineTake item;
    std::string rendition;
    std::optional<NativeTimelineVersion> current;
    bool busy;
    bool connected;
    bool enabled;
  };
  // The numbered cases are the reasons for the button to be off. The first three choose v1 on a
  // take that follows the latest, a choice that differs, so the lock, the busy state or the
  // missing connection alone turns it off. The named cases after them differ and meet no such
  // obstacle.
  const std::vector<Case> cases = {
      {"1 locked", locked, "v1", version("v1"), false, true, false},
      {"2 busy", entry({"v1", "v2", "v3"}), "v1", version("v1"), true, true, false},
      {"3 not connected", entry({"v1", "v2", "v3"}), "v1", version("v1"), false, false, false},
      {"4 latest on a take that follows it", entry({"v1", "v2", "v3"}), "latest", version("v3"), false, true, false},
      {"5 the fixed version itself", entry({"v1", "v2", "v3"}, "v2"), "v2", version("v2"), false, true, false},
      {"a version on a take that follows the latest", entry({"v1", "v2", "v3"}), "v2", version("v2"), false, true,
       true},
      {"the newest named on a take that follows the latest", entry({"v1", "v2", "v3"}), "v3", version("v3"), false,
       true, true},
      {"latest on a fixed take", entry({"v1", "v2", "v3"}, "v2"), "latest", version("v3"), false, true, true},
      {"another version on a fixed take", entry({"v1", "v2", "v3"}, "v2"), "v1", version("v1"), false, true, true},
      {"version 3 on a take fixed on 2", entry({"v1", "v2", "v3"}, "v2"), "v3", version("v3"), false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(I::usePrimaryEnabled(c.item, c.rendition, c.current, c.busy, c.connected), c.enabled);
  }
}

// The selection counts only if it holds the current take: "b" brings all three, "d" lies outside
// and stands alone. A single take gets no count in the button's label.
TEST(TimelineInspectorRules, AudioTargetsAndTheirCount) {
  const std::set<std::string> three = {"a", "b", "c"};
  EXPECT_EQ(I::audioTargets("b", three), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(I::audioTargets("d", three), (std::vector<std::string>{"d"}));
  EXPECT_EQ(I::audioTargets("a", {"a"}), (std::vector<std::string>{"a"}));
  EXPECT_EQ(I::countSuffix(1), "");
  EXPECT_EQ(I::countSuffix(2), " (2 takes)");
  EXPECT_EQ(I::countSuffix(3), " (3 takes)");
}

// ---- In the window

class TimelineInspectorTest : public test::TimelineWindowFixture {
 protected:
  void SetUp() override {
    test::TimelineWindowFixture::SetUp();
    // Consent is given before the sink is set, so the controls' events can be recorded from the
    // first click.
    platform::UserDefaults::standard().set(VellumbrightAnalytics::consentKey, true);
    VellumbrightAnalytics::sink = [this](const std::string& event, const VellumbrightAnalytics::Parameters& p) {
      const auto control = p.find("control_id");
      // Event and control are joined as "event@control", the form recorded() looks for. An event
      // without a control keeps the "@" with nothing after it, and a control id that is not a
      // string would throw here.
      events.push_back(event + "@" + (control == p.end() ? std::string() : std::get<std::string>(control->second)));
    };
  }
  void TearDown() override {
    // The sink is static and captures this fixture, so it has to go before the fixture does. The
    // consent key is removed as well, to leave the defaults as other tests expect them.
    VellumbrightAnalytics::sink = nullptr;
    platform::UserDefaults::standard().remove(VellumbrightAnalytics::consentKey);
    test::TimelineWindowFixture::TearDown();
  }

  // Chapter A of `count` takes after `edit`, with every render's file in place, opened on take 1.
  void open(int count, const std::function<void(json&)>& edit = {}) {
    // The edit changes the JSON before the library is opened with it, so its values are stored
    // data like the rest. The media files come after the library and before the window, which then
    // finds them in place on its first look.
    auto project = chapterDocument(chapterA, count);
    if (edit) edit(project);
    openLibrary(project);
    // The key is tested first because indexing a mutable json object with an absent key would add
    // a null entry.
    if (project.contains("renderJobs")) {
      for (const auto& job : project["renderJobs"]) media(job["file"].get<std::string>(), 2.0);
    }
    if (project.contains("keyframes")) {
      for (const auto& frame : project["keyframes"]) media(frame["file"].get<std::string>());
    }
    openWindow(1);
  }

  // Makes take `number` current, paused at its start, as the strip's click does.
  void step(int number) {
    // select() takes the place on the page, counted from zero. That equals number - 1 only while
    // the page starts at take 1, as it does in these short chapters.
    model->select(number - 1, {});
    ASSERT_TRUE(settle());
  }

  TimelineInspector* inspector() const { return window->findChild<TimelineInspector*>(); }
  QPushButton* button(const char* id) const { return find<QPushButton>(id); }
  // Asks whether the widget would show if the pane did, so the answer depends on the hiding done
  // inside the pane and not on the window being on screen.
  bool shown(const char* name) const { return find<QWidget>(name)->isVisibleTo(inspector()); }
  // Qt counts a widget as disabled when a parent is, so this also catches a control turned off
  // together with its row.
  bool enabled(const char* id) const { return find<QWidget>(id)->isEnabled(); }
  QComboBox* picker() const { return find<QComboBox>(I::versionID); }
  std::vector<std::string> options() const {
    std::vector<std::string> made;
    for (int i = 0; i < picker()->count(); ++i) made.push_back(picker()->itemText(i).toStdString());
    return made;
  }
  // Chooses option `index` as a user does: the index moves, then the choice is announced.
  void choose(int index) {
    // Qt emits activated only for a choice the user makes; setCurrentIndex alone does not. Both
    // steps are needed, or the pane would take the change for one made by the model.
    picker()->setCurrentIndex(index);
    emit picker()->activated(index);
  }
  // A stand-in for a sheet this build does not make, so the control that opens it is usable.
  void stub(TimelineSheet sheet) {
    // Binding a maker is what turns the control on. The dialog belongs to the view, so it goes
    // with the window if a test leaves it open.
    window->sheets().bind(sheet, [](NativeTimelineView& view) { return new QDialog(&view); });
  }
  json stored() {
    // Reads the chapter from the engine again on each call, so it shows what was saved and not
    // what the window believes. It needs a studio whose session still has its engine.
    return vb::load(*studio->session().engine(), chapterA).project;
  }
  // The control recorded its event.
  bool recorded(const std::string& event, const char* control) const {
    // Looks through everything since SetUp and ignores order and repeats, so it proves that an
    // event came but not how often.
    return std::find(events.begin(), events.end(), event + "@" + control) != events.end();
  }
  // A change made from the pane may run as a take operation or as a background audio job, so both
  // must be over. Settling afterwards lets the window catch up with the result.
  bool idle() { return eventually([&] { return !model->busy() && !studio->audio().backgroundAudioJob(); }) && settle(); }

  std::vector<std::string> events;
};

// A chapter without takes leaves nothing to be current, so the pane swaps its content for the
// empty state.
TEST_F(TimelineInspectorTest, EmptyPageShowsOnlySelectATake) {
  open(0);
  ASSERT_TRUE(inspector());
  EXPECT_TRUE(shown("timelineInspectorEmpty"));
  EXPECT_FALSE(shown("timelineInspectorContent"));
  EXPECT_EQ(find<QLabel>("timelineInspectorEmptyTitle")->text(), "Select a take");
  EXPECT_EQ(find<QLabel>("timelineInspectorEmptySymbol")->property("symbol").toString(), "film.stack");
  // Held 32 points below the pane's top.
  const QWidget* state = find<QWidget>("timelineInspectorEmptyState");
  // Mapped into the pane's own coordinates, so the figure does not depend on where the pane sits
  // in the window.
  EXPECT_EQ(state->mapTo(inspector(), QPoint(0, 0)).y(), 32);
}

TEST_F(TimelineInspectorTest, ATakeWithoutVersionsHasNoBannerPickerOrPrimary) {
  open(3, [](json& project) {
    // Only the first take gets a visual direction and a video prompt, so that stepping to the
    // second shows how the pane hides a missing text.
    project["shots"][0]["visual"] = "A quiet harbour at dawn.";
    project["shots"][0]["videoPrompt"] = "Slow pan over the harbour.";
  });
  ASSERT_TRUE(settle());
  EXPECT_TRUE(shown("timelineInspectorContent"));
  EXPECT_FALSE(shown("timelineInspectorEmpty"));
  EXPECT_EQ(text("timelineInspectorNumber"), "TAKE 1");
  EXPECT_EQ(text("timelineInspectorTitle"), "Take 1");
  // The fixture's takes last 2.5 seconds each, so the first runs from 0 to 2.5 and the second from
  // 2.5 to 5.
  EXPECT_EQ(text("timelineInspectorSource"), "Source 00:00.0\u201300:02.5 \u00b7 Not rendered");
  EXPECT_FALSE(shown("timelineReviewBanner"));
  EXPECT_FALSE(shown("timelineInspectorVersions"));
  EXPECT_FALSE(shown(I::usePrimaryID));
  // Download needs a rendered file, while retry stays on without one.
  EXPECT_FALSE(enabled(I::downloadID)) << "nothing to download";
  EXPECT_TRUE(enabled(I::retryID));
  // The texts are plain and selectable; the live prompt, once fetched, wins over the video prompt.
  EXPECT_EQ(text("timelineInspectorBookText"), "Line 1 of the chapter.");
  EXPECT_EQ(text("timelineInspectorVisual"), "A quiet harbour at dawn.");
  for (const char* name : {"timelineInspectorTitle", "timelineInspectorBookText", "timelineInspectorVisual",
                           "timelineInspectorPrompt", "timelineInspectorSource"}) {
    EXPECT_EQ(find<QLabel>(name)->textFormat(), Qt::PlainText) << name;
  }
  EXPECT_TRUE(find<QLabel>("timelineInspectorBookText")->textInteractionFlags() & Qt::TextSelectableByMouse);
  // The live prompt has three states: a text is shown, an empty string hides the rows, and no
  // value falls back to the take's video prompt. The steps below go through them in that order.
  ASSERT_TRUE(window->state().livePrompt().has_value());
  EXPECT_TRUE(shown("timelineInspectorPrompt"));
  EXPECT_EQ(text("timelineInspectorPrompt"), *window->state().livePrompt());
  window->state().setLivePrompt(std::string());
  EXPECT_FALSE(shown("timelineInspectorPrompt")) << "an empty live prompt hides the rows";
  EXPECT_FALSE(shown("timelineInspectorPromptHeading"));
  window->state().setLivePrompt(std::nullopt);
  EXPECT_EQ(text("timelineInspectorPrompt"), "Slow pan over the harbour.");
  step(2);
  EXPECT_FALSE(shown("timelineInspectorVisual")) << "no visual direction";
  EXPECT_FALSE(shown("timelineInspectorVisualHeading"));
}

TEST_F(TimelineInspectorTest, VersionsAreChosenAndMadePrimary) {
  open(3, [](json& project) {
    // The renders belong to "take-1", which is take 2, so the test has to step there first. They
    // are marked reviewed to keep the banner out of the way.
    project["renderJobs"] = json::array({rendition("v1", "take-1", true), rendition("v2", "take-1", true),
                                         rendition("v3", "take-1", true)});
  });
  step(2);
  ASSERT_TRUE(shown("timelineInspectorVersions"));
  EXPECT_EQ(options(), (std::vector<std::string>{"Latest \u00b7 Version 3 \u00b7 Primary", "Version 1", "Version 2",
                                                 "Version 3"}));
  EXPECT_EQ(picker()->currentIndex(), 0);
  // Following the latest is what the take does already, so there is nothing to make primary yet.
  EXPECT_FALSE(enabled(I::usePrimaryID));
  EXPECT_EQ(text("timelineInspectorSource"), "Source 00:02.5\u201300:05.0 \u00b7 Completed");

  // A choice made by the model moves the picker and plays nothing new.
  const std::size_t opened = fake->opened.size();
  // Setting the version on the model stands for a change from elsewhere in the window. The picker
  // has to follow without treating it as a user's choice, which would open the movie again.
  model->setRenditionID("v1");
  EXPECT_EQ(picker()->currentIndex(), 1);
  EXPECT_EQ(fake->opened.size(), opened);
  model->setRenditionID("latest");

  // Index 2 is Version 2, since index 0 is the latest. A user's choice does open the movie:
  // v2.mp4, from its start and paused.
  choose(2);
  ASSERT_TRUE(ready());
  EXPECT_EQ(model->renditionID(), "v2");
  ASSERT_TRUE(fake->item);
  EXPECT_EQ(fake->item->filename(), "v2.mp4");
  EXPECT_EQ(fake->time, 0);
  EXPECT_FALSE(fake->isPlaying);
  EXPECT_TRUE(enabled(I::usePrimaryID));
  EXPECT_NE(std::find(events.begin(), events.end(), std::string("change_rendered_version@") + I::versionID),
            events.end());

  button(I::usePrimaryID)->click();
  EXPECT_TRUE(recorded("use_as_primary", I::usePrimaryID));
  // The save is awaited first and the window after it, because the labels change only once the
  // page has come back with the new primary.
  ASSERT_TRUE(eventually([&] { return stored()["shots"][1].value("primaryRenderId", "") == "v2"; }));
  ASSERT_TRUE(idle());
  // The flag is stored beside the id, so the library tells a version someone chose from one that
  // merely happens to be set.
  EXPECT_EQ(stored()["shots"][1]["primaryRenderChosen"], true);
  EXPECT_EQ(options(), (std::vector<std::string>{"Latest \u00b7 Version 3", "Version 1", "Version 2 \u00b7 Primary",
                                                 "Version 3"}));
  EXPECT_EQ(picker()->currentText().toStdString(), "Version 2 \u00b7 Primary");
  EXPECT_FALSE(enabled(I::usePrimaryID)) << "the fixed version is chosen";
  // Index 2 is left out: it is the version the take is fixed on now. Index 0 is on as well, since
  // going back to following the latest is also a change.
  for (int index : {0, 1, 3}) {
    choose(index);
    EXPECT_TRUE(enabled(I::usePrimaryID)) << index;
  }
}

TEST_F(TimelineInspectorTest, RenderStateTakesTheSourceLinesStatus) {
  open(3, [](json& project) {
    // Times of its own, so that the expected text cannot come from the fixture's defaults.
    project["shots"][0]["start"] = 12.5;
    project["shots"][0]["end"] = 18.0;
    project["renderJobs"] = json::array({rendition("v1", "take-0", true)});
  });
  EXPECT_EQ(text("timelineInspectorSource"), "Source 00:12.5\u201300:18.0 \u00b7 Completed");
  EXPECT_FALSE(shown("timelineInspectorRenderBadge"));
  // The job goes straight into the engine's collection, past the studio. The model therefore
  // learns of it only through the refresh that follows.
  studio->session().engine()->command(
      {{"insert", "native_render_jobs"},
       {"documents", json::array({{{"_id", "job-1"}, {"kind", "render"}, {"chapter", chapterA}, {"take", "take-0"},
                                   {"status", "queued"}, {"createdAt", 1'799'999'000.0}}})}});
  ASSERT_TRUE(test::tasks::finish(model->refreshRenderStates()).value);
  ASSERT_EQ(model->renderStates().count("take-0"), 1u);
  // The status leaves the line in the same step as the badge appears, so the pane does not give
  // two answers at once.
  EXPECT_EQ(text("timelineInspectorSource"), "Source 00:12.5\u201300:18.0");
  EXPECT_TRUE(shown("timelineInspectorRenderBadge"));
  TakeRenderBadge* badge = inspector()->renderBadge();
  ASSERT_TRUE(badge);
  EXPECT_EQ(badge->state(), model->renderStates().at("take-0"));
  // The render waits in the queue and the studio is connected, so the badge offers to cancel it.
  ASSERT_TRUE(badge->cancelButton()->isVisibleTo(badge));

  // A queued take leaves the queue at once; the refreshed states take the badge away.
  badge->cancelButton()->click();
  ASSERT_TRUE(eventually([&] { return model->renderStates().empty(); })) << studio->error().value_or("");
  ASSERT_TRUE(idle());
  // The badge itself is gone, not merely hidden, and the line has its status back.
  EXPECT_FALSE(inspector()->renderBadge());
  EXPECT_FALSE(shown("timelineInspectorRenderBadge"));
  EXPECT_EQ(text("timelineInspectorSource"), "Source 00:12.5\u201300:18.0 \u00b7 Completed");
}

// Reading goes on without the studio's connection, so the render state still shows, but whatever
// would write is off: cancelling, marking as reviewed and the audio options.
TEST_F(TimelineInspectorTest, WithoutAConnectionTheBadgeOffersNoCancel) {
  auto project = chapterDocument(chapterA, 2);
  openLibrary(project);
  // Inserted while the session still has its engine; after stop() below there would be none to
  // take the command.
  studio->session().engine()->command(
      {{"insert", "native_render_jobs"},
       {"documents", json::array({{{"_id", "job-1"}, {"kind", "render"}, {"chapter", chapterA}, {"take", "take-0"},
                                   {"status", "queued"}, {"createdAt", 1'799'999'000.0}}})}});
  // The studio lets the library go; the window reads it through an engine of its own.
  studio->session().stop();
  ASSERT_TRUE(eventually([&] { return !studio->isRunning(); }));
  // Opens the same media root, so the window reads the library that the studio has just let go.
  auto engine = std::make_shared<NativeEngine>("vellumbright_desktop", mediaRoot());
  engine->connect();
  // Replaces the fixture's model with one on this engine, and the window is then built on it.
  // open() is not used here, because its window would go through the studio's engine.
  model = makeModel(engine);
  window = std::make_unique<NativeTimelineView>(model, *studio, 1);
  window->resize(1250, 800);
  window->show();
  // Waits for the render states too: they can arrive after the page, and without them there is no
  // badge to look at.
  ASSERT_TRUE(eventually([&] { return pages() >= 1 && !model->loading() && !model->renderStates().empty(); }));
  ASSERT_TRUE(settle());
  ASSERT_FALSE(studio->isConnected());
  TakeRenderBadge* badge = inspector()->renderBadge();
  ASSERT_TRUE(badge);
  EXPECT_FALSE(badge->cancelButton()->isVisibleTo(badge));
  EXPECT_FALSE(enabled(I::markReviewedID));
  EXPECT_FALSE(enabled(I::voiceOverID));
  EXPECT_FALSE(enabled("timelineInspectorActions"));
  // The window goes first because it uses the model. Then pending events and pool tasks run out,
  // and the engine closes last, so that no task is still reading through it.
  window.reset();
  test::processPendingEvents();
  pool.waitForDone();
  model.reset();
  engine->close();
}

// Take 1 has one reviewed and one new render, and a single new one is enough for the banner. The
// third render belongs to take 2 and must stay as it was.
TEST_F(TimelineInspectorTest, MarkReviewedStampsEveryCompletedRender) {
  open(3, [](json& project) {
    project["renderJobs"] = json::array({rendition("v1", "take-0", true), rendition("v2", "take-0"),
                                         rendition("w1", "take-1")});
  });
  ASSERT_TRUE(shown("timelineReviewBanner"));
  EXPECT_EQ(text("timelineReviewBannerText"), "New render to review");
  button(I::markReviewedID)->click();
  EXPECT_TRUE(recorded("mark_reviewed", I::markReviewedID));
  // The banner goes when the pane has the new state; idle() then makes sure that the operation is
  // over before the stored jobs are read.
  ASSERT_TRUE(eventually([&] { return !shown("timelineReviewBanner"); }));
  ASSERT_TRUE(idle());
  // UTC with whole seconds, the same form as the dates in the fixture.
  const QRegularExpression date("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$");
  const json jobs = stored()["renderJobs"];
  for (int i : {0, 1}) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(jobs[i].contains("reviewedAt"));
    EXPECT_TRUE(date.match(QString::fromStdString(jobs[i]["reviewedAt"].get<std::string>())).hasMatch());
  }
  EXPECT_FALSE(jobs[2].contains("reviewedAt")) << "another take's render is left alone";
  // Take 2 still has its unreviewed render, so its banner shows that the click was limited to take
  // 1.
  step(2);
  EXPECT_TRUE(shown("timelineReviewBanner"));
}

TEST_F(TimelineInspectorTest, KeyframesOpenTheViewer) {
  open(4, [](json& project) {
    // The project asks for first and last frames, and the takes cover the variants: take 1 has
    // both images, take 2 no closing one, take 3 overrides the mode, and take 4 has no image at
    // all.
    project["frameMode"] = "firstLast";
    project["keyframes"] = json::array({{{"id", "k1"}, {"shotId", "take-0"}, {"file", "k1.png"}},
                                        {{"id", "e1"}, {"shotId", "take-0"}, {"file", "e1.png"}},
                                        {{"id", "k2"}, {"shotId", "take-1"}, {"file", "k2.png"}},
                                        {{"id", "e3"}, {"shotId", "take-2"}, {"file", "e3.png"}}});
    project["shots"][0]["keyframeId"] = "k1";
    project["shots"][0]["endKeyframeId"] = "e1";
    project["shots"][2]["endKeyframeId"] = "e3";
    // Take 3 has its own single-frame mode: its closing image counts for nothing.
    project["shots"][2]["frameMode"] = "single";
  });
  ASSERT_TRUE(settle());
  // No keyframe viewer in the window yet: nothing to open.
  EXPECT_FALSE(enabled(I::keyframeID));
  stub(TimelineSheet::imagePreview);
  // Binding the sheet turns the button on at once, without a reload or a wait.
  ASSERT_TRUE(enabled(I::keyframeID));
  ASSERT_TRUE(shown(I::closingKeyframeID));
  EXPECT_TRUE(enabled(I::closingKeyframeID));
  EXPECT_EQ(find<QPushButton>(I::closingKeyframeID)->toolTip(), "Enlarge the closing keyframe");
  EXPECT_EQ(text("timelineInspectorClosingTag"), "CLOSING FRAME");

  button(I::keyframeID)->click();
  ASSERT_TRUE(window->state().imagePreview());
  // A copy, because closing the viewer and pressing the second button both change the state it
  // comes from. Its id is compared further down.
  const KeyframePreview opening = *window->state().imagePreview();
  EXPECT_EQ(opening.title, "Take 1");
  EXPECT_EQ(opening.url.filename(), "k1.png");
  EXPECT_EQ(opening.takeID, "take-0");
  // Closed before the second button is pressed, so that the next preview can only come from that
  // press.
  window->sheets().sheet(TimelineSheet::imagePreview)->reject();
  ASSERT_TRUE(idle());

  button(I::closingKeyframeID)->click();
  ASSERT_TRUE(window->state().imagePreview());
  EXPECT_EQ(window->state().imagePreview()->title, "Take 1 \u00b7 closing frame");
  EXPECT_EQ(window->state().imagePreview()->url.filename(), "e1.png");
  // Two previews of one take still have different ids, so one is not taken for the other.
  EXPECT_NE(window->state().imagePreview()->id, opening.id);
  EXPECT_TRUE(recorded("view_take_keyframe", I::keyframeID));
  EXPECT_TRUE(recorded("view_take_keyframe", I::closingKeyframeID));
  window->sheets().sheet(TimelineSheet::imagePreview)->reject();
  ASSERT_TRUE(idle());

  // Hidden and disabled mean different things here. Take 2 keeps its closing frame in view but
  // turned off, as the image is missing, while take 3 has no place for one and hides it.
  step(2);
  EXPECT_TRUE(shown(I::closingKeyframeID)) << "first and last frames";
  EXPECT_FALSE(enabled(I::closingKeyframeID)) << "without a closing image";
  step(3);
  EXPECT_FALSE(shown(I::closingKeyframeID)) << "a single-frame take";
  step(4);
  EXPECT_FALSE(enabled(I::keyframeID)) << "no opening keyframe";
}

TEST_F(TimelineInspectorTest, LockDisablesWhatChangesTheTake) {
  open(3, [](json& project) { project["renderJobs"] = json::array({rendition("v1", "take-0", true),
                                                                    rendition("v2", "take-0", true)}); });
  // These sheets must be bound before the lock is tested: a button that is off for want of its
  // sheet would prove nothing about the lock.
  for (auto sheet : {TimelineSheet::editing, TimelineSheet::revision, TimelineSheet::keyframe}) stub(sheet);
  // Picks Version 1 so that Use as Primary is on to begin with. On "latest" it would be off
  // already, since the take follows the latest.
  choose(1);
  ASSERT_TRUE(ready());
  auto* lock = find<QToolButton>(I::lockID);
  EXPECT_EQ(lock->property("symbol").toString(), "lock.open");
  EXPECT_EQ(lock->toolTip(), "Lock this take");
  // Each of these is on first and off after the lock, so the lock alone makes the difference.
  // Retry and download change nothing in the take and stay on.
  const std::vector<const char*> changing = {I::voiceOverID, I::videoAudioID,  I::musicID,
                                             "timelineInspectorActions", I::replaceID, I::usePrimaryID};
  for (const char* id : changing) EXPECT_TRUE(enabled(id)) << id;

  lock->click();
  ASSERT_TRUE(eventually([&] { return stored()["shots"][0].value("renderLocked", false); }));
  ASSERT_TRUE(idle());
  EXPECT_EQ(lock->property("symbol").toString(), "lock.fill");
  EXPECT_EQ(lock->toolTip(), "Unlock this take");
  // The lock button has to stay usable on a locked take, or there would be no way to unlock it
  // here.
  EXPECT_TRUE(lock->isEnabled());
  for (const char* id : changing) EXPECT_FALSE(enabled(id)) << id;
  EXPECT_TRUE(enabled(I::retryID));
  EXPECT_TRUE(enabled(I::downloadID));
  EXPECT_NE(std::find(events.begin(), events.end(), std::string("toggle_take_lock@") + I::lockID), events.end());

  // While a take operation runs the lock waits too.
  model->setBusy(true);
  EXPECT_FALSE(lock->isEnabled());
  model->setBusy(false);
  lock->click();
  // flag() takes an absent key as false, so unlocking may either store false or remove the key.
  ASSERT_TRUE(eventually([&] { return !flag(stored()["shots"][0], "renderLocked"); }));
  ASSERT_TRUE(idle());
  EXPECT_EQ(lock->property("symbol").toString(), "lock.open");
}

TEST_F(TimelineInspectorTest, AudioOptionsActOnTheSelectionHoldingTheCurrentTake) {
  // Take 5 starts out muted and takes 2 to 4 do not, so the two halves of the test press the same
  // button in opposite directions.
  open(5, [](json& project) { project["shots"][4]["voiceMuted"] = true; });
  // Takes 2 to 4 selected, take 3 current.
  model->select(1, {});
  model->select(3, Qt::ShiftModifier);
  // Makes take 3 current while the selection stays as it is; a plain select() would narrow it. The
  // size check below guards this, as the labels depend on it.
  model->activate(2, 0, false, false);
  ASSERT_TRUE(settle());
  ASSERT_EQ(model->selection().size(), 3u);
  EXPECT_EQ(button(I::voiceOverID)->text(), "Mute Voice-Over (3 takes)");
  EXPECT_EQ(button(I::voiceOverID)->property("symbol").toString(), "speaker.slash");
  EXPECT_EQ(button(I::videoAudioID)->text(), "Mute Video Audio (3 takes)");
  EXPECT_EQ(button(I::musicID)->text(), "Remove Music, Keep Sound Effects (3 takes)");
  // Counted before the click, so the later check sees a load that the batch caused.
  const int before = pages();
  button(I::voiceOverID)->click();
  EXPECT_TRUE(recorded("toggle_voice_option", I::voiceOverID));
  // The takes may be written one after another, so the wait asks for all three at once.
  ASSERT_TRUE(eventually([&] {
    const json shots = stored()["shots"];
    return shots[1].value("voiceMuted", false) && shots[2].value("voiceMuted", false) &&
           shots[3].value("voiceMuted", false);
  }));
  ASSERT_TRUE(idle());
  ASSERT_TRUE(eventually([&] { return pages() > before; })) << "the page reloads after the batch";
  EXPECT_EQ(model->selected()->take.voiceMuted, true);
  EXPECT_EQ(button(I::voiceOverID)->text(), "Unmute Voice-Over (3 takes)");
  EXPECT_EQ(button(I::voiceOverID)->property("symbol").toString(), "speaker.wave.2");
  // Take 1 was not selected and must come through unchanged.
  EXPECT_FALSE(stored()["shots"][0].value("voiceMuted", false));

  // Take 5 is current but not selected: it alone changes, without a count.
  step(5);
  // Both selected takes are muted and so is take 5, so "Unmute" would fit either. It is the
  // missing count that shows the button stands for take 5 alone.
  model->setSelection({"take-1", "take-2"});
  ASSERT_TRUE(settle());
  EXPECT_EQ(button(I::voiceOverID)->text(), "Unmute Voice-Over");
  ASSERT_TRUE(enabled(I::voiceOverID));
  button(I::voiceOverID)->click();
  ASSERT_TRUE(eventually([&] { return !flag(stored()["shots"][4], "voiceMuted"); }))
      << studio->error().value_or("") << " / " << (studio->activity().empty() ? "" : studio->activity().back());
  ASSERT_TRUE(idle());
  // Take 2 was in the selection, yet it is still muted: the click did not reach it.
  EXPECT_EQ(stored()["shots"][1]["voiceMuted"], true);
  EXPECT_EQ(button(I::voiceOverID)->text(), "Mute Voice-Over");
}

TEST_F(TimelineInspectorTest, MutedVideoAudioTurnsTheMusicButtonOff) {
  open(3, [](json& project) {
    // Take 1 has its video audio muted and its music removed. The mute covers both, so the music
    // button is off and reads as if nothing had been removed. Take 2 has only the music removed
    // and shows the button in its usual state.
    project["shots"][0]["videoAudioMuted"] = true;
    project["shots"][0]["videoMusicRemoved"] = true;
    project["shots"][1]["videoMusicRemoved"] = true;
  });
  ASSERT_TRUE(settle());
  EXPECT_EQ(button(I::musicID)->text(), "Remove Music, Keep Sound Effects");
  EXPECT_FALSE(enabled(I::musicID));
  EXPECT_EQ(button(I::videoAudioID)->text(), "Unmute Video Audio");
  EXPECT_EQ(button(I::videoAudioID)->property("symbol").toString(), "film");
  // Unmuting the video audio leaves the voice-over as it was.
  button(I::videoAudioID)->click();
  EXPECT_TRUE(recorded("toggle_voice_option", I::videoAudioID));
  ASSERT_TRUE(eventually([&] { return !flag(stored()["shots"][0], "videoAudioMuted"); }));
  ASSERT_TRUE(idle());
  // The key must be absent, not just false: unmuting one kind of sound writes nothing about the
  // other.
  EXPECT_FALSE(stored()["shots"][0].contains("voiceMuted"));
  // The store changes before the pane does, so the new label gets its own wait before the music
  // button is read.
  ASSERT_TRUE(eventually([&] { return button(I::videoAudioID)->text() == "Mute Video Audio"; }));
  EXPECT_EQ(button(I::musicID)->text(), "Restore Video Audio Music") << "the music counts again";
  EXPECT_TRUE(enabled(I::musicID));
  step(2);
  EXPECT_EQ(button(I::musicID)->text(), "Restore Video Audio Music");
  EXPECT_EQ(button(I::musicID)->property("symbol").toString(), "music.note");
  EXPECT_TRUE(enabled(I::musicID));
}

// The studio has to point at the take before a sheet opens on it. Each of the four ways in is
// checked for the same three steps in the same order.
TEST_F(TimelineInspectorTest, OpeningActionsFocusTheStudioOnTheTakeFirst) {
  open(4);
  for (auto sheet : {TimelineSheet::editing, TimelineSheet::revision, TimelineSheet::keyframe}) stub(sheet);
  step(3);
  // A copy, so that later comparisons do not follow the model.
  const Take take = model->selected()->take;
  std::vector<std::string> order;
  QObject::connect(studio.get(), &StudioModel::selectedTakeSnapshotChanged, window.get(), [&] {
    // Notes whether the model was still playing when the first signal came. The expected plain
    // "snapshot" thus also proves that playback stopped before anything else happened.
    order.push_back(model->playing() ? "snapshot while playing" : "snapshot");
  });
  QObject::connect(studio.get(), &StudioModel::selectedTakeIDChanged, window.get(), [&] { order.push_back("id"); });
  QObject::connect(studio.get(), &StudioModel::detailFocusChanged, window.get(), [&] { order.push_back("focus"); });
  struct Case {
    const char* name;
    std::function<void()> press;
    std::function<bool()> opened;
    TimelineSheet sheet;
    const char* event;
    const char* control;
  };
  // Two of the entries open the same editing sheet but record different events, so the event is
  // checked along with the sheet.
  const std::vector<Case> cases = {
      {"Edit Take", [&] { button(I::editTakeID)->click(); }, [&] { return window->state().editing() == take; },
       TimelineSheet::editing, "open_edit_take_dialog", I::editTakeID},
      {"Edit Script Directly", [&] { find<QAction>(I::editScriptID)->trigger(); },
       [&] { return window->state().editing() == take; }, TimelineSheet::editing, "open_revise_script_dialog",
       I::editScriptID},
      {"Keyframe", [&] { button(I::keyframeEditorID)->click(); }, [&] { return window->state().keyframe() == take; },
       TimelineSheet::keyframe, "open_render_keyframe_dialog", I::keyframeEditorID},
      {"Revise with a Model", [&] { find<QAction>(I::reviseID)->trigger(); },
       [&] {
         const auto& revision = window->state().revision();
         return revision && revision->takeIDs == std::vector<std::string>{take.id};
       },
       TimelineSheet::revision, "open_revise_script_dialog", I::reviseID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set to something other than what the press will set, since a value that does not change may
    // send no signal. The focus starts on a character for the same reason.
    studio->setSelectedTakeSnapshot(std::nullopt);
    studio->setSelectedTakeID(std::nullopt);
    studio->setDetailFocus(StudioModel::DetailFocus{StudioModel::DetailFocus::Kind::character, "Ada"});
    model->togglePlayback();
    ASSERT_TRUE(model->playing());
    // The resets above have sent signals of their own, which must not count.
    order.clear();
    c.press();
    EXPECT_EQ(order, (std::vector<std::string>{"snapshot", "id", "focus"}));
    EXPECT_EQ(studio->selectedTakeSnapshot(), take);
    EXPECT_EQ(studio->selectedTakeID(), take.id);
    // A default focus is what remains, so the character set above has been cleared.
    EXPECT_EQ(studio->detailFocus(), StudioModel::DetailFocus{});
    EXPECT_TRUE(c.opened());
    EXPECT_TRUE(recorded(c.event, c.control));
    ASSERT_TRUE(eventually([&] { return window->sheets().sheet(c.sheet) != nullptr; }));
    // Closed in every round, so the next case finds no sheet left over from this one.
    window->sheets().sheet(c.sheet)->reject();
    ASSERT_TRUE(idle());
  }
}

TEST_F(TimelineInspectorTest, ARunningRevisionTurnsOffOnlyRevisingWithAModel) {
  // The script model answers only once let go, so the revision runs meanwhile.
  auto gate = std::make_shared<std::promise<void>>();
  // A shared future can be copied into the std::function below, and every request may wait on it.
  std::shared_future<void> released = gate->get_future().share();
  // Both hooks are set before open(), so the studio has them from the start and no request leaves
  // the process.
  scriptCredentials = [](const std::string&) -> std::optional<std::string> { return "sk-test"; };
  scriptSend = [released](const platform::HttpRequest&) -> std::string {
    released.wait();
    throw std::runtime_error("The script model is offline.");
  };
  open(3);
  for (auto sheet : {TimelineSheet::editing, TimelineSheet::revision, TimelineSheet::keyframe}) stub(sheet);
  ASSERT_TRUE(find<QAction>(I::reviseID)->isEnabled());
  studio->revisions().reviseTakes(NativeRevisionRequest({"take-0"}, "Sharper.", "gpt-6.1-sol"));
  // The result is kept and the gate opened before it is asserted. An assertion right here would
  // leave the test with the model's thread still waiting.
  const bool running = eventually([&] { return studio->revisions().running(); });
  gate->set_value();
  ASSERT_TRUE(running);
  test::processPendingEvents();
  // Only this entry needs the script model. Editing by hand and the rest of the menu stay on while
  // the revision runs.
  EXPECT_FALSE(find<QAction>(I::reviseID)->isEnabled());
  EXPECT_TRUE(find<QAction>(I::editScriptID)->isEnabled());
  EXPECT_TRUE(enabled(I::editTakeID));
  EXPECT_TRUE(enabled("timelineInspectorActions"));
  // Declining its cost question ends it.
  ASSERT_TRUE(eventually([&] { return studio->costs.promptPanel != nullptr; }));
  // The revision is waiting for this answer, so the click has to come before the wait for its end.
  test::click(studio->costs.promptPanel, "c_18f792bc6d6f0fb6");
  // Given a longer limit than the other waits. The message adds the studio's last words, as a
  // timeout alone would not say where it hung.
  ASSERT_TRUE(eventually([&] { return !studio->revisions().running(); }, 20000))
      << "prompt " << studio->costs.prompt().has_value() << " error " << studio->error().value_or("") << " / "
      << (studio->activity().empty() ? "" : studio->activity().back());
  test::processPendingEvents();
  EXPECT_TRUE(find<QAction>(I::reviseID)->isEnabled());
}

TEST_F(TimelineInspectorTest, DownloadAndReplaceAskForAFile) {
  std::vector<FilePanel> asked;
  // Answers every panel at once with no file, as a user who cancels, and keeps what was asked.
  // Neither action gets past its question, so no movie is written or replaced.
  presentPanel = [&asked](const FilePanel& panel, FilePanels::Answer answer) {
    asked.push_back(panel);
    answer(std::nullopt);
  };
  open(3, [](json& project) { project["renderJobs"] = json::array({rendition("v1", "take-1", true)}); });
  step(2);
  ASSERT_TRUE(enabled(I::downloadID));
  button(I::downloadID)->click();
  ASSERT_TRUE(eventually([&] { return asked.size() == 1; }));
  // The cancelled download must be over before the next button is pressed, or it might still be
  // off.
  ASSERT_TRUE(idle());
  // Replace points the studio at the take before it asks for the movie.
  button(I::replaceID)->click();
  ASSERT_TRUE(eventually([&] { return asked.size() == 2; }));
  // The take is set although the panel was cancelled, which shows that it happens before the
  // answer.
  EXPECT_EQ(studio->selectedTakeID(), "take-1");
  ASSERT_TRUE(idle());
  EXPECT_NE(std::find(events.begin(), events.end(), std::string("open_replace_dialog@") + I::replaceID), events.end());
  EXPECT_NE(std::find(events.begin(), events.end(), std::string("open_download_dialog@") + I::downloadID),
            events.end());

  // Retry plays the take again from its start, paused, on the version chosen.
  const std::size_t opened = fake->opened.size();
  // The picker is still on the latest, and the only version is v1, so that is the file to be
  // opened again. A larger count shows a real reopening and not just a seek to the start.
  button(I::retryID)->click();
  EXPECT_TRUE(recorded("retry_playback", I::retryID));
  ASSERT_TRUE(ready());
  EXPECT_GT(fake->opened.size(), opened);
  EXPECT_EQ(fake->item->filename(), "v1.mp4");
  EXPECT_EQ(fake->time, 0);
  EXPECT_FALSE(fake->isPlaying);
}

// Unlike the audio options, this button ignores the selection: three takes are selected, but the
// request names the current one only.
TEST_F(TimelineInspectorTest, RenderNowPausesAndAsksForThatTakeAlone) {
  open(4);
  step(2);
  model->setSelection({"take-0", "take-1", "take-2"});
  model->togglePlayback();
  ASSERT_TRUE(model->playing());
  button(I::renderNowID)->click();
  // Read straight after the click, so the pause must not wait for the request.
  EXPECT_FALSE(model->playing());
  ASSERT_TRUE(eventually([&] { return window->state().renderRequest().has_value(); }));
  EXPECT_EQ(window->state().renderRequest()->takeIDs, std::vector<std::string>{"take-1"});
  // No stage is set in advance, so the request leaves that open.
  EXPECT_FALSE(window->state().renderRequest()->stage);
  EXPECT_NE(std::find(events.begin(), events.end(), std::string("render_now@") + I::renderNowID), events.end());
}

TEST_F(TimelineInspectorTest, SheetsThatAreNotInTheWindowKeepTheirButtonsOff) {
  // No stub is bound here, so the buttons show what the window itself can open.
  open(2);
  ASSERT_TRUE(settle());
  // The revision sheet and the keyframe editor come with their own builds; the take editor is here.
  EXPECT_TRUE(enabled(I::editTakeID));
  EXPECT_TRUE(find<QAction>(I::editScriptID)->isEnabled());
  EXPECT_FALSE(find<QAction>(I::reviseID)->isEnabled());
  EXPECT_FALSE(enabled(I::keyframeEditorID));
  EXPECT_TRUE(enabled(I::renderNowID));
  // "Edit Take…" opens the take editor on the current take; its Cancel closes it.
  button(I::editTakeID)->click();
  test::processPendingEvents();
  // The cast fails for any other dialog, so this also proves that the real take editor was bound.
  auto* editor = qobject_cast<TakeEditor*>(window->sheets().sheet(TimelineSheet::editing));
  ASSERT_NE(editor, nullptr);
  ASSERT_TRUE(window->state().editing());
  EXPECT_EQ(editor->take().id, window->state().editing()->id);
  // Cancel has to clear the request as well as close the dialog, since the state is what keeps the
  // sheet open.
  editor->findChild<QPushButton*>(TakeEditor::cancelID)->click();
  test::processPendingEvents();
  EXPECT_FALSE(window->state().editing());
}

// The play head moves many times a second, and refreshing the pane each time would be wasted work.
// updates() counts the refreshes and makes this testable.
TEST_F(TimelineInspectorTest, PlaybackTicksChangeNothingInThePane) {
  open(3, [](json& project) { project["renderJobs"] = json::array({rendition("v1", "take-0", true)}); });
  ASSERT_TRUE(ready());
  auto* scroll = window->findChild<QScrollArea*>("timelineInspector");
  ASSERT_TRUE(scroll);
  button(I::retryID)->setFocus();
  // Taken before playback starts, so the one refresh for the change to playing is within the count
  // allowed below.
  const std::uint64_t before = inspector()->updates();
  model->togglePlayback();
  ASSERT_TRUE(model->playing());
  // Twenty ticks of 0.05 seconds take the player to 1.0. The fake timers run each tick by hand, so
  // the number of ticks does not depend on the machine.
  for (int i = 1; i <= 20; ++i) {
    fake->time = i * 0.05;
    timers->advance(NativeTimelineModel::tick);
    test::processPendingEvents();
  }
  // Makes sure that the ticks reached the model; otherwise an unchanged count would prove nothing.
  EXPECT_GT(model->localTime(), 0.5);
  // Playing flips once; the play head's moves after it change nothing shown.
  EXPECT_LE(inspector()->updates(), before + 1);
  model->pause();

  // Hidden, the pane waits; shown again, it shows the take current by then.
  scroll->hide();
  step(3);
  // Counted after the step, so the check covers playing and pausing while hidden and not the step
  // itself.
  const std::uint64_t hidden = inspector()->updates();
  model->togglePlayback();
  model->pause();
  EXPECT_EQ(inspector()->updates(), hidden);
  scroll->show();
  test::processPendingEvents();
  // The step to take 3 came while the pane was hidden, so showing it has to bring it up to date.
  EXPECT_EQ(text("timelineInspectorNumber"), "TAKE 3");
}

// A new user steps to a rendered take, makes an older version primary, marks it reviewed, locks
// it and sees the actions turn off, then unlocks it and mutes its voice-over.
TEST_F(TimelineInspectorTest, NewUserChoosesAVersionReviewsLocksAndMutes) {
  open(4, [](json& project) {
    // Both renders are unreviewed and belong to take 3, so stepping there brings the banner and
    // the picker together.
    project["renderJobs"] = json::array({rendition("r1", "take-2"), rendition("r2", "take-2")});
  });
  // Three steps from take 1 end on take 4, the last one. Each settles first, so that the next
  // starts from the new take.
  for (int n = 1; n <= 3; ++n) {
    model->next(false);
    ASSERT_TRUE(settle());
  }
  ASSERT_EQ(model->selected()->take.number, 4);
  model->next(false);  // the page's end: the current take stays
  step(3);
  EXPECT_EQ(text("timelineInspectorNumber"), "TAKE 3");
  ASSERT_TRUE(shown("timelineReviewBanner"));
  EXPECT_EQ(options(), (std::vector<std::string>{"Latest \u00b7 Version 2 \u00b7 Primary", "Version 1", "Version 2"}));

  // Index 1 is Version 1, the older render r1.
  choose(1);
  ASSERT_TRUE(ready());
  button(I::usePrimaryID)->click();
  ASSERT_TRUE(eventually([&] { return stored()["shots"][2].value("primaryRenderId", "") == "r1"; }));
  ASSERT_TRUE(idle());
  // The choice stays on Version 1 through the reload, and its label now has the Primary mark.
  EXPECT_EQ(picker()->currentText().toStdString(), "Version 1 \u00b7 Primary");

  button(I::markReviewedID)->click();
  ASSERT_TRUE(eventually([&] { return !shown("timelineReviewBanner"); }));
  ASSERT_TRUE(idle());

  find<QToolButton>(I::lockID)->click();
  // Waits for a button that the lock turns off, not for the stored flag, since the user goes by
  // what the pane shows.
  ASSERT_TRUE(eventually([&] { return !enabled(I::voiceOverID); }));
  ASSERT_TRUE(idle());
  EXPECT_FALSE(enabled("timelineInspectorActions"));
  EXPECT_FALSE(enabled(I::replaceID));
  // Downloading changes nothing in the take, so it stays possible under the lock.
  EXPECT_TRUE(enabled(I::downloadID));

  find<QToolButton>(I::lockID)->click();
  ASSERT_TRUE(eventually([&] { return enabled(I::voiceOverID); }));
  ASSERT_TRUE(idle());
  button(I::voiceOverID)->click();
  ASSERT_TRUE(eventually([&] { return stored()["shots"][2].value("voiceMuted", false); }));
  ASSERT_TRUE(idle());
  // Checked in the store first and then on the button, as the label follows only after the page
  // has reloaded.
  ASSERT_TRUE(eventually([&] { return button(I::voiceOverID)->text() == "Unmute Voice-Over"; }));
  // The mute was saved on a take that had been unlocked, and saving it did not bring the lock
  // back.
  EXPECT_FALSE(stored()["shots"][2].value("renderLocked", false));
}

}  // namespace
}  // namespace vb
