#include "Vellumbright/StudioModel/StageLink.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include <QThreadPool>
#include <QUrl>
#include <QUrlQuery>
#include <nlohmann/json.hpp>

#include "../StudioFixture.hpp"
#include "Platform/UserDefaults.hpp"
#include "TestSupport/ChapterLibrary.hpp"
#include "TestSupport/RunProgram.hpp"
#include "Vellumbright/StudioModel/TakeWindowController.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"

namespace vb {
namespace {

// A stage take's published video and still, as the stage app leaves them.
NativeStageReference published(std::string video, std::string still) {
  NativeStageReference reference;
  reference.video = std::move(video);
  reference.still = std::move(still);
  return reference;
}

namespace fs = std::filesystem;
using test::eventually;
using Arrival = StageLink::StageArrival;
using Switch = StageLink::StoryboardSwitch;

const char* const noScene = "This take has no usable 3D scene. Publish it again from Vellumbright Stage.";

template <class T>
QCoro::Task<> keep(QCoro::Task<T> task, std::shared_ptr<std::optional<T>> out) {
  *out = co_await std::move(task);
}

QCoro::Task<> markDone(QCoro::Task<> task, std::shared_ptr<bool> done) {
  co_await std::move(task);
  *done = true;
}

// Runs a task to its end, handling events meanwhile, and gives its value.
template <class T>
std::optional<T> outcome(QCoro::Task<T> task) {
  auto out = std::make_shared<std::optional<T>>();
  keep(std::move(task), out);
  eventually([&] { return out->has_value(); });
  return *out;
}

bool finish(QCoro::Task<> task) {
  auto done = std::make_shared<bool>(false);
  markDone(std::move(task), done);
  return eventually([&] { return *done; });
}

// A stand-in stage program: writes how many arguments it got, then the first, to `record`.
fs::path writeStandIn(const fs::path& file, const fs::path& record) {
  test::writeFile(file, "#!/bin/sh\n{ printf '%s\\n' \"$#\"; printf '%s' \"$1\"; } > '" + record.string() +
                            ".part'\nmv '" + record.string() + ".part' '" + record.string() + "'\n");
  ::chmod(file.c_str(), 0755);
  return file;
}

// Removes a studio setting when the test ends, whatever it held before.
struct SettingGuard {
  explicit SettingGuard(std::string key) : key(std::move(key)) { platform::UserDefaults::standard().remove(this->key); }
  ~SettingGuard() { platform::UserDefaults::standard().remove(key); }
  std::string key;
};

class StageLinkTest : public test::StudioFixture {
 protected:
  void SetUp() override {
    fs::create_directories(programs());
    fs::create_directories(pathFolder());
    stageLaunch.studioFolder = programs();
    stageLaunch.searchPath = pathFolder().string();
    presentPanel = [this](const FilePanel& panel, FilePanels::Answer answer) {
      panels.push_back(panel);
      answer(panelAnswer);
    };
    reportPanel = [this](const std::string& controlID, const std::string& value) {
      reports.emplace_back(controlID, value);
    };
  }

  fs::path programs() const { return folder.path() / "studio-bin"; }
  fs::path pathFolder() const { return folder.path() / "path-bin"; }
  fs::path record() const { return folder.path() / "arguments.txt"; }
  StageLink& stage() { return studio->stage(); }

  // Starts the engine on a library holding `chapters` (3 takes each) and selects the first.
  void library(const std::vector<std::string>& chapters) {
    ASSERT_TRUE(startEngine());
    auto engine = studio->session().engine();
    for (const auto& id : chapters) save(*engine, test::chapterDocument(id, 3, "Chapter " + id), 0);
    ASSERT_TRUE(finish(studio->session().refresh()));
    ASSERT_EQ(studio->chapters().size(), chapters.size());
    studio->setSelectedChapterID(chapters.front());
    // Let the selection's own loads settle, so a test's counts start from here.
    QThreadPool* pool = studio->pools().shortCalls;
    ASSERT_TRUE(eventually([&] {
      test::processPendingEvents();
      return pool->activeThreadCount() == 0 && !studio->loading();
    }));
  }

  std::optional<fs::path> panelAnswer;
  std::vector<FilePanel> panels;
  std::vector<std::pair<std::string, std::string>> reports;
};

// ---- The link

std::vector<std::pair<std::string, std::string>> parsedByQt(const std::string& link) {
  const QUrl url(QString::fromStdString(link), QUrl::StrictMode);
  EXPECT_TRUE(url.isValid()) << link;
  EXPECT_EQ(url.scheme().toStdString(), "vellumbright-stage");
  EXPECT_EQ(url.host().toStdString(), "open");
  EXPECT_TRUE(url.path().isEmpty());
  EXPECT_FALSE(url.hasFragment());
  std::vector<std::pair<std::string, std::string>> items;
  for (const auto& [name, value] : QUrlQuery(url).queryItems(QUrl::FullyDecoded)) {
    items.emplace_back(name.toStdString(), value.toStdString());
  }
  return items;
}

using Items = std::vector<std::pair<std::string, std::string>>;

// Each link's query items as Python's standard parser reads them, in one run.
std::vector<Items> parsedByPython(const std::vector<std::string>& links, const fs::path& out) {
  std::vector<std::string> command = {"python3", "-c",
                                      "import json, sys, urllib.parse as u\n"
                                      "parsed = []\n"
                                      "for link in sys.argv[2:]:\n"
                                      "    parts = u.urlsplit(link)\n"
                                      "    assert parts.scheme == 'vellumbright-stage' and parts.netloc == 'open'\n"
                                      "    assert parts.path == '' and parts.fragment == ''\n"
                                      "    parsed.append(u.parse_qsl(parts.query, keep_blank_values=True, strict_parsing=True))\n"
                                      "open(sys.argv[1], 'w', encoding='utf-8').write(json.dumps(parsed))\n",
                                      out.string()};
  command.insert(command.end(), links.begin(), links.end());
  test::runProgram(command);
  std::vector<Items> all;
  for (const auto& items : nlohmann::json::parse(test::readFile(out))) {
    all.emplace_back();
    for (const auto& item : items) all.back().emplace_back(item[0], item[1]);
  }
  return all;
}

TEST_F(StageLinkTest, LinkValuesComeBackUnchangedInQtAndPython) {
  SettingGuard setting("native.mediaDirectory");
  makeStudio();
  struct Case {
    std::string library, chapter;
    std::optional<std::string> take;
  };
  const std::vector<Case> cases = {
      {"/tmp/a b&c=d#e%20f/é", "c1", "t9"},
      {"/tmp/a b&c=d#e%20f/é", "c1", std::nullopt},
      {"", "c 2", std::nullopt},
      {"/x/1+1=2?;/%2B%", "ch+ap#ter", "t&k=v"},
  };
  std::vector<std::string> links;
  std::vector<Items> expected;
  for (const auto& c : cases) {
    studio->setMediaDirectory(c.library);
    links.push_back(stage().stageLink(c.chapter, c.take));
    expected.push_back({{"library", c.library}, {"database", "vellumbright_desktop"}, {"chapter", c.chapter}});
    if (c.take) expected.back().emplace_back("take", *c.take);
  }
  const auto python = parsedByPython(links, folder.path() / "parsed.json");
  ASSERT_EQ(python.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(links[i]);
    EXPECT_EQ(parsedByQt(links[i]), expected[i]);
    EXPECT_EQ(python[i], expected[i]);
  }
}

// ---- Finding the stage program

TEST_F(StageLinkTest, LookupTakesTheFirstUsableProgram) {
  SettingGuard setting("native.stageApp");
  makeStudio();
  const fs::path beside = programs() / "VellumbrightStage";
  const fs::path chosen = folder.path() / "chosen" / "stage";
  const fs::path onPath = pathFolder() / "VellumbrightStage";
  const fs::path plain = folder.path() / "plain";
  test::writeFile(plain, "not a program");
  ::chmod(plain.c_str(), 0644);
  using Kind = StageLink::StageProgram::Kind;
  struct Case {
    const char* name;
    bool besideStudio;
    std::optional<fs::path> stored;
    bool storedExists;
    bool onSearchPath;
    std::optional<fs::path> expected;
  };
  const std::vector<Case> cases = {
      {"beside the studio beats a valid stored path", true, chosen, true, true, beside},
      {"a valid stored path beats the search path", false, chosen, true, true, chosen},
      {"a stored path that is gone is skipped", false, chosen, false, true, onPath},
      {"a stored file that is not executable is skipped", false, plain, true, true, onPath},
      {"a stored folder is skipped", false, folder.path(), true, false, std::nullopt},
      {"nothing anywhere", false, std::nullopt, false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(beside);
    fs::remove(chosen);
    fs::remove(onPath);
    if (c.besideStudio) writeStandIn(beside, record());
    if (c.storedExists && c.stored == chosen) writeStandIn(chosen, record());
    if (c.onSearchPath) writeStandIn(onPath, record());
    if (c.stored) {
      platform::UserDefaults::standard().set("native.stageApp", c.stored->string());
    } else {
      platform::UserDefaults::standard().remove("native.stageApp");
    }
    const auto found = stage().stageProgram();
    if (c.expected) {
      ASSERT_TRUE(found);
      EXPECT_EQ(found->kind, Kind::program);
      EXPECT_EQ(found->path, *c.expected);
    } else {
      EXPECT_FALSE(found);
    }
  }
}

TEST_F(StageLinkTest, TheDesktopHandlerComesBeforeTheSearchPath) {
  SettingGuard setting("native.stageApp");
  // The test run's own XDG folders: the handler registered there is the user's.
  const fs::path config = std::getenv("XDG_CONFIG_HOME");
  const fs::path data = std::getenv("XDG_DATA_HOME");
  const fs::path list = config / "mimeapps.list";
  const fs::path desktop = data / "applications" / "vellumbright-stage.desktop";
  test::writeFile(list, "[Added Associations]\nx-scheme-handler/vellumbright-stage=other.desktop;\n"
                        "[Default Applications]\ntext/plain=editor.desktop\n"
                        "x-scheme-handler/vellumbright-stage=../../escape.desktop;missing.desktop;vellumbright-stage.desktop;\n");
  std::vector<std::string> opened;
  bool opens = true;
  stageLaunch.openLink = [&](const std::string& link) {
    opened.push_back(link);
    return opens;
  };
  makeStudio();
  writeStandIn(pathFolder() / "VellumbrightStage", record());
  using Kind = StageLink::StageProgram::Kind;
  {
    SCOPED_TRACE("registered but its desktop file is missing");
    auto found = stage().stageProgram();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->kind, Kind::program);
  }
  test::writeFile(desktop, "[Desktop Entry]\nType=Application\nName=Vellumbright Stage\nExec=VellumbrightStage %u\n");
  auto found = stage().stageProgram();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->kind, Kind::desktopHandler);
  EXPECT_EQ(found->path, desktop);

  library({"c1"});
  ASSERT_TRUE(finish(stage().openInStage(std::nullopt)));
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened.front(), stage().stageLink("c1", std::nullopt));
  EXPECT_EQ(studio->activity().back(), "Opened the chapter in Vellumbright Stage.");
  EXPECT_FALSE(fs::exists(record()));

  opens = false;
  ASSERT_TRUE(finish(stage().openInStage(std::string("t1"))));
  EXPECT_EQ(studio->error().value_or(""),
            "Could not open Vellumbright Stage: The desktop could not open the stage link with vellumbright-stage.desktop.");
  fs::remove(list);
  fs::remove(desktop);
}

TEST_F(StageLinkTest, NothingFoundAsksWhereTheProgramIs) {
  SettingGuard setting("native.stageApp");
  makeStudio();
  library({"c1"});
  const std::size_t lines = studio->activity().size();

  ASSERT_TRUE(finish(stage().openInStage(std::string("t1"))));
  ASSERT_EQ(panels.size(), 1u);
  EXPECT_EQ(panels[0].kind, FilePanel::Kind::program);
  EXPECT_EQ(panels[0].title, "Locate Vellumbright Stage");
  EXPECT_EQ(panels[0].message,
            "Choose Vellumbright Stage. It shows takes as simple 3D scenes and sends them back for rendering.");
  EXPECT_EQ(panels[0].controlID, "m_5w848327638m2271");
  EXPECT_EQ(reports, (std::vector<std::pair<std::string, std::string>>{{"m_5w848327638m2271", "cancel"}}));
  EXPECT_FALSE(platform::UserDefaults::standard().string("native.stageApp"));
  EXPECT_EQ(studio->activity().size(), lines);
  EXPECT_FALSE(studio->error());

  panelAnswer = writeStandIn(folder.path() / "located" / "my-stage", record());
  ASSERT_TRUE(finish(stage().openInStage(std::string("t1"))));
  EXPECT_EQ(reports.back(), (std::pair<std::string, std::string>{"m_5w848327638m2271", "confirm"}));
  EXPECT_EQ(platform::UserDefaults::standard().string("native.stageApp"), panelAnswer->string());
  ASSERT_TRUE(eventually([&] { return fs::exists(record()); }));
  EXPECT_EQ(test::readFile(record()), "1\n" + stage().stageLink("c1", std::string("t1")));
  // Found from the setting now: no second question.
  fs::remove(record());
  ASSERT_TRUE(finish(stage().openInStage(std::nullopt)));
  EXPECT_EQ(panels.size(), 2u);
  ASSERT_TRUE(eventually([&] { return fs::exists(record()); }));
}

// ---- Opening

TEST_F(StageLinkTest, OpenInStageHandsTheLinkAsTheOnlyArgument) {
  SettingGuard setting("native.mediaDirectory");
  makeStudio();
  {
    SCOPED_TRACE("no chapter selected");
    ASSERT_TRUE(finish(stage().openInStage(std::string("t9"))));
    EXPECT_EQ(studio->error().value_or(""), "Choose a chapter to open in Vellumbright Stage.");
    EXPECT_TRUE(panels.empty());
  }
  studio->setError(std::nullopt);
  library({"c1"});
  studio->setMediaDirectory("/tmp/a b&c=d#e%20f/é");
  writeStandIn(pathFolder() / "VellumbrightStage", record());

  struct Case {
    std::optional<std::string> take;
    const char* line;
  };
  for (const Case& c : {Case{std::string("t9"), "Opened the take in Vellumbright Stage."},
                        Case{std::nullopt, "Opened the chapter in Vellumbright Stage."}}) {
    SCOPED_TRACE(c.line);
    fs::remove(record());
    ASSERT_TRUE(finish(stage().openInStage(c.take)));
    EXPECT_EQ(studio->activity().back(), c.line);
    EXPECT_FALSE(studio->error());
    ASSERT_TRUE(eventually([&] { return fs::exists(record()); }));
    const std::string written = test::readFile(record());
    ASSERT_EQ(written.substr(0, 2), "1\n");
    std::vector<std::pair<std::string, std::string>> expected = {
        {"library", "/tmp/a b&c=d#e%20f/é"}, {"database", "vellumbright_desktop"}, {"chapter", "c1"}};
    if (c.take) expected.emplace_back("take", *c.take);
    EXPECT_EQ(parsedByQt(written.substr(2)), expected);
  }

  // A program that can't start: the file is executable but its interpreter is missing.
  test::writeFile(pathFolder() / "VellumbrightStage", "#!/nonexistent/interpreter\n");
  const std::size_t lines = studio->activity().size();
  ASSERT_TRUE(finish(stage().openInStage(std::string("t9"))));
  EXPECT_TRUE(studio->error().value_or("").starts_with("Could not open Vellumbright Stage: ")) << studio->error().value_or("");
  EXPECT_GT(studio->error().value_or("").size(), std::string("Could not open Vellumbright Stage: ").size());
  EXPECT_EQ(studio->activity().size(), lines);
}

// ---- Arrivals

// Signals from other test processes on the same bus name chapters this one doesn't list.
std::string unique(const std::string& id) { return id + "-" + std::to_string(::getpid()); }

void emitSignal(const std::string& chapter, const std::string& info) {
  test::runProgram({"gdbus", "emit", "--session", "--object-path", "/com/vellumbright/stage", "--signal",
                    "com.vellumbright.stage.scenesChanged", chapter, info});
}

TEST_F(StageLinkTest, SignalsRefreshTheStageSetsAndListedChaptersArrive) {
  auto refreshes = std::make_shared<std::atomic<int>>(0);
  stageReads.scenes = [refreshes](NativeEngine&, const std::string&) {
    ++*refreshes;
    return NativeStageScenes{};
  };
  makeStudio();
  const std::string c1 = unique("c1");
  const std::string c2 = unique("c2");
  library({c1, c2});
  std::vector<std::optional<Arrival>> heard;
  QObject::connect(&stage(), &StageLink::stageRequestsChanged, [&] { heard.push_back(stage().stageArrival()); });

  struct Case {
    const char* name;
    std::string chapter;
    std::string info;
    std::optional<Arrival> expected;
  };
  const std::vector<Case> cases = {
      {"video", "'" + c1 + "'", "{'takeIDs': <['t1', 't2']>, 'publish': <true>, 'mode': <'video'>}",
       Arrival{"", c1, {"t1", "t2"}, true, true}},
      {"keyframes", "'" + c1 + "'", "{'takeIDs': <['t2']>, 'mode': <'keyframes'>}", Arrival{"", c1, {"t2"}, false, false}},
      {"no mode, entries that are not text dropped", "'" + c2 + "'",
       "{'takeIDs': <[<'t3'>, <7>, <'t4'>]>, 'publish': <'yes'>}", Arrival{"", c2, {"t3", "t4"}, false, false}},
      {"empty takes", "'" + c1 + "'", "{'takeIDs': <@as []>, 'mode': <'video'>}", std::nullopt},
      {"takes of another type", "'" + c1 + "'", "{'takeIDs': <'t1'>}", std::nullopt},
      {"no chapter", "''", "{'takeIDs': <['t1']>, 'mode': <'video'>}", std::nullopt},
      {"a chapter that is not text", "7", "{'takeIDs': <['t1']>}", std::nullopt},
      {"an unknown chapter", "'elsewhere'", "{'takeIDs': <['t1']>, 'mode': <'video'>}", std::nullopt},
      {"no information", "'" + c1 + "'", "{'other': <1>}", std::nullopt},
  };
  int marker = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    heard.clear();
    const int before = refreshes->load();
    emitSignal(c.chapter, c.info);
    // A signal that sets nothing is followed by one that does: once that one arrives, the first was handled.
    const std::string mark = "mark-" + std::to_string(++marker);
    if (!c.expected) emitSignal("'" + c1 + "'", "{'takeIDs': <['" + mark + "']>}");
    ASSERT_TRUE(eventually([&] { return !heard.empty(); }));
    ASSERT_EQ(heard.size(), 1u);
    ASSERT_TRUE(heard.front());
    Arrival arrived = *heard.front();
    EXPECT_FALSE(arrived.id.empty());
    arrived.id.clear();
    const Arrival expected = c.expected ? *c.expected : Arrival{"", c1, {mark}, false, false};
    EXPECT_EQ(arrived, expected);
    // Each signal's refresh is counted where it runs, which may be after the arrival was heard.
    EXPECT_TRUE(eventually([&] { return refreshes->load() - before >= (c.expected ? 1 : 2); }));
  }

  // Two arrivals for the same takes are distinct records.
  const std::string first = stage().stageArrival()->id;
  heard.clear();
  emitSignal("'" + c1 + "'", "{'takeIDs': <['mark-" + std::to_string(marker) + "']>}");
  ASSERT_TRUE(eventually([&] { return !heard.empty(); }));
  EXPECT_NE(stage().stageArrival()->id, first);
}

TEST_F(StageLinkTest, ReviewSelectsTheArrivalsChapter) {
  makeStudio();
  library({"c1", "c2"});
  studio->setSelectedBookID(std::string("book"));
  int selections = 0;
  QObject::connect(studio.get(), &StudioModel::selectedChapterIDChanged, [&] { ++selections; });

  const Arrival same{"a1", "c1", {"t1"}, true, false};
  stage().reviewStageKeyframes(same);
  EXPECT_EQ(selections, 0);
  EXPECT_EQ(studio->selectedBookID(), std::optional<std::string>("book"));
  EXPECT_EQ(stage().stageKeyframes(), same);

  const Arrival other{"a2", "c2", {"t2", "t3"}, true, true};
  stage().setStageArrival(other);
  stage().reviewStageKeyframes(other);
  EXPECT_EQ(selections, 1);
  EXPECT_EQ(studio->selectedBookID(), std::nullopt);
  EXPECT_EQ(studio->selectedChapterID(), std::optional<std::string>("c2"));
  EXPECT_EQ(stage().stageKeyframes(), other);
  EXPECT_EQ(stage().stageArrival(), other);
}

// ---- Render basis and the storyboard switch

struct StageEngine {
  std::mutex mutex;
  std::vector<std::pair<std::vector<std::string>, bool>> basisCalls;
  std::vector<std::vector<std::string>> restoreCalls;
  std::vector<std::string> changed;
  std::vector<std::string> holding;
  std::vector<std::string> restored;
  std::optional<std::string> restoreFailure;
};

class StageBasisTest : public StageLinkTest {
 protected:
  void SetUp() override {
    StageLinkTest::SetUp();
    stageReads.scenes = [](NativeEngine&, const std::string&) {
      NativeStageScenes scenes;
      scenes.current["t1"] = published("/stage/t1.mp4", "/stage/t1.png");
      scenes.current["t2"] = published("/stage/t2.mp4", "/stage/t2.png");
      return scenes;
    };
    stageReads.basis = [](NativeEngine&, const std::string&) { return std::set<std::string>{"t1"}; };
    stageCalls.setBasis = [fake = fake](NativeEngine&, const std::string&, const std::vector<std::string>& ids, bool stage) {
      std::lock_guard lock(fake->mutex);
      fake->basisCalls.emplace_back(ids, stage);
      return fake->changed;
    };
    stageCalls.keyframeTakeIDs = [fake = fake](NativeEngine&, const std::string&, const std::vector<std::string>&) {
      std::lock_guard lock(fake->mutex);
      return fake->holding;
    };
    stageCalls.restoreKeyframes = [fake = fake](NativeEngine&, const std::string&, const std::vector<std::string>& ids) {
      std::lock_guard lock(fake->mutex);
      fake->restoreCalls.push_back(ids);
      if (fake->restoreFailure) throw NativeFailure(*fake->restoreFailure);
      return fake->restored;
    };
  }

  void ready() {
    makeStudio();
    library({"c1"});
    ASSERT_TRUE(finish(studio->takeWindow().refreshStageScenes()));
    ASSERT_EQ(studio->stageTakeIDs(), (std::set<std::string>{"t1", "t2"}));
  }

  std::shared_ptr<StageEngine> fake = std::make_shared<StageEngine>();
};

TEST_F(StageLinkTest, TakesWithoutAPreviewStayOnTheStoryboard) {
  makeStudio();
  EXPECT_EQ(outcome(stage().setStageBasis({"take-0"}, true)), 0);
  EXPECT_FALSE(studio->error());
  library({"c1"});
  const std::size_t lines = studio->activity().size();
  EXPECT_EQ(outcome(stage().setStageBasis({"take-0"}, true)), 0);
  EXPECT_FALSE(studio->error());
  ASSERT_EQ(studio->activity().size(), lines + 1);
  EXPECT_EQ(studio->activity().back(),
            "0 takes now render from the 3D scene. 1 has no 3D scene and stays on the storyboard.");
  EXPECT_TRUE(outcome(stage().stageReferences())->empty());
}

TEST_F(StageBasisTest, SwitchingTheBasisRecordsWhatChanged) {
  ready();
  struct Case {
    const char* name;
    std::vector<std::string> takes;
    bool stage;
    std::vector<std::string> changed;
    std::int64_t count;
    std::optional<std::string> line;
  };
  const std::vector<Case> cases = {
      {"on, one without a scene", {"t1", "t2", "t3"}, true, {"t1", "t2"}, 2,
       "2 takes now render from the 3D scene. 1 has no 3D scene and stays on the storyboard."},
      {"off, one", {"t1"}, false, {"t1"}, 1, "1 take now renders from the storyboard."},
      {"on, one changed, two without", {"t1", "t8", "t9"}, true, {"t1"}, 1,
       "1 take now renders from the 3D scene. 2 have no 3D scene and stay on the storyboard."},
      {"on, none changed, one without", {"t9"}, true, {}, 0,
       "0 takes now render from the 3D scene. 1 has no 3D scene and stays on the storyboard."},
      {"off, none without a scene counted", {"t9"}, false, {}, 0, std::nullopt},
      {"nothing changed", {"t1", "t2"}, true, {}, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake->changed = c.changed;
    const std::size_t lines = studio->activity().size();
    EXPECT_EQ(outcome(stage().setStageBasis(c.takes, c.stage)), c.count);
    EXPECT_EQ(fake->basisCalls.back(), std::make_pair(c.takes, c.stage));
    if (c.line) {
      ASSERT_EQ(studio->activity().size(), lines + 1);
      EXPECT_EQ(studio->activity().back(), *c.line);
    } else {
      EXPECT_EQ(studio->activity().size(), lines);
    }
    EXPECT_FALSE(studio->error());
  }
}

TEST_F(StageBasisTest, SwitchingToTheStoryboardAsksOnlyWhenKeyframesCanBeRestored) {
  ready();
  {
    SCOPED_TRACE("no stage keyframes: at once");
    fake->changed = {"t1"};
    ASSERT_TRUE(finish(stage().switchToStoryboard({"t1", "t2"})));
    EXPECT_FALSE(stage().storyboardSwitch());
    ASSERT_EQ(fake->basisCalls.size(), 1u);
    EXPECT_EQ(fake->basisCalls.back(), std::make_pair(std::vector<std::string>{"t1", "t2"}, false));
  }
  fake->holding = {"t3", "t1"};
  ASSERT_TRUE(finish(stage().switchToStoryboard({"t1", "t2", "t3"})));
  ASSERT_TRUE(stage().storyboardSwitch());
  const Switch offer = *stage().storyboardSwitch();
  EXPECT_FALSE(offer.id.empty());
  EXPECT_EQ(offer.takeIDs, (std::vector<std::string>{"t1", "t2", "t3"}));
  EXPECT_EQ(offer.restorable, (std::vector<std::string>{"t1", "t3"}));
  EXPECT_EQ(fake->basisCalls.size(), 1u);

  struct Case {
    const char* name;
    bool restore;
    std::vector<std::string> restored;
    std::optional<std::string> line;
  };
  const std::vector<Case> cases = {
      {"one locked", true, {"t1"}, "Restored the keyframe from before the 3D scene for 1 take. 1 locked take was left alone."},
      {"both locked", true, {}, "Restored the keyframe from before the 3D scene for 0 takes. 2 locked takes were left alone."},
      {"none locked", true, {"t1", "t3"}, "Restored the keyframe from before the 3D scene for 2 takes."},
      {"without restore", false, {"t1"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake->restored = c.restored;
    fake->changed = {"t1"};
    const std::size_t restores = fake->restoreCalls.size();
    const std::size_t basis = fake->basisCalls.size();
    ASSERT_TRUE(finish(stage().finishStoryboardSwitch(offer, c.restore)));
    ASSERT_EQ(fake->basisCalls.size(), basis + 1);
    EXPECT_EQ(fake->basisCalls.back(), std::make_pair(offer.takeIDs, false));
    if (c.line) {
      ASSERT_EQ(fake->restoreCalls.size(), restores + 1);
      EXPECT_EQ(fake->restoreCalls.back(), offer.restorable);
      EXPECT_EQ(studio->activity().back(), *c.line);
    } else {
      EXPECT_EQ(fake->restoreCalls.size(), restores);
      EXPECT_EQ(studio->activity().back(), "1 take now renders from the storyboard.");
    }
  }
  // The offer stays for the prompt to clear.
  EXPECT_EQ(stage().storyboardSwitch(), offer);

  fake->restoreFailure = "Take t1 is being changed by another tool.";
  const std::size_t lines = studio->activity().size();
  fake->changed = {};
  ASSERT_TRUE(finish(stage().finishStoryboardSwitch(offer, true)));
  EXPECT_EQ(studio->error().value_or(""), "Take t1 is being changed by another tool.");
  EXPECT_EQ(studio->activity().size(), lines);
}

// ---- Stage video

TEST_F(StageBasisTest, StageVideoGathersTheReferenceAudioAndKeyframe) {
  stageCalls.audio = [](NativeEngine&, const std::string&, const std::vector<std::string>& ids) {
    std::map<std::string, fs::path> clips;
    for (const auto& id : ids) clips[id] = "/stage/" + id + ".wav";
    return clips;
  };
  stageReads.scenes = [](NativeEngine&, const std::string&) {
    NativeStageScenes scenes;
    scenes.current["take-11"] = published("/stage/arrival.mp4", "/stage/arrival.png");
    scenes.current["take-2"] = published("/stage/two.mp4", "/stage/two.png");
    scenes.current["ghost"] = published("/stage/ghost.mp4", "/stage/ghost.png");
    return scenes;
  };
  stageReads.basis = [](NativeEngine&, const std::string&) { return std::set<std::string>{"take-11"}; };
  makeStudio();
  {
    SCOPED_TRACE("no chapter selected");
    stage().playStageVideo("take-11");
    ASSERT_TRUE(eventually([&] { return studio->error().has_value(); }));
    EXPECT_EQ(*studio->error(), noScene);
  }
  studio->setError(std::nullopt);
  ASSERT_TRUE(startEngine());
  auto engine = studio->session().engine();
  // Media files resolve only for chapters with a UUID id.
  const std::string chapterID = "5d3c9e7a-1b2f-4c8d-9e0a-7f6b5c4d3e21";
  auto chapter = test::chapterDocument(chapterID, 12);
  chapter["shots"][11]["title"] = "Arrival";
  chapter["shots"][11]["keyframeId"] = "k2";
  chapter["shots"][2]["keyframeId"] = "k3";
  chapter["keyframes"] = {{{"id", "k1"}, {"shotId", "take-11"}, {"file", "k1.png"}},
                          {{"id", "k2"}, {"shotId", "take-11"}, {"file", "k2.png"}},
                          {{"id", "k3"}, {"shotId", "take-2"}}};
  save(*engine, chapter, 0);
  for (const char* name : {"k1.png", "k2.png"}) test::writeFile(mediaRoot() / chapterID / "media" / name, "png");
  ASSERT_TRUE(finish(studio->session().refresh()));
  studio->setSelectedChapterID(chapterID);
  ASSERT_TRUE(finish(studio->takeWindow().refreshStageScenes()));

  {
    SCOPED_TRACE("a take without a reference");
    stage().playStageVideo("take-5");
    ASSERT_TRUE(eventually([&] { return studio->error().has_value(); }));
    EXPECT_EQ(*studio->error(), noScene);
    EXPECT_FALSE(stage().stageVideoPlayback());
  }
  studio->setError(std::nullopt);

  stage().playStageVideo("take-11");
  ASSERT_TRUE(eventually([&] { return stage().stageVideoPlayback().has_value(); }));
  auto played = *stage().stageVideoPlayback();
  EXPECT_EQ(played.takeID, "take-11");
  EXPECT_EQ(played.title, "Take 12 · Arrival");
  EXPECT_EQ(played.video, fs::path("/stage/arrival.mp4"));
  EXPECT_EQ(played.audio, std::optional<fs::path>("/stage/take-11.wav"));
  ASSERT_TRUE(played.keyframe);
  EXPECT_EQ(*played.keyframe, mediaRoot() / chapterID / "media" / "k2.png");
  EXPECT_TRUE(played.threeD);
  EXPECT_FALSE(studio->error());

  struct Case {
    const char* name;
    std::string take;
    std::string title;
    bool threeD;
  };
  for (const Case& c : {Case{"a selected version without a file", "take-2", "Take 3 · Take 3", false},
                        Case{"an editor state that can't be read", "ghost", "Take", false}}) {
    SCOPED_TRACE(c.name);
    stage().setStageVideoPlayback(std::nullopt);
    stage().playStageVideo(c.take);
    ASSERT_TRUE(eventually([&] { return stage().stageVideoPlayback().has_value(); }));
    EXPECT_EQ(stage().stageVideoPlayback()->title, c.title);
    EXPECT_FALSE(stage().stageVideoPlayback()->keyframe);
    EXPECT_EQ(stage().stageVideoPlayback()->threeD, c.threeD);
    EXPECT_EQ(stage().stageVideoPlayback()->audio, std::optional<fs::path>("/stage/" + c.take + ".wav"));
  }
}

TEST_F(StageLinkTest, StageVideoWithoutAudioUnderTheLeastSeams) {
  stageReads.scenes = [](NativeEngine&, const std::string&) {
    NativeStageScenes scenes;
    scenes.current["take-0"] = published("/stage/zero.mp4", "/stage/zero.png");
    return scenes;
  };
  makeStudio();
  library({"c1"});
  stage().playStageVideo("take-0");
  ASSERT_TRUE(eventually([&] { return stage().stageVideoPlayback().has_value(); }));
  EXPECT_EQ(stage().stageVideoPlayback()->title, "Take 1 · Take 1");
  EXPECT_FALSE(stage().stageVideoPlayback()->audio);
  EXPECT_FALSE(studio->error());
}

}  // namespace
}  // namespace vb
