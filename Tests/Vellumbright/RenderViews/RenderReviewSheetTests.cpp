/*
 * Drives the render review sheet through its widgets and settings against a running engine and a
 * chapter saved for the test. SetUp puts recording replacements behind the stage reads, the render
 * pump and poll and the file panels. A test then calls library() to save a five-take chapter,
 * open() to show a sheet on it, and reviewed() to move the test clock past the review's pause and
 * wait for the preview pass. Preview calls run off the test's thread, so they share state with it
 * through atomics and a lock. User defaults outlive a single test, which is why TearDown removes
 * the keys used here.
 */
#include "Vellumbright/RenderViews/RenderReviewSheet.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QThreadPool>
#include <nlohmann/json.hpp>

#include "../Costs/CostTestSupport.hpp"
#include "../StudioFixture.hpp"
#include "../StudioTasks.hpp"
#include "Platform/UserDefaults.hpp"
#include "TestSupport/ChapterLibrary.hpp"
#include "Vellumbright/App/WindowRegistry.hpp"
#include "Vellumbright/Costs/CostAnchors.hpp"
#include "Vellumbright/MainWindow/StudioView.hpp"
#include "Vellumbright/Shared/ProminentButtonStyle.hpp"
#include "Vellumbright/StudioModel/RenderController.hpp"
#include "Vellumbright/StudioModel/SignInRequests.hpp"
#include "Vellumbright/StudioModel/TakeActions.hpp"
#include "VellumbrightCore/Bridge/FakeBridge/FakeBridge.hpp"
#include "VellumbrightCore/CloudProviders/NativeDezeZeriv.hpp"
#include "VellumbrightCore/CloudProviders/NativeDezeZerivBrowserSession.hpp"
#include "VellumbrightCore/CloudProviders/NativeFal.hpp"
#include "VellumbrightCore/CloudProviders/NativeHiggsfield.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderHalt.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderJobs.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderTransport.hpp"

namespace vb {
namespace {

using nlohmann::json;
using test::eventually;
using Sheet = RenderReviewSheet;

const char* const chapterID = test::chapterA;
// Control names of the two answers in the cost prompt; the tests pass them to test::click together
// with the open prompt panel.
constexpr const char* approveButton = "c_65daedc7a50c1c1";
constexpr const char* declineButton = "c_18f792bc6d6f0fb6";
// Shown when either condition fails. The tests reach it by clearing the chapter selection while
// the engine keeps running.
const char* const noEngine = "Start the engine and select a chapter first.";

// Fields not set here, such as enabled, keep the defaults of NativeRenderServer.
NativeRenderServer bridgeServer(const std::string& id, const std::string& name, const std::string& address,
                                const std::string& group = "") {
  NativeRenderServer server;
  server.id = id;
  server.name = name;
  server.group = group;
  server.address = address;
  return server;
}

// Holds the first preview call until released, so a later pass can overtake it.
struct Gate {
  // Protects the three flags below. The overtaking test also locks it directly to arm the gate,
  // because a preview call may read the flags on another thread.
  std::mutex mutex;
  std::condition_variable opened;
  // One shot: the first call to wait() after arming clears it and blocks, so the next call passes
  // straight through and can finish first.
  bool armed = false;
  bool open = false;
  bool holding = false;
  void wait() {
    std::unique_lock lock(mutex);
    if (!armed) return;
    armed = false;
    holding = true;
    // The lock is given up while waiting, so isHolding() and release() can take it meanwhile. The
    // predicate covers spurious wakeups and a release that came before the wait.
    opened.wait(lock, [this] { return open; });
    holding = false;
  }
  // Nothing sets open back to false, so after a release even a newly armed gate lets its call
  // through at once. Calling it with no call waiting is harmless, as TearDown does in most tests.
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    opened.notify_all();
  }
  // Polled by the test to know that the older pass is really inside its preview before a newer one
  // is started.
  bool isHolding() {
    std::lock_guard lock(mutex);
    return holding;
  }
};

// Each test gets a new fixture, so the lists and counters at the end of the class start empty.
// Many of the callbacks set up here capture this fixture, so whatever calls them must be finished
// before its members go.
class RenderReviewSheetTest : public test::StudioFixture {
 protected:
  void SetUp() override {
    // Reads stageReferences at call time, so a test can change the list between two sheets without
    // setting up the callback again.
    stageReads.scenes = [this](NativeEngine&, const std::string&) {
      NativeStageScenes scenes;
      for (const auto& id : stageReferences) {
        NativeStageReference reference;
        reference.chapterID = chapterID;
        reference.takeID = id;
        scenes.current[id] = reference;
      }
      return scenes;
    };
    // The takes whose own basis is the stage. With basisFails set it throws instead, which lets a
    // test see how the sheet copes with a failed read.
    stageReads.basis = [this](NativeEngine&, const std::string&) -> std::set<std::string> {
      if (basisFails) throw NativeFailure("The chapter could not be read.");
      return stageBasis;
    };
    // The scheduler's passes do nothing here; Start Rendering's own pump is counted.
    renderCalls.pump = [pumps = pumps](NativeEngine&, const NativeRenderConfiguration&, const NativeRenderTransport&) {
      // The lambda holds its own shared pointer to the counter, so a pump that runs late still has
      // a valid counter to add to.
      ++*pumps;
      return false;
    };
    renderCalls.poll = [](NativeEngine&, const NativeRenderConfiguration&) { return false; };
    // The answer is kept rather than called, so the panel stays open until the test calls
    // answers[n], with a path for a chosen folder or nullopt for a cancelled panel.
    presentPanel = [this](const FilePanel& panel, FilePanels::Answer answer) {
      panels.push_back(panel);
      answers.push_back(std::move(answer));
    };
    makeStudio();
    // The servers go in after makeStudio(), because the configuration is saved through the
    // studio's own model. Box A points at the fake bridge and is the active target that an empty
    // stored target resolves to; Box B gives the tests a second server to pick.
    NativeRenderConfiguration configuration = NativeRenderConfiguration().withDefaultGroup();
    configuration.servers = {bridgeServer("a", "Box A", bridge.address()), bridgeServer("b", "Box B", "127.0.0.1:9")};
    configuration.active = "server:a";
    studio->renderServers.persist(configuration);
    CostAnchors::clear();
  }

  void TearDown() override {
    // Comes first: a preview call still blocked in the gate could not return otherwise, and the
    // steps below could wait for it.
    gate.release();
    // The sheet was built on a reference to the studio, so it goes before the base class tears
    // down.
    sheet.reset();
    // Cost windows are top-level widgets that the sheet's destruction need not remove; one left
    // open could be taken for the next test's prompt. The list is a copy, so deleting while
    // looping does not disturb it.
    for (auto* widget : QApplication::topLevelWidgets()) {
      if (widget->objectName().startsWith("cost")) delete widget;
    }
    registry.reset();
    // Choices that the sheet or a test writes. Left in place, they would become the starting
    // settings of the next test's sheet.
    for (const char* key : {"native.render.target", "native.render.seed", "native.render.soundEffectsMode",
                            "native.render.megapixels", "native.render.dezeZerivModel", "costs.confirmAbove"}) {
      platform::UserDefaults::standard().remove(key);
    }
    test::StudioFixture::TearDown();
  }

  // The book "Moby", chapter "Chapter 1", with five takes that can be planned: each has its audio.
  void library(const std::function<void(json&)>& change = {}) {
    // A failed assertion in this helper ends only the helper; the calling test carries on, so look
    // at the first failure reported.
    ASSERT_TRUE(startEngine());
    ASSERT_TRUE(settleShortCalls());
    json chapter = test::chapterDocument(chapterID, 5);
    chapter["title"] = "Moby";
    // The shots have the IDs take-0 to take-4, and each gets a clip name and a matching file in
    // the chapter's media folder.
    for (auto& shot : chapter["shots"]) {
      const std::string clip = "clip-" + shot["id"].get<std::string>() + ".wav";
      shot["clip"] = clip;
      shot["mode"] = "VOICE_OVER";
      test::writeFile(mediaRoot() / chapterID / "media" / clip, "RIFF clip");
    }
    // Runs after the defaults are filled in and before the save, so a test can override them, for
    // example turning a voice-over shot into dialogue.
    if (change) change(chapter);
    save(*engine(), chapter, 0);
    // The chapter was written straight to the engine, so the session is refreshed before the
    // chapter is selected.
    auto refreshing = studio->session().refresh();
    test::tasks::finish(std::move(refreshing));
    studio->setSelectedChapterID(std::string(chapterID));
    ASSERT_TRUE(settleShortCalls());
  }

  // Returns once the stage pass has ended but before the review's pause has run out, so the sheet
  // is still loading and has no previews; call reviewed() for those. The new sheet is built before
  // the old one is destroyed, so tests that open several reset the sheet first.
  Sheet& open(std::vector<std::string> ids, bool preferStage = false) {
    Sheet::Calls calls;
    // Wraps the real preview so that plans and errors are genuine. Only the title is replaced,
    // with the number of the call, which tells a test which pass wrote the cards.
    calls.preview = [this](NativeEngine& engine, const std::string& chapter, const std::vector<NativeRenderItem>& items,
                           const NativeRenderOptions& options) {
      // Numbered before the gate, so a held call keeps its lower number even when it returns after
      // a later one.
      const int call = ++previewCalls;
      gate.wait();
      auto previews = renderPreview(engine, chapter, items, options);
      for (auto& preview : previews) preview.title = "call " + std::to_string(call);
      return previews;
    };
    calls.reveal = [this](const std::vector<std::filesystem::path>& items) { revealed.push_back(items); };
    // Each request is recorded, and a window opens only when the test has made a registry.
    calls.openWindow = [this](const std::string& id) {
      opened.push_back(id);
      if (registry) registry->open(id);
    };
    sheet = std::make_unique<Sheet>(*studio, std::move(ids), preferStage, std::move(calls));
    sheet->show();
    EXPECT_TRUE(settleShortCalls());
    return *sheet;
  }

  // Lets the review's pause pass and waits for the pass to end.
  bool reviewed() {
    // 0.3 seconds is longer than the pause and 0.2 is not, which the test on changes within the
    // pause depends on. Events are processed inside the wait so that finished work can reach the
    // sheet.
    timers->advance(0.3);
    return eventually([&] {
      test::processPendingEvents();
      return !sheet->loading();
    });
  }

  // A control that is not found is reported as a failure but still returned as null, so a caller
  // that uses the result directly will crash after the message.
  template <class T = QWidget>
  T* control(const char* name) const {
    auto* found = sheet->findChild<T*>(name);
    EXPECT_TRUE(found) << name;
    return found;
  }
  // Checks that the button is enabled because Qt silently ignores a click on a disabled one, and
  // the failure would then show up far from its cause.
  void click(const char* name) {
    auto* button = control<QPushButton>(name);
    ASSERT_TRUE(button);
    ASSERT_TRUE(button->isEnabled()) << name;
    QTest::mouseClick(button, Qt::LeftButton);
  }
  std::string statusLine() const { return sheet->findChild<QLabel*>("footerStatus")->text().toStdString(); }
  // A separator row carries no item data, which is how it is told from a real entry; it is listed
  // as three dashes so that its position is checked too.
  std::vector<std::string> pickerTexts() const {
    std::vector<std::string> texts;
    auto* picker = sheet->findChild<QComboBox*>(Sheet::targetPickerID);
    for (int row = 0; row < picker->count(); ++row) {
      texts.push_back(picker->itemData(row).isValid() ? picker->itemText(row).toStdString() : "---");
    }
    return texts;
  }
  // Setting the index from code does not emit activated, which Qt keeps for choices made by the
  // user, so the signal is emitted by hand. An empty value finds the default entry, whose data is
  // the empty string.
  void pick(const std::string& value) {
    auto* picker = control<QComboBox>(Sheet::targetPickerID);
    const int row = picker->findData(QString::fromStdString(value));
    ASSERT_GE(row, 0) << value;
    picker->setCurrentIndex(row);
    emit picker->activated(row);
  }
  // Asks the engine itself, with an empty filter, so the count does not depend on what the sheet
  // believes it queued.
  std::size_t jobs() { return queueJobs(*engine(), json::object()).size(); }
  // Matches whole activity lines exactly, so a test can demand that a line was added once and not
  // repeated.
  int count(const std::string& line) const {
    const auto& activity = studio->activity();
    return static_cast<int>(std::count(activity.begin(), activity.end(), line));
  }
  std::shared_ptr<NativeEngine> engine() { return studio->session().engine(); }

  test::FakeBridge bridge;
  std::vector<std::string> stageReferences;
  std::set<std::string> stageBasis;
  bool basisFails = false;
  std::shared_ptr<std::atomic<int>> pumps = std::make_shared<std::atomic<int>>(0);
  // Atomic because the preview callback raises it on another thread while the test polls it.
  std::atomic<int> previewCalls{0};
  Gate gate;
  std::vector<FilePanel> panels;
  std::vector<FilePanels::Answer> answers;
  std::vector<std::vector<std::filesystem::path>> revealed;
  std::vector<std::string> opened;
  // Null except in the test that opens the queue window; the other tests only record the request.
  std::unique_ptr<WindowRegistry> registry;
  std::unique_ptr<Sheet> sheet;
};

// ---- State and options

TEST_F(RenderReviewSheetTest, AFreshSheetUsesTheDefaultsAndStoresNothing) {
  library();
  // Compared after the sheet is shown: opening it must not add a key, even one holding a default
  // value.
  const auto keysBefore = platform::UserDefaults::standard().keys();
  auto& s = open({"take-0", "take-1"});
  EXPECT_EQ(s.settings(), RenderReviewSettings());
  EXPECT_EQ(s.basis(), "take");
  EXPECT_TRUE(s.loading()) << "until the first pass ends";
  EXPECT_EQ(statusLine(), "Reviewing\u2026");
  const auto options = s.options();
  EXPECT_DOUBLE_EQ(options.megapixels, 0.98);
  EXPECT_EQ(options.refImageSize, "max");
  EXPECT_FALSE(options.seed);
  EXPECT_TRUE(options.lightning);
  EXPECT_FALSE(options.freeVram);
  EXPECT_TRUE(options.includeObjects);
  EXPECT_EQ(options.includeStyleReferences, false);
  EXPECT_EQ(options.removeRenderedMusic, true);
  // This option has three states: with no take on the stage it is an explicit false, not unset.
  // The stage test below covers the other two.
  EXPECT_EQ(options.useStageVideo, false);
  EXPECT_TRUE(s.stageTakes().empty());
  ASSERT_EQ(s.items().size(), 2u);
  EXPECT_EQ(s.items()[1], NativeRenderItem("take-1"));
  EXPECT_EQ(platform::UserDefaults::standard().keys(), keysBefore) << "showing writes no choice";

  // The text is stored exactly as typed, spaces included, while options() reads the number 42 from
  // it.
  s.changeSettings([](RenderReviewSettings& saved) { saved.seed = " 42 "; });
  EXPECT_EQ(platform::UserDefaults::standard().string("native.render.seed"), " 42 ") << "written at once";
  EXPECT_EQ(s.options().seed, 42u);
}

TEST_F(RenderReviewSheetTest, TheStagePassFindsTheTakesThatRenderFromTheirStage) {
  // References are the takes that have a stage; basis lists the takes whose own setting is to
  // render from it. Without an override, a take counts as 3D only when it is in both.
  struct Case {
    const char* name;
    std::vector<std::string> references;
    std::set<std::string> basis;
    bool preferStage;
    bool fails;
    std::string expectedBasis;
    std::vector<std::string> threeD;
    std::optional<bool> useStageVideo;
  };
  // In the first row both takes have a stage but only take-1 is set to it, so only take-1 is 3D
  // and no override is sent. Preferring the stage turns the sheet's basis to "stage" in the second
  // row, because take-0 has a stage and is not set to it: both become 3D and the override is true.
  // In the third row the one take with a stage already uses it, so nothing needs overriding.
  const std::vector<Case> cases = {
      {"own basis, B on the stage", {"take-0", "take-1"}, {"take-1"}, false, false, "take", {"take-1"}, std::nullopt},
      {"prefer stage, a take lacks it", {"take-0", "take-1"}, {"take-1"}, true, false, "stage", {"take-0", "take-1"}, true},
      {"prefer stage, all on it", {"take-0"}, {"take-0", "take-1"}, true, false, "take", {"take-0"}, std::nullopt},
      {"prefer stage, no references", {}, {}, true, false, "take", {}, false},
      {"the basis read fails", {"take-0"}, {"take-0"}, false, true, "take", {}, std::nullopt},
  };
  library();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before open(), because the stage pass reads these values while the sheet opens.
    stageReferences = c.references;
    stageBasis = c.basis;
    basisFails = c.fails;
    auto& s = open({"take-0", "take-1"}, c.preferStage);
    EXPECT_EQ(s.basis(), c.expectedBasis);
    EXPECT_EQ(s.threeDTakes(), c.threeD);
    EXPECT_EQ(s.options().useStageVideo, c.useStageVideo);
    // A failed basis read counts as an empty basis, so the sheet falls back to the takes' own
    // basis and stays quiet about it.
    if (c.fails) {
      EXPECT_TRUE(s.stageBasis().empty());
    }
    EXPECT_FALSE(s.error()) << "no message";
    // Closes this row's sheet before the next one is built, so two are never open on the studio
    // together.
    sheet.reset();
  }
}

// ---- The stored target

TEST_F(RenderReviewSheetTest, AStoredTargetThatNoLongerResolvesGivesWay) {
  library();
  auto& defaults = platform::UserDefaults::standard();
  // Names a server that is not configured. As the active target still resolves, the sheet goes
  // back to the empty target, which means "use the default".
  defaults.set("native.render.target", "server:deleted");
  open({"take-0"});
  EXPECT_EQ(sheet->settings().target, "");
  EXPECT_EQ(defaults.string("native.render.target"), "") << "the active target Box A still resolves";
  sheet.reset();

  // Now the default fails as well: there are no servers, and the active one is not among them.
  // With nothing to fall back on, the sheet picks the group Group1 and stores it.
  NativeRenderConfiguration bare;
  // Set but empty, which is a different state from leaving the optional unset.
  bare.declaredGroups = std::vector<std::string>{};
  bare.active = "server:gone";
  studio->renderServers.persist(bare);
  defaults.set("native.render.target", "server:deleted");
  open({"take-0"});
  EXPECT_EQ(sheet->settings().target, "group:Group1");
  EXPECT_EQ(defaults.string("native.render.target"), "group:Group1");
}

TEST_F(RenderReviewSheetTest, AStoredCloudTargetSwitchesItsServiceOnOnce) {
  library();
  platform::UserDefaults::standard().set("native.render.target", NativeDezeZeriv::target);
  ASSERT_FALSE(studio->renderServers.configuration().dezeZerivEnabled.value_or(false));
  // Made after library() and before open(), so it counts only the saves caused by opening the
  // sheet.
  QSignalSpy saves(&studio->renderServers, &RenderServerModel::configurationChanged);
  open({"take-0"});
  EXPECT_EQ(saves.count(), 1);
  EXPECT_TRUE(studio->renderServers.configuration().dezeZerivEnabled.value_or(false));
  // Looks at the saved JSON too, since a switch changed only in memory would pass the check above.
  const auto stored = platform::UserDefaults::standard().value(NativeRenderConfiguration::settingKey);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->value("dezeZerivEnabled", false), true) << stored->dump();
  EXPECT_EQ(sheet->settings().target, NativeDezeZeriv::target);
  EXPECT_EQ(control<QLabel>("renderReviewCaption")->text(), "SUBMIT TO DEZEZERIV");
}

// ---- The target row

TEST_F(RenderReviewSheetTest, TheTargetPickerListsDefaultServersGroupsAndClouds) {
  NativeRenderConfiguration configuration = studio->renderServers.configuration();
  // Box B is the default but disabled, so it shows in the default entry and has no server row.
  // Attic has no other server, so it gets no group row either.
  configuration.servers[1].enabled = false;
  configuration.servers[1].group = "Attic";
  configuration.servers.push_back(bridgeServer("c", "Box C", "127.0.0.1:10", "Farm"));
  configuration.active = "server:b";
  studio->renderServers.persist(configuration);
  library();
  open({"take-0"});
  EXPECT_EQ(pickerTexts(), (std::vector<std::string>{"Use default \u00b7 Box B", "Server \u00b7 Box A",
                                                     "Server \u00b7 Box C", "Group \u00b7 Farm", "Group \u00b7 Group1",
                                                     "---", "fal \u00b7 cloud API", "Higgsfield \u00b7 cloud API",
                                                     "HeyGen \u00b7 cloud API", "DezeZeriv \u00b7 cloud API"}));
  // The disabled default cannot render: the sheet stores the fallback target and selects it.
  auto* picker = control<QComboBox>(Sheet::targetPickerID);
  // The rows are the default at 0, two servers at 1 and 2, Farm at 3 and Group1 at 4, hence index
  // 4.
  EXPECT_EQ(sheet->settings().target, "group:Group1");
  EXPECT_EQ(picker->currentIndex(), 4);
  EXPECT_TRUE(control<QPushButton>(Sheet::setDefaultID)->isEnabled());
  pick("");
  EXPECT_EQ(picker->currentIndex(), 0) << "the default entry stands for the empty target";
  EXPECT_FALSE(control<QPushButton>(Sheet::setDefaultID)->isEnabled());

  // Two defaults that cannot render, worded differently: Waiting is declared but has no servers at
  // all, while Attic has one that is disabled. The open sheet picks up each saved configuration
  // without being reopened.
  configuration.active = "group:Waiting";
  configuration.declaredGroups = std::vector<std::string>{"Group1", "Waiting"};
  studio->renderServers.persist(configuration);
  EXPECT_EQ(pickerTexts().front(), "Use default \u00b7 Group Waiting (waiting for servers)");
  configuration.active = "group:Attic";
  studio->renderServers.persist(configuration);
  EXPECT_EQ(pickerTexts().front(), "Use default \u00b7 Group Attic (no enabled server)");

  // A stored target that names no entry selects none and stays stored.
  sheet->changeSettings([](RenderReviewSettings& s) { s.target = "group:Attic"; });
  EXPECT_EQ(picker->currentIndex(), -1);
  EXPECT_EQ(platform::UserDefaults::standard().string("native.render.target"), "group:Attic");
}

TEST_F(RenderReviewSheetTest, SetAsDefaultSavesTheChosenTarget) {
  library();
  open({"take-0"});
  auto* setDefault = control<QPushButton>(Sheet::setDefaultID);
  QSignalSpy saves(&studio->renderServers, &RenderServerModel::configurationChanged);
  // Choosing the server that is already the default leaves the button nothing to do, although the
  // stored target is now server:a and no longer empty.
  pick("server:a");
  EXPECT_FALSE(setDefault->isEnabled()) << "Box A is the default already";
  pick("server:b");
  EXPECT_EQ(saves.count(), 0) << "picking a server changes no setting";
  EXPECT_EQ(platform::UserDefaults::standard().string("native.render.target"), "server:b");
  ASSERT_TRUE(setDefault->isEnabled());
  QTest::mouseClick(setDefault, Qt::LeftButton);
  EXPECT_EQ(studio->renderServers.configuration().active, "server:b");
  EXPECT_FALSE(setDefault->isEnabled());
  EXPECT_EQ(pickerTexts().front(), "Use default \u00b7 Box B");
  EXPECT_EQ(sheet->settings().target, "server:b") << "the target stays as picked";

  // A configuration that does not validate stays in force, and its sentence shows.
  NativeRenderConfiguration broken = studio->renderServers.configuration();
  // Zero lies outside the permitted 1 to 200. It is put in through setConfiguration so that the
  // next save, made by the button, is the one that fails validation.
  broken.falMaxJobs = 0;
  studio->renderServers.setConfiguration(broken);
  pick("server:a");
  QTest::mouseClick(setDefault, Qt::LeftButton);
  EXPECT_EQ(sheet->error(), "Job limits must be 1\u2013200 and server IDs must be unique.");
  // Comparing the whole configuration shows that the failed save left no trace: the active target
  // is still server:b.
  EXPECT_EQ(studio->renderServers.configuration(), broken);
  EXPECT_EQ(statusLine(), "Job limits must be 1\u2013200 and server IDs must be unique.");
}

TEST_F(RenderReviewSheetTest, PickingACloudSwitchesItOnAndSavesOnce) {
  library();
  open({"take-0"});
  QSignalSpy saves(&studio->renderServers, &RenderServerModel::configurationChanged);
  pick(NativeDezeZeriv::target);
  EXPECT_EQ(saves.count(), 1);
  EXPECT_TRUE(studio->renderServers.configuration().dezeZerivEnabled.value_or(false));
  // Leaving the cloud target does not switch its service off, so picking it again finds it enabled
  // and saves nothing.
  pick("server:a");
  pick(NativeDezeZeriv::target);
  EXPECT_EQ(saves.count(), 1) << "switched on already: nothing saved";
  pick("server:fal");
  EXPECT_EQ(control<QLabel>("renderReviewCaption")->text(), "SUBMIT TO FAL");
  EXPECT_EQ(sheet->options().cloudModel, "fal/seedance-2.0");
}

// ---- Header and review

TEST_F(RenderReviewSheetTest, HeaderTitleAndCaption) {
  library();
  open({"take-0"});
  EXPECT_EQ(control<QLabel>("renderReviewTitle")->text(), "Render 1 Take");
  EXPECT_EQ(control<QLabel>("renderReviewCaption")->text(), "SUBMIT TO COMFY-BRIDGE");
  sheet.reset();
  open({"take-0", "take-1", "take-2"});
  EXPECT_EQ(control<QLabel>("renderReviewTitle")->text(), "Render 3 Takes");
  pick("group:Group1");
  EXPECT_EQ(control<QLabel>("renderReviewCaption")->text(), "SUBMIT TO COMFY-BRIDGE");
  // With the stored target cleared, a HeyGen default becomes the effective target.
  NativeRenderConfiguration configuration = studio->renderServers.configuration();
  configuration.heygenEnabled = true;
  configuration.active = "server:heygen";
  studio->renderServers.persist(configuration);
  // The empty target follows the default, so the caption, the cloud model and the resolution all
  // change to HeyGen's without a cloud being picked in the sheet.
  pick("");
  EXPECT_EQ(control<QLabel>("renderReviewCaption")->text(), "SUBMIT TO HEYGEN");
  EXPECT_EQ(sheet->options().cloudModel, "heygen-video-1");
  EXPECT_EQ(sheet->options().cloudResolution, "768p");
}

TEST_F(RenderReviewSheetTest, ChangesWithinThePauseMakeOnePreviewAndSoundDirectionsOneMore) {
  library([](json& chapter) {
    // Only take-1 has a stored sound cue, so turning sound effects on changes one item and leaves
    // take-0 as it was.
    chapter["shots"][1]["mode"] = "DIALOGUE";
    chapter["shots"][1]["soundEffects"] = {{"prompt", "0.0s rain on the roof"}};
  });
  auto& s = open({"take-0", "take-1"});
  ASSERT_TRUE(reviewed());
  EXPECT_EQ(previewCalls, 1);
  EXPECT_EQ(s.previews().size(), 2u);
  EXPECT_FALSE(s.error()) << *s.error();

  s.changeSettings([](RenderReviewSettings& saved) { saved.megapixels = 1.2; });
  // Each 0.2 second step is shorter than the pause, but together they come to 0.4. Call 2
  // therefore comes late only if the second change starts the pause again; a timer left running
  // from the first change would have fired by now.
  timers->advance(0.2);
  test::processPendingEvents();
  s.changeSettings([](RenderReviewSettings& saved) { saved.megapixels = 1.4; });
  timers->advance(0.2);
  test::processPendingEvents();
  EXPECT_EQ(previewCalls, 1) << "still within the pause";
  ASSERT_TRUE(reviewed());
  EXPECT_EQ(previewCalls, 2) << "two changes, one preview";

  // The take's stored cue is written into its item: the changed items are reviewed once more.
  s.changeSettings([](RenderReviewSettings& saved) { saved.soundEffectsMode = "on"; });
  // Advances the clock without reviewed(), which would wait for loading to end; the test needs to
  // look at the sheet between the pass that finds the cue and the pass that follows it.
  timers->advance(0.3);
  ASSERT_TRUE(eventually([&] { return previewCalls == 3; }));
  ASSERT_TRUE(eventually([&] { return s.items()[1].soundEffectsPrompt.has_value(); }));
  EXPECT_TRUE(s.loading()) << "the follow-up pass owns the line";
  ASSERT_TRUE(reviewed());
  EXPECT_EQ(previewCalls, 4);
  // A further second on the clock would expose a loop in which each pass changes the items and so
  // asks for another.
  timers->advance(1.0);
  ASSERT_TRUE(settleShortCalls());
  EXPECT_EQ(previewCalls, 4) << "the sequence settled";
  EXPECT_EQ(s.items()[1].soundEffectsPrompt, "0.0s rain on the roof");
  EXPECT_FALSE(s.items()[0].soundEffectsPrompt);
  EXPECT_EQ(s.previews().at("take-1").title, "call 4");
}

TEST_F(RenderReviewSheetTest, AFailedReviewKeepsTheEarlierCards) {
  library();
  std::vector<std::string> cards;
  // The card factory is static and captures a local list by reference, so it must be in place
  // before the sheet opens and gone before this test returns.
  Sheet::extensions().card = [&cards](Sheet&, std::size_t, const NativeRenderPreview& preview) -> QWidget* {
    cards.push_back(preview.takeID);
    auto* card = new QLabel(QString::fromStdString(preview.takeID));
    card->setObjectName("testCard");
    return card;
  };
  auto& s = open({"take-0", "take-gone", "take-2"});
  const bool done = reviewed();
  // Cleared before the assertion on the next line, which can leave the test early and would
  // otherwise leave a factory pointing at a dead list.
  Sheet::extensions().card = nullptr;
  ASSERT_TRUE(done);
  EXPECT_EQ(cards, (std::vector<std::string>{"take-0", "take-2"})) << "a take without a preview has no card";
  EXPECT_EQ(sheet->findChildren<QLabel*>("testCard").size(), 2);
  EXPECT_TRUE(s.failing().empty());
  EXPECT_EQ(statusLine(), "3 take(s) ready. Server charges apply.");

  // Makes the next review fail before it produces any previews, while the sheet still holds two
  // good ones.
  studio->setSelectedChapterID(std::nullopt);
  click(Sheet::reviewID);
  ASSERT_TRUE(eventually([&] { return !s.loading(); }));
  EXPECT_EQ(s.error(), noEngine);
  EXPECT_EQ(s.previews().size(), 2u) << "earlier previews stay";
  EXPECT_EQ(sheet->findChildren<QLabel*>("testCard").size(), 2);
  EXPECT_EQ(statusLine(), noEngine);
  EXPECT_TRUE(control<QLabel>("footerStatus")->textInteractionFlags() & Qt::TextSelectableByMouse);
  EXPECT_FALSE(control<QPushButton>(Sheet::startID)->isEnabled());
  EXPECT_FALSE(control<QPushButton>(Sheet::exportID)->isEnabled());
}

TEST_F(RenderReviewSheetTest, AnOvertakenPassWritesNothing) {
  library();
  auto& s = open({"take-0"});
  ASSERT_TRUE(reviewed());
  ASSERT_EQ(previewCalls, 1);
  {
    // Armed only now, after call 1 has finished, so that call 2 is the one held.
    std::lock_guard lock(gate.mutex);
    gate.armed = true;
  }
  click(Sheet::reviewID);  // held in its preview
  ASSERT_TRUE(eventually([&] { return gate.isHolding(); }));
  // Starts a newer pass while call 2 is blocked. The gate disarmed itself when it caught call 2,
  // so call 3 runs through and writes its title first.
  s.changeSettings([](RenderReviewSettings& saved) { saved.megapixels = 2.0; });
  ASSERT_TRUE(reviewed());
  EXPECT_EQ(s.previews().at("take-0").title, "call 3");
  gate.release();
  // Lets the late result of call 2 come all the way back; checking sooner would pass simply
  // because it had not arrived.
  ASSERT_TRUE(settleShortCalls());
  test::processPendingEvents();
  EXPECT_EQ(previewCalls, 3);
  EXPECT_EQ(s.previews().at("take-0").title, "call 3") << "the older pass came back last and wrote nothing";
  EXPECT_FALSE(s.loading());
}

// ---- Footer

TEST_F(RenderReviewSheetTest, SeedsThatHoldStartRenderingBack) {
  // A keyframe, so the take can also be planned for a cloud model.
  library([this](json& chapter) {
    chapter["keyframes"] = json::array({{{"id", "k0"}, {"shotId", "take-0"}, {"file", "k0.png"}}});
    test::writeFile(mediaRoot() / chapterID / "media" / "k0.png", "PNG");
  });
  auto& s = open({"take-0"});
  ASSERT_TRUE(reviewed());
  auto* start = control<QPushButton>(Sheet::startID);
  EXPECT_TRUE(ProminentButtonStyle::prominent(start));
  // 4294967296 is one more than the largest unsigned 32-bit number. A leading space is refused
  // here although options() can read such text, a plus sign is accepted, and an empty field means
  // that no seed is set.
  const std::vector<std::pair<std::string, bool>> cases = {{"4294967296", false}, {"abc", false}, {" 42", false},
                                                           {"-1", false},         {"42", true},   {"+42", true},
                                                           {"", true}};
  for (const auto& [seed, allowed] : cases) {
    SCOPED_TRACE("seed \"" + seed + "\"");
    s.changeSettings([&](RenderReviewSettings& saved) { saved.seed = seed; });
    ASSERT_TRUE(reviewed());
    EXPECT_EQ(start->isEnabled(), allowed);
  }
  EXPECT_EQ(statusLine(), "1 take(s) ready. Server charges apply.");

  // Higgsfield takes no seed, so no seed holds it back.
  pick(NativeHiggsfield::target);
  s.changeSettings([](RenderReviewSettings& saved) { saved.seed = "abc"; });
  ASSERT_TRUE(reviewed());
  EXPECT_EQ(statusLine(), "1 take(s) ready. Higgsfield charges each take.") << s.previews().at("take-0").error.value_or("");
  EXPECT_TRUE(start->isEnabled());
  // The seed is still "abc" from the step above. Fal does use a seed, so the same text that
  // Higgsfield ignored holds the button back again.
  pick(NativeFal::target);
  ASSERT_TRUE(reviewed());
  EXPECT_FALSE(start->isEnabled());
}

TEST_F(RenderReviewSheetTest, FailingTakesAreNamedAndHoldOnlyStartBack) {
  library([](json& chapter) {
    // Indexes 3 and 4 are take-3 and take-4, which the status line counts from one as Take 4 and
    // Take 5. Those names cannot come from the preview titles, because the test's preview call
    // overwrites them.
    chapter["shots"][3]["renderLocked"] = true;
    chapter["shots"][4]["renderLocked"] = true;
  });
  open({"take-0", "take-3", "take-4"});
  ASSERT_TRUE(reviewed());
  EXPECT_EQ(statusLine(), "2 takes need attention before rendering: Take 4, Take 5.");
  EXPECT_FALSE(control<QPushButton>(Sheet::startID)->isEnabled());
  // Takes that cannot be rendered do not stop the others from being exported or the review from
  // being run again.
  EXPECT_TRUE(control<QPushButton>(Sheet::exportID)->isEnabled());
  EXPECT_TRUE(control<QPushButton>(Sheet::reviewID)->isEnabled());
  EXPECT_TRUE(control<QLabel>("footerStatusIcon")->isVisible());
}

// ---- Start Rendering

TEST_F(RenderReviewSheetTest, StartRenderingQueuesAfterTheCostQuestion) {
  library();
  // A threshold of zero makes the cost question appear for this small batch; both tests that queue
  // from this fixture's sheet depend on it.
  platform::UserDefaults::standard().set("costs.confirmAbove", 0.0);
  // Selects one take more than the sheet is given, so the end of the test can tell removing the
  // queued takes from clearing the whole selection.
  studio->setSelectedTakeIDs({"take-0", "take-1", "take-2", "take-3"});
  auto& s = open({"take-0", "take-1", "take-2"});
  ASSERT_TRUE(reviewed());

  click(Sheet::startID);
  // Checked straight after the click, before the prompt is up, so the sheet is already marked as
  // busy while the question is being prepared.
  EXPECT_TRUE(s.submitting());
  EXPECT_EQ(statusLine(), "Adding takes to the render queue\u2026");
  ASSERT_TRUE(eventually([] { return test::promptPanel() != nullptr; }));
  test::click(test::promptPanel(), declineButton);
  ASSERT_TRUE(eventually([&] { return !s.submitting(); }));
  EXPECT_TRUE(s.isVisible());
  EXPECT_EQ(jobs(), 0u);
  EXPECT_FALSE(s.error());
  // Waits for the declined prompt to disappear; otherwise the next wait could find the old panel
  // and click into it.
  ASSERT_TRUE(eventually([] { return test::promptPanel() == nullptr; }));

  // Ctrl+Return is Start Rendering, and records its event.
  test::RecordedEvents recorded;
  QTest::keyClick(&s, Qt::Key_Return, Qt::ControlModifier);
  // Stops here when nothing was recorded, because calling front() on an empty list is undefined.
  ASSERT_FALSE(recorded.events.empty());
  EXPECT_EQ(recorded.events.front(), "start_rendering c_8eb26303256734b8");
  ASSERT_TRUE(eventually([] { return test::promptPanel() != nullptr; }));
  test::click(test::promptPanel(), approveButton);
  ASSERT_TRUE(eventually([&] { return !s.isVisible(); })) << s.error().value_or("") << " " << s.submitting() << " "
                                                          << studio->error().value_or("") << " " << jobs();
  EXPECT_EQ(s.result(), QDialog::Accepted);
  EXPECT_EQ(jobs(), 3u);
  EXPECT_EQ(count("3 take(s) added to the render queue."), 1);
  EXPECT_EQ(studio->selectedTakeIDs(), std::set<std::string>{"take-3"});
  EXPECT_EQ(*pumps, 1);
}

TEST_F(RenderReviewSheetTest, HaltedRenderingIsSaidInRed) {
  library();
  platform::UserDefaults::standard().set("costs.confirmAbove", 0.0);
  // Halted before the sheet opens, yet the review still passes and the cost question is still
  // asked. The refusal arrives only after approval, and the sheet stays open with nothing queued.
  haltAllRendering(*engine(), studio->renderServers.configuration(), NativeRenderTransport());
  auto& s = open({"take-0", "take-1"});
  ASSERT_TRUE(reviewed());
  click(Sheet::startID);
  ASSERT_TRUE(eventually([] { return test::promptPanel() != nullptr; }));
  test::click(test::promptPanel(), approveButton);
  ASSERT_TRUE(eventually([&] { return !s.submitting(); }));
  EXPECT_TRUE(s.isVisible());
  EXPECT_EQ(s.error(), "Rendering is halted. Resume rendering in the Render Queue first.");
  EXPECT_EQ(statusLine(), "Rendering is halted. Resume rendering in the Render Queue first.");
  EXPECT_TRUE(control<QLabel>("footerStatus")->styleSheet().contains("#d70015"));
  EXPECT_EQ(jobs(), 0u);
}

TEST_F(RenderReviewSheetTest, DezeZerivNeedsItsBrowserLoginOrASignInFirst) {
  library();
  NativeRenderConfiguration configuration = studio->renderServers.configuration();
  configuration.dezeZerivEnabled = true;
  configuration.active = NativeDezeZeriv::target;
  studio->renderServers.persist(configuration);
  // Without this key the browser login counts as off, the state that the first half of the test
  // needs.
  platform::UserDefaults::standard().remove(NativeDezeZerivBrowserSession::enabledKey);
  auto& s = open({"take-0"});
  ASSERT_TRUE(reviewed());
  // The browser model with the browser login off: said at once, nothing asked or queued.
  s.start();
  EXPECT_EQ(s.error(), Sheet::browserLoginFirst);
  EXPECT_FALSE(s.submitting());
  EXPECT_FALSE(test::promptPanel());

  // The API model without a sign-in: the sign-in prompt, even while prompts are snoozed.
  s.changeSettings([](RenderReviewSettings& saved) { saved.dezeZerivModel = "dezezeriv/seedance-2-5"; });
  studio->signIn().closeDezeZerivSignIn(false);
  // Taken after the prompt has been closed, so the check below sees just the request made by the
  // second start().
  const auto requests = studio->signIn().dezeZerivSignInRequests();
  s.start();
  EXPECT_EQ(studio->signIn().dezeZerivSignInRequests(), requests + 1);
  EXPECT_EQ(studio->signIn().dezeZerivSignInReason(),
            "Rendering with DezeZeriv needs you to sign in to DezeZeriv. Open Settings \u2192 Connections, choose "
            "DezeZeriv and click Sign In to DezeZeriv.");
  EXPECT_EQ(s.error(), Sheet::browserLoginFirst) << "the error is left as it was";
  EXPECT_FALSE(s.submitting());
  EXPECT_EQ(jobs(), 0u);
}

// ---- Export for Model

TEST_F(RenderReviewSheetTest, ExportWritesATakeFolderForEachPlannedTake) {
  // One character over the limit of 40,000, so take-2 cannot be planned and shows up as Take 3 in
  // the skipped part of the message.
  library([](json& chapter) { chapter["shots"][2]["videoPrompt"] = std::string(40'001, 'p'); });
  auto& s = open({"take-0", "take-1", "take-2"});
  ASSERT_TRUE(reviewed());
  const auto out = folder.path() / "out";
  std::filesystem::create_directories(out);

  click(Sheet::exportID);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(panels[0].kind, FilePanel::Kind::folder);
  EXPECT_EQ(panels[0].controlID, Sheet::exportPanelID);
  EXPECT_EQ(panels[0].message, Sheet::exportMessage);
  // Cancelling must leave nothing behind: no message, nothing revealed and no chapter folder.
  answers[0](std::nullopt);
  test::processPendingEvents();
  EXPECT_FALSE(s.exporting());
  EXPECT_FALSE(s.message());
  EXPECT_TRUE(revealed.empty());
  EXPECT_FALSE(std::filesystem::exists(out / "Moby \u2013 Chapter 1"));

  click(Sheet::exportID);
  ASSERT_EQ(answers.size(), 2u);
  answers[1](out);
  // Waits for either outcome, so a failed export ends the wait at once and the next line prints
  // its error.
  ASSERT_TRUE(eventually([&] { return s.message() || s.error(); }));
  ASSERT_TRUE(s.message()) << s.error().value_or("none");
  EXPECT_EQ(*s.message(),
            "Exported 2 take folders to out/Moby \u2013 Chapter 1. Skipped: Take 3: Provide a render prompt up to "
            "40,000 characters.");
  EXPECT_EQ(statusLine(), *s.message());
  ASSERT_EQ(revealed.size(), 1u);
  // Two folders for three takes: the skipped take is not revealed, and the paths are the take
  // folders inside the chapter's folder.
  ASSERT_EQ(revealed[0].size(), 2u);
  for (const auto& folder : revealed[0]) EXPECT_TRUE(std::filesystem::is_directory(folder)) << folder;
  EXPECT_EQ(revealed[0][0].parent_path(), out / "Moby \u2013 Chapter 1");
  EXPECT_EQ(count("Exported 2 take(s) for rendering to out/Moby \u2013 Chapter 1."), 1);

  // The panel still opens without a chapter, since the error comes only once a folder is chosen.
  // That error also replaces the message of the earlier export.
  studio->setSelectedChapterID(std::nullopt);
  click(Sheet::exportID);
  answers.back()(out);
  ASSERT_TRUE(eventually([&] { return s.error().has_value(); }));
  EXPECT_FALSE(s.exporting());
  EXPECT_EQ(s.error(), noEngine);
  EXPECT_FALSE(s.message());
  EXPECT_EQ(revealed.size(), 1u);
}

// ---- Header buttons and usage events

TEST_F(RenderReviewSheetTest, OpenRenderQueueKeepsOneWindowAndTheSheet) {
  library();
  // Made before the clicks, because openWindow does nothing but record while the registry is null.
  registry = std::make_unique<WindowRegistry>(*studio);
  open({"take-0"});
  click(Sheet::openQueueID);
  click(Sheet::openQueueID);
  // Both clicks reach the callback; it is the registry that brings back the window already open
  // instead of making a second.
  EXPECT_EQ(opened, (std::vector<std::string>{"queue", "queue"}));
  EXPECT_EQ(test::windowsNamed("queue").size(), 1u);
  QWidget* queue = registry->window("queue");
  ASSERT_TRUE(queue);
  EXPECT_TRUE(eventually([&] { return QApplication::activeWindow() == queue; }));
  EXPECT_TRUE(sheet->isVisible());
  delete queue;
}

TEST_F(RenderReviewSheetTest, EveryControlRecordsItsEvent) {
  library();
  auto& s = open({"take-0"});
  ASSERT_TRUE(reviewed());
  // Starts recording after the first review, so the list holds just what the controls below cause.
  test::RecordedEvents recorded;
  pick("server:b");
  QTest::mouseClick(control<QPushButton>(Sheet::setDefaultID), Qt::LeftButton);
  click(Sheet::openQueueID);
  click(Sheet::reviewID);
  ASSERT_TRUE(eventually([&] { return !s.loading(); }));
  click(Sheet::exportID);
  // Answering the panel is an event of its own, the last in the list, separate from the click that
  // opened it.
  answers.back()(std::nullopt);
  test::processPendingEvents();
  // The whole list is compared, so an extra, repeated or reordered event fails as surely as one
  // that never came.
  EXPECT_EQ(recorded.events, (std::vector<std::string>{
                                 "change_rendering_target c_7c5cd0ba365530d3",
                                 "set_as_default c_2019f9ab99b472e6",
                                 "open_render_queue c_3b76bcc5727fcfaa",
                                 "review_workflow_prompts c_b2cd32b3676d62db",
                                 "open_save_as_dialog c_e7de5a1b6539ddc5",
                                 "respond_to_native_dialog c_c2cbfaebd797b5ce",
                             }));
  recorded.events.clear();
  QTest::keyClick(&s, Qt::Key_Escape);
  EXPECT_FALSE(s.isVisible());
  EXPECT_EQ(recorded.events, std::vector<std::string>{"cancel c_752e77ff7eb91387"});
}

// A new user renders three takes: selects them, opens Render Selected…, picks a
// server, makes it the default, waits for the review, starts, approves the price, and sees the
// activity line and the takes' render badges.
TEST_F(RenderReviewSheetTest, ANewUserRendersThreeSelectedTakes) {
  // Here the studio's own window makes the sheet, so the fixture's sheet pointer stays null.
  // Helpers such as pick(), control() and reviewed() rely on that pointer, which is why the steps
  // are written out on the sheet found in the view.
  auto view = std::make_unique<StudioView>(*studio);
  view->show();
  library();
  platform::UserDefaults::standard().set("costs.confirmAbove", 0.0);
  ASSERT_TRUE(eventually([&] { return studio->totalTakes() == 5 && !studio->loading(); }));
  // The take list has no cards in this window yet: the selection is made as its check boxes make it.
  studio->takeActions().setSelectedTakeIDs({"take-0", "take-2", "take-4"});
  ASSERT_EQ(studio->selectedTakeIDs(), (std::set<std::string>{"take-0", "take-2", "take-4"}));
  auto* renderSelected = view->findChild<QPushButton*>("c_fbd5e4a796948e30");
  ASSERT_TRUE(renderSelected);
  QTest::mouseClick(renderSelected, Qt::LeftButton);
  RenderReviewSheet* shown = nullptr;
  ASSERT_TRUE(eventually([&] {
    shown = view->findChild<RenderReviewSheet*>();
    return shown && shown->isVisible();
  }));
  EXPECT_EQ(shown->findChild<QLabel*>("renderReviewTitle")->text(), "Render 3 Takes");
  auto* picker = shown->findChild<QComboBox*>(Sheet::targetPickerID);
  const int boxB = picker->findData(QString("server:b"));
  ASSERT_GE(boxB, 0);
  picker->setCurrentIndex(boxB);
  emit picker->activated(boxB);
  QTest::mouseClick(shown->findChild<QPushButton*>(Sheet::setDefaultID), Qt::LeftButton);
  EXPECT_EQ(studio->renderServers.configuration().active, "server:b");
  // Ends the review's pause. The start button stays disabled until the preview comes back, so the
  // wait below is also the wait for the review.
  timers->advance(0.3);
  auto* start = shown->findChild<QPushButton*>(Sheet::startID);
  ASSERT_TRUE(eventually([&] { return start->isEnabled(); }));
  EXPECT_EQ(shown->findChild<QLabel*>("footerStatus")->text(), "3 take(s) ready. Server charges apply.");
  QTest::mouseClick(start, Qt::LeftButton);
  ASSERT_TRUE(eventually([] { return test::promptPanel() != nullptr; }));
  test::click(test::promptPanel(), approveButton);
  // The view destroys the sheet once the takes are queued, so the sheet, picker and button
  // pointers above must not be used after this line.
  ASSERT_TRUE(eventually([&] { return view->findChild<RenderReviewSheet*>() == nullptr; }));
  EXPECT_FALSE(studio->renders().renderReview()) << "closing the sheet clears the request";
  EXPECT_EQ(count("3 take(s) added to the render queue."), 1);
  // What the cards' render badges show.
  ASSERT_TRUE(eventually([&] { return studio->renders().takeRenderStates().size() == 3; }));
  for (const char* id : {"take-0", "take-2", "take-4"}) EXPECT_TRUE(studio->renders().takeRenderStates().count(id)) << id;
  // Every job carries the server picked in the sheet, which proves that the choice went through to
  // the queue and not just to the settings.
  for (const auto& job : queueJobs(*engine(), json::object())) EXPECT_EQ(job.value("target", ""), "server:b");
  EXPECT_TRUE(studio->selectedTakeIDs().empty());
}

TEST_F(RenderReviewSheetTest, TheSheetFitsTheScreen) {
  library();
  open({"take-0"});
  const QSize available = QGuiApplication::primaryScreen()->availableGeometry().size();
  // The preferred size is cut to the screen in each direction separately. With 1280 by 800
  // available, the sheet opens at 1040 by 800 and its minimum stays 900 by 700; with 800 by 600,
  // both become 800 by 600.
  EXPECT_EQ(sheet->size(), QSize(std::min(1040, available.width()), std::min(900, available.height())));
  EXPECT_EQ(sheet->minimumSize(), QSize(std::min(900, available.width()), std::min(700, available.height())));
  EXPECT_LE(sheet->maximumWidth(), available.width());
  EXPECT_LE(sheet->maximumHeight(), available.height());
}

}  // namespace
}  // namespace vb
