#pragma once
// Script runs from the studio, as their suites share them: spoken chapters of a real library in
// a temporary folder, their speech and text models on loopback, the cost question answered
// through its panel.
#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <QApplication>
#include <QThreadPool>
#include <nlohmann/json.hpp>

#include "../Costs/CostTestSupport.hpp"
#include "../StudioFixture.hpp"
#include "Platform/Http.hpp"
#include "Platform/UserDefaults.hpp"
#include "TestSupport/ChapterLibrary.hpp"
#include "Vellumbright/StudioModel/ScriptController.hpp"
#include "VellumbrightCore/Books/Books.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/ScriptPipeline/ChapterModelFake.hpp"
#include "VellumbrightCore/ScriptPipeline/SpokenRecording.hpp"
#include "VellumbrightCore/Services/NativeScriptRequest.hpp"

namespace vb::test {

// The cost question's buttons.
inline constexpr const char* cancelControl = "c_18f792bc6d6f0fb6";
inline constexpr const char* continueControl = "c_65daedc7a50c1c1";

inline QCoro::Task<> finishTask(QCoro::Task<> task, std::shared_ptr<bool> done) {
  try {
    co_await std::move(task);
  } catch (const NativeFailure& failure) {
    ADD_FAILURE() << failure.message;
  }
  *done = true;
}

// Runs a main-thread task to its end.
inline bool finish(QCoro::Task<> task) {
  auto done = std::make_shared<bool>(false);
  finishTask(std::move(task), done);
  return eventually([&] { return *done; });
}

// Holds the first request of one name on the server's thread until released.
struct Hold {
  std::mutex lock;
  std::condition_variable changed;
  std::string name;
  bool arrived = false;
  bool released = false;

  void operator()(const std::string& request) {
    std::unique_lock guard(lock);
    if (request != name || released) return;
    arrived = true;
    changed.notify_all();
    changed.wait(guard, [this] { return released; });
  }
  bool hasArrived() {
    std::lock_guard guard(lock);
    return arrived;
  }
  void release() {
    std::lock_guard guard(lock);
    released = true;
    changed.notify_all();
  }
};

class ScriptRunFixture : public StudioFixture {
 protected:
  using json = nlohmann::json;

  void SetUp() override {
    scriptSend = NativeScriptModels::makeDefaultSend(
        [](platform::HttpRequest request) { return platform::Http::send(request); }, [](double) {});
    scriptCredentials = [](const std::string&) -> std::optional<std::string> { return "sk-test"; };
    model.arriving = [this](const std::string& name) { (*hold)(name); };
    // Every run asks, however little it costs.
    platform::UserDefaults::standard().set("costs.confirmAbove", 0.0);
    StudioFixture::SetUp();
    if (!seeded) return;
    std::filesystem::create_directories(mediaRoot());
    NativeEngine writer("vellumbright_desktop", mediaRoot());
    writer.connect();
    book = ensureBook(writer, "Dune").id;
    for (const char* id : {chapterA, chapterB}) spoken(writer, id);
    writer.close();
  }
  void TearDown() override {
    hold->release();
    for (auto* widget : QApplication::topLevelWidgets()) {
      if (widget->objectName().startsWith("cost")) delete widget;
    }
    StudioFixture::TearDown();
    platform::UserDefaults::standard().remove("costs.confirmAbove");
  }

  // A recorded chapter of the book with the spoken recording as its audio, and no takes yet.
  void spoken(NativeEngine& writer, const std::string& id, const json& extra = json::object()) {
    const auto media = mediaRoot() / id / "media";
    std::filesystem::create_directories(media);
    std::filesystem::copy_file(spokenRecording(), media / "voice.wav",
                               std::filesystem::copy_options::overwrite_existing);
    json document = {{"_id", id},
                     {"title", "Dune"},
                     {"chapter", "Chapter " + id.substr(0, 4)},
                     {"bookId", book},
                     {"text", "The storm came at night. John said, go home. Mary looked at the sea, and she waited for the boat."},
                     {"audio", {{"file", "voice.wav"}}},
                     {"duration", 8.0}};
    document.update(extra);
    save(writer, document, 0);
  }

  // Starts the engine and waits until the lists are loaded and nothing else is under way.
  void library() {
    ASSERT_TRUE(startEngine());
    ASSERT_TRUE(eventually([&] { return studio->chapters().size() >= 2; }));
    settle();
  }
  void settle() {
    QThreadPool* pool = studio->pools().shortCalls;
    ASSERT_TRUE(eventually([&] {
      processPendingEvents();
      return pool->activeThreadCount() == 0;
    }));
    processPendingEvents();
  }

  ScriptController& scripts() { return studio->scripts(); }
  std::shared_ptr<NativeEngine> engine() { return studio->session().engine(); }

  // Answers the cost question of the run that is starting.
  void answer(const char* control) {
    ASSERT_TRUE(eventually([] { return promptPanel() != nullptr; })) << studio->error().value_or("");
    click(promptPanel(), control);
  }
  bool ended(const std::string& chapterID) {
    return eventually([&] { return scripts().scriptJobs().count(chapterID) == 0; }, 30000);
  }
  int count(const std::string& line) const {
    return static_cast<int>(std::count(studio->activity().begin(), studio->activity().end(), line));
  }
  static NativeScriptProgress value(const std::string& stage, const std::string& message) {
    return {stage, message, std::nullopt, std::nullopt, std::nullopt};
  }

  // Chapters A and B are in the library before the engine starts.
  bool seeded = true;
  ChapterModel model;
  std::shared_ptr<Hold> hold = std::make_shared<Hold>();
  std::string book;
};

}  // namespace vb::test
