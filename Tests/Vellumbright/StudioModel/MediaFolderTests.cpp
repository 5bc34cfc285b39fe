/*
 * Runs MediaFolder inside a studio through three jobs: moving the media library to a new folder,
 * importing an earlier library, and installing Demucs. The fixture replaces the folder panel with
 * a queue of answers and records the panels, reports and install lines, so a test queues its
 * answer before it calls chooseMediaDirectory. Results arrive through the event loop, which is why
 * tests wait with eventually before they check the directory, the error or the activity. The media
 * folder and the Python path are kept in shared user defaults, and TearDown removes both so that
 * one test does not steer the next.
 */
#include "Vellumbright/StudioModel/MediaFolder.hpp"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include <QTimer>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "../StudioFixture.hpp"
#include "Platform/Crypto.hpp"
#include "Platform/UserDefaults.hpp"
#include "Platform/Wait.hpp"
#include <nlohmann/json.hpp>
#include "VellumbrightCore/Finishing/NativeVocalSeparation.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {
namespace {

namespace fs = std::filesystem;
using test::eventually;

// Tests append the old folder's path and a full stop to get the whole activity line.
const char* const copiedLine = "Media library copied and verified. Original files were retained at ";

// SHA-256 of every file under `root`, by path relative to it.
std::map<std::string, std::string> digests(const fs::path& root) {
  // Keys are relative paths in sorted order, so two trees compare equal whatever their roots or
  // the order of iteration. The library of useLibrary() gives "Covers/cover.png",
  // "a1/media/source.wav" and "a1/media/v1.mp4". Folders without files leave no entry.
  std::map<std::string, std::string> all;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      all[fs::relative(entry.path(), root).string()] = platform::Crypto::sha256FileHex(entry.path());
    }
  }
  return all;
}

// A loopback port that nothing listens on.
int closedPort() {
  // Binding to port 0, left by the zeroed address, makes the system pick a free port, and
  // getsockname reads back which one. The socket never listens and is closed before the number is
  // used, so a connection to it is refused quickly instead of timing out.
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(socket);
  return ntohs(address.sin_port);
}

// How a task ended: `value` on success or `failure` with the exception's text. `done` tells both
// from a task that has not ended yet.
template <class T>
struct Outcome {
  std::optional<T> value;
  std::optional<std::string> failure;
  bool done = false;
};

// Runs a task to its end from a plain test body while the event loop keeps turning. The lambda
// takes the task and the outcome as parameters, not captures: parameters are kept in the
// coroutine's frame, while captures would die with the temporary lambda at the end of the
// statement. The shared pointer keeps the outcome valid even if the wait gives up first, in which
// case the test fails and `done` comes back false.
template <class T>
Outcome<T> finish(QCoro::Task<T> task) {
  auto out = std::make_shared<Outcome<T>>();
  [](QCoro::Task<T> running, std::shared_ptr<Outcome<T>> kept) -> QCoro::Task<> {
    try {
      kept->value = co_await std::move(running);
    } catch (const std::exception& error) {
      kept->failure = error.what();
    }
    // Set after the try block, so a value and a failure both end the wait.
    kept->done = true;
  }(std::move(task), out);
  EXPECT_TRUE(eventually([&] { return out->done; }));
  return *out;
}

class MediaFolderTest : public test::StudioFixture {
 protected:
  MediaFolderTest() {
    // The answer is sent from a zero timer, so it arrives after the presenting call has returned,
    // as with a panel a person answers. With no answer queued it sends nullopt, the same as a
    // cancel.
    presentPanel = [this](const FilePanel& panel, FilePanels::Answer answer) {
      shown.push_back(panel);
      std::optional<fs::path> next;
      if (!answers.empty()) {
        next = answers.front();
        answers.pop_front();
      }
      QTimer::singleShot(0, [answer, next] { answer(next); });
    };
    reportPanel = [this](const std::string& controlID, const std::string& value) {
      reports.emplace_back(controlID, value);
    };
  }
  void SetUp() override {
    test::StudioFixture::SetUp();
    // Keeps the sequence of distinct install lines: the signal also fires for other changes, so a
    // repeat of the last line is skipped, and so is a moment without any line.
    QObject::connect(&media(), &MediaFolder::settingsSideChanged, [this] {
      if (media().demucsInstall() && (lines.empty() || lines.back() != *media().demucsInstall())) {
        lines.push_back(*media().demucsInstall());
      }
    });
  }
  void TearDown() override {
    test::StudioFixture::TearDown();
    // Written through setMediaDirectory; the Python key below is written by one of the failed
    // install cases.
    platform::UserDefaults::standard().remove("native.mediaDirectory");
    platform::UserDefaults::standard().remove(NativeDemucsSetup::pythonKey);
  }

  MediaFolder& media() { return studio->mediaFolder(); }

  // A media library of plain files in a folder of its own, in use by the studio.
  fs::path useLibrary() {
    // Lies below `outside`, so targets such as outside/Busy are siblings of the library, neither
    // inside it nor around it.
    const fs::path source = outside.path() / "Old Drive" / "Library";
    test::writeFile(source / "a1" / "media" / "source.wav", std::string(3000, 'w'));
    test::writeFile(source / "a1" / "media" / "v1.mp4", std::string(9000, 'v'));
    test::writeFile(source / "Covers" / "cover.png", "png");
    studio->setMediaDirectory(source.string());
    return source;
  }

  // Taken from the front, one for each panel; nullopt stands for a cancelled panel.
  std::deque<std::optional<fs::path>> answers;
  std::vector<FilePanel> shown;
  // Pairs of control ID and answer, where the answer is "confirm" or "cancel".
  std::vector<std::pair<std::string, std::string>> reports;
  std::vector<std::string> lines;
  test::TempDir outside;
};

// ---- The media library's folder

TEST_F(MediaFolderTest, NothingHappensWhileAnEngineRuns) {
  ASSERT_TRUE(startEngine());
  const auto before = studio->mediaDirectory();
  // Queued so that a panel opened by mistake would get a usable folder and the directory check
  // below would notice the move.
  answers.push_back(outside.path());
  media().chooseMediaDirectory();
  test::processPendingEvents();
  EXPECT_TRUE(shown.empty());
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(studio->mediaDirectory(), before);
  EXPECT_FALSE(studio->relocatingMedia());
}

TEST_F(MediaFolderTest, AMissingCurrentFolderAsksForItsDrive) {
  // This folder is never created, so it looks like a drive that is not connected. The error has to
  // come before any panel is shown.
  studio->setMediaDirectory((outside.path() / "Unplugged").string());
  media().chooseMediaDirectory();
  test::processPendingEvents();
  EXPECT_EQ(studio->error(), "Reconnect the current media drive before copying the library.");
  EXPECT_TRUE(shown.empty());
}

TEST_F(MediaFolderTest, AFolderThatIsNotEmptyIsRefusedAndTheOldFolderStays) {
  const fs::path source = useLibrary();
  const fs::path busy = outside.path() / "Busy";
  test::writeFile(busy / "keep.txt", "mine");
  answers.push_back(busy);
  media().chooseMediaDirectory();
  // The folder is judged only after the panel's answer arrives, so the error has to be awaited.
  // The running studio and the stored default must then both still name the old folder.
  ASSERT_TRUE(eventually([&] { return studio->error().has_value(); }));
  EXPECT_EQ(studio->error(), "Choose an empty folder so existing files cannot be overwritten.");
  EXPECT_EQ(studio->mediaDirectory(), source.string());
  EXPECT_EQ(platform::UserDefaults::standard().string("native.mediaDirectory"), source.string());
  EXPECT_FALSE(studio->relocatingMedia());
  EXPECT_EQ(test::readFile(busy / "keep.txt"), "mine");
}

TEST_F(MediaFolderTest, AFolderInsideTheLibraryIsRefused) {
  const fs::path source = useLibrary();
  // The inner folder is empty and would pass the emptiness rule, so this refusal can only come
  // from its place inside the library.
  fs::create_directories(source / "Inner");
  answers.push_back(source / "Inner");
  media().chooseMediaDirectory();
  ASSERT_TRUE(eventually([&] { return studio->error().has_value(); }));
  EXPECT_EQ(studio->error(), "Choose a separate folder outside the current media library.");
  EXPECT_EQ(studio->mediaDirectory(), source.string());
}

TEST_F(MediaFolderTest, AnEmptyFolderReachedThroughALinkReceivesAVerifiedCopy) {
  const fs::path source = useLibrary();
  const auto before = digests(source);
  const fs::path real = outside.path() / "New Drive" / "Media";
  fs::create_directories(real);
  const fs::path link = outside.path() / "Shortcut";
  fs::create_directory_symlink(real, link);
  answers.push_back(link);
  int announced = 0;
  // Declared after the counter and so destroyed before it, which ends the connection while the
  // counter still exists.
  QObject watching;
  QObject::connect(&media(), &MediaFolder::settingsSideChanged, &watching, [&] { ++announced; });

  media().chooseMediaDirectory();
  // Waits for the start first: right after the call the flag is still false, and waiting only for
  // false would pass before anything was copied.
  ASSERT_TRUE(eventually([&] { return studio->relocatingMedia(); }));
  ASSERT_TRUE(eventually([&] { return !studio->relocatingMedia(); }));
  EXPECT_EQ(announced, 2);
  EXPECT_FALSE(studio->error()) << *studio->error();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown.front().kind, FilePanel::Kind::folder);
  EXPECT_EQ(shown.front().title, "Choose an empty media library folder");
  EXPECT_EQ(reports, (std::vector<std::pair<std::string, std::string>>{{"c_8e3523a3dfe69993", "confirm"}}));

  EXPECT_EQ(digests(real), before);
  EXPECT_EQ(digests(source), before);
  // The setting holds the resolved folder, not the link, so it does not depend on "Shortcut"
  // staying in place.
  const std::string resolved = fs::canonical(real).string();
  EXPECT_EQ(studio->mediaDirectory(), resolved);
  EXPECT_EQ(platform::UserDefaults::standard().string("native.mediaDirectory"), resolved);
  EXPECT_EQ(studio->activity().back(), copiedLine + source.string() + ".");
}

TEST_F(MediaFolderTest, TheDefaultFolderThatDoesNotExistYetMovesAsAnEmptyLibrary) {
  // Unlike a chosen folder that is missing, which is an error, the default folder may be absent
  // and then counts as an empty library. The activity line still names it as the old place.
  ASSERT_FALSE(fs::exists(mediaRoot()));
  const fs::path chosen = outside.path() / "Fresh";
  fs::create_directories(chosen);
  answers.push_back(chosen);
  media().chooseMediaDirectory();
  ASSERT_TRUE(eventually([&] { return studio->mediaDirectory() == fs::canonical(chosen).string(); }));
  EXPECT_TRUE(fs::is_empty(chosen));
  EXPECT_EQ(studio->activity().back(), copiedLine + mediaRoot().string() + ".");
}

TEST_F(MediaFolderTest, ACancelledPanelOnlyRecordsItsAnswer) {
  const fs::path source = useLibrary();
  answers.push_back(std::nullopt);
  media().chooseMediaDirectory();
  ASSERT_TRUE(eventually([&] { return !reports.empty(); }));
  EXPECT_EQ(reports.front(), (std::pair<std::string, std::string>{"c_8e3523a3dfe69993", "cancel"}));
  EXPECT_EQ(studio->mediaDirectory(), source.string());
  EXPECT_TRUE(studio->activity().empty());
}

// ---- The earlier library

TEST_F(MediaFolderTest, TheEarlierLibraryImportChecksTheSessionAndPassesOnTheEnginesFailure) {
  // The engine is checked first, then running work; each refusal arrives as the task's exception.
  EXPECT_EQ(finish(media().importPreviousMacLibrary("mongodb://127.0.0.1:27017")).failure,
            "Start the SQLite engine first.");
  ASSERT_TRUE(startEngine());
  studio->setWorking(true);
  EXPECT_EQ(finish(media().importPreviousMacLibrary("mongodb://127.0.0.1:27017")).failure,
            "Wait for current operations to finish before importing.");
  studio->setWorking(false);

  // Records only changes of the flag, so {true, false} means it went up once and came down once,
  // even though the import failed.
  std::vector<bool> working;
  QObject watching;
  QObject::connect(studio.get(), &StudioModel::changed, &watching, [&] {
    if (working.empty() || working.back() != studio->working()) working.push_back(studio->working());
  });
  const std::string address = "mongodb://127.0.0.1:" + std::to_string(closedPort());
  const auto failed = finish(media().importPreviousMacLibrary(address));
  ASSERT_TRUE(failed.failure);
  EXPECT_FALSE(failed.failure->empty());
  // The address may hold a password: the sentence never repeats it.
  EXPECT_EQ(failed.failure->find(address), std::string::npos);
  EXPECT_EQ(working, (std::vector<bool>{true, false}));
  EXPECT_FALSE(studio->working());
  EXPECT_TRUE(studio->chapters().empty());
}

// ---- The separation tool

TEST_F(MediaFolderTest, AnInstallShowsEachLineAndRecordsItsSuccess) {
  int calls = 0;
  // The installer runs off the test's thread, so `calls` is read only after the install has ended.
  media().setInstaller([&](const MediaFolder::InstallProgress& progress, std::stop_token) {
    ++calls;
    progress("Creating a Python environment\u2026");
    progress("Installing Demucs and PyTorch\u2026");
  });
  media().installDemucs();
  // Holds as soon as installDemucs returns, before the event loop has delivered any progress.
  EXPECT_EQ(media().demucsInstall(), "Preparing\u2026");
  EXPECT_TRUE(media().installing());
  // A second request meanwhile changes nothing.
  media().installDemucs();
  ASSERT_TRUE(eventually([&] { return !media().installing(); }));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(lines, (std::vector<std::string>{"Preparing\u2026", "Creating a Python environment\u2026",
                                             "Installing Demucs and PyTorch\u2026"}));
  EXPECT_FALSE(media().demucsInstall());
  EXPECT_EQ(media().demucsInstallResult(), (MediaFolder::Outcome{"Demucs installed. Vocal removal is ready.", false}));
  EXPECT_EQ(studio->activity(), (std::vector<std::string>{"Installing Demucs for vocal removal\u2026",
                                                          "Demucs installed. Vocal removal is ready."}));
}

TEST_F(MediaFolderTest, AStoppedInstallEndsAsStoppedWithoutALine) {
  std::mutex lock;
  // The _any variant is needed because its wait accepts a stop token.
  std::condition_variable_any wake;
  bool started = false;
  media().setInstaller([&](const MediaFolder::InstallProgress& progress, std::stop_token stop) {
    progress("Creating a Python environment\u2026");
    std::unique_lock hold(lock);
    started = true;
    wake.notify_all();
    // Waits for the stop request, as a program the installer runs would be ended by it.
    wake.wait(hold, stop, [] { return false; });
    throw platform::TaskCancelled();
  });
  media().installDemucs();
  // Stopping only once the installer has started makes sure the stop reaches running work.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard hold(lock);
    return started;
  }));
  media().stopInstall();
  ASSERT_TRUE(eventually([&] { return !media().installing(); }));
  // A stop is flagged as failed in the result, yet adds nothing to the activity after the opening
  // line.
  EXPECT_EQ(media().demucsInstallResult(),
            (MediaFolder::Outcome{"Installation stopped. Install it any time in Settings \u2192 Vocal Removal.", true}));
  EXPECT_FALSE(media().demucsInstall());
  EXPECT_EQ(studio->activity(), (std::vector<std::string>{"Installing Demucs for vocal removal\u2026"}));
}

TEST_F(MediaFolderTest, AFailedInstallRecordsItsReasonOnce) {
  struct Case {
    const char* name;
    std::function<void()> setUp;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"the stand-in of an installer not built",
       [&] {
         media().setInstaller([](const MediaFolder::InstallProgress&, std::stop_token) {
           throw NativeFailure("Installing the separation tool is not built yet.");
         });
       },
       "Demucs installation failed: Installing the separation tool is not built yet."},
      {"the real installer without Python, whose sentence already says so",
       [&] { platform::UserDefaults::standard().set(NativeDemucsSetup::pythonKey, (outside.path() / "no-python").string()); },
       "Demucs installation failed: Python 3 is required. Install the python3 and python3-venv packages, then try again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new studio for each case starts with an empty activity, so the size of 2 below means the
    // opening line plus one failure line. It has to come before setUp, which sets the installer on
    // the current studio.
    makeStudio();
    c.setUp();
    media().installDemucs();
    ASSERT_TRUE(eventually([&] { return !media().installing(); }));
    ASSERT_TRUE(media().demucsInstallResult());
    EXPECT_TRUE(media().demucsInstallResult()->failed);
    EXPECT_EQ(studio->activity().back(), c.expected);
    EXPECT_EQ(studio->activity().size(), 2u);
  }
}

TEST_F(MediaFolderTest, TheSetupSheetFlagIsAnnouncedOnChangeOnly) {
  int announced = 0;
  QObject watching;
  QObject::connect(&media(), &MediaFolder::settingsSideChanged, &watching, [&] { ++announced; });
  // Three calls but two changes, since the second repeats the value; hence two announcements.
  media().setPresentingDemucsSetup(true);
  media().setPresentingDemucsSetup(true);
  EXPECT_TRUE(media().presentingDemucsSetup());
  media().setPresentingDemucsSetup(false);
  EXPECT_EQ(announced, 2);
}

}  // namespace
}  // namespace vb
