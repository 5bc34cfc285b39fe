#pragma once
// What the take media, audio batch and voice suites share: audio and video players that only
// remember what they were asked (tests never play media), a way to run a studio task to its end
// while catching what it throws, and a chapter of takes with clips and renders in the library.
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QThreadPool>
#include <QCoro/QCoroTask>
#include <nlohmann/json.hpp>

#include "../StudioFixture.hpp"
#include "TestSupport/ChapterLibrary.hpp"
#include "Vellumbright/StudioModel/AudioPlayer.hpp"
#include "Vellumbright/StudioModel/VideoPlayer.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb::test {

// What one fake audio player was asked, and what it answers.
struct FakeAudio {
  AudioSource source;
  bool prepares = true;
  bool starts = true;
  bool playing = false;
  double time = 0;
  double length = 3;
  int plays = 0;
  int pauses = 0;
  int stops = 0;
};

class FakeAudioPlayer : public AudioPlayer {
 public:
  explicit FakeAudioPlayer(std::shared_ptr<FakeAudio> state) : state_(std::move(state)) {}
  bool prepare() override { return state_->prepares; }
  bool play() override {
    ++state_->plays;
    if (!state_->starts) return false;
    state_->playing = true;
    return true;
  }
  void pause() override {
    ++state_->pauses;
    state_->playing = false;
  }
  void stop() override {
    ++state_->stops;
    state_->playing = false;
    state_->time = 0;
  }
  bool playing() const override { return state_->playing; }
  double currentTime() const override { return state_->time; }
  void setCurrentTime(double seconds) override { state_->time = seconds; }
  double duration() const override { return state_->length; }

 private:
  std::shared_ptr<FakeAudio> state_;
};

// Every fake audio player made, in order; sources named in `unopenable` fail to open.
struct FakeAudioPlayers {
  std::vector<std::shared_ptr<FakeAudio>> made;
  std::set<std::string> unopenable;  // file names, data or addresses
  bool refusesStart = false;
  bool refusesPrepare = false;

  AudioPlayerMaker maker() {
    return [this](const AudioSource& source) -> std::unique_ptr<AudioPlayer> {
      const std::string name = source.kind == AudioSource::Kind::file   ? source.file.filename().string()
                               : source.kind == AudioSource::Kind::data ? source.data
                                                                        : source.url;
      if (unopenable.count(name)) throw NativeFailure("“" + name + "” could not be opened.");
      auto state = std::make_shared<FakeAudio>();
      state->source = source;
      state->starts = !refusesStart;
      state->prepares = !refusesPrepare;
      made.push_back(state);
      return std::make_unique<FakeAudioPlayer>(state);
    };
  }
  FakeAudio& last() { return *made.back(); }
};

// A video player whose length and position the test sets.
struct FakeVideo {
  bool playing = false;
  double length = 0;
  double position = 0;
  int plays = 0;
  int pauses = 0;
  int seeks = 0;
};

class SettableVideoPlayer : public VideoPlayer {
 public:
  explicit SettableVideoPlayer(std::shared_ptr<FakeVideo> state) : state_(std::move(state)) {}
  void load(const std::filesystem::path&) override {}
  void play() override {
    ++state_->plays;
    state_->playing = true;
  }
  void pause() override {
    ++state_->pauses;
    state_->playing = false;
  }
  bool playing() const override { return state_->playing; }
  double duration() const override { return state_->length; }
  double position() const override { return state_->position; }
  void seekToStart() override {
    ++state_->seeks;
    state_->position = 0;
  }

 private:
  std::shared_ptr<FakeVideo> state_;
};

// Runs a studio task to its end, keeping what it throws.
template <class T>
struct Finished {
  bool done = false;
  std::optional<T> value;
  std::optional<std::string> failure;
};

template <class T>
QCoro::Task<> collect(QCoro::Task<T> task, std::shared_ptr<Finished<T>> into) {
  try {
    into->value = co_await std::move(task);
  } catch (const NativeFailure& failure) {
    into->failure = failure.message;
  } catch (const std::exception& failure) {
    into->failure = failure.what();
  }
  into->done = true;
}

inline QCoro::Task<> collectVoid(QCoro::Task<> task, std::shared_ptr<Finished<bool>> into) {
  try {
    co_await std::move(task);
    into->value = true;
  } catch (const NativeFailure& failure) {
    into->failure = failure.message;
  } catch (const std::exception& failure) {
    into->failure = failure.what();
  }
  into->done = true;
}

// The outcome of a task without a value: `value` is set on success.
inline std::shared_ptr<Finished<bool>> run(QCoro::Task<> task, int milliseconds = 20000) {
  auto finished = std::make_shared<Finished<bool>>();
  collectVoid(std::move(task), finished);
  eventually([&] { return finished->done; }, milliseconds);
  return finished;
}

template <class T>
std::shared_ptr<Finished<T>> run(QCoro::Task<T> task, int milliseconds = 20000) {
  auto finished = std::make_shared<Finished<T>>();
  collect<T>(std::move(task), finished);
  eventually([&] { return finished->done; }, milliseconds);
  return finished;
}

// A studio with its engine started, and helpers that store a chapter and read it back.
class StudioMediaFixture : public StudioFixture {
 protected:
  void SetUp() override {}  // each test makes its studio after choosing its players

  void open() {
    makeStudio();
    ASSERT_TRUE(startEngine());
    // The reload and the take-audio load that follow the start finish first.
    QThreadPool* pool = studio->pools().shortCalls;
    ASSERT_TRUE(eventually([&] {
      const bool idle = pool->activeThreadCount() == 0;
      processPendingEvents();
      return idle && pool->activeThreadCount() == 0;
    }));
    baseline = timers->sleepers();
  }
  // The session's own loops sleeping on the clock once it is open.
  int baseline = 0;
  std::shared_ptr<NativeEngine> engine() { return studio->session().engine(); }
  std::filesystem::path mediaFolder(const std::string& chapterID = chapterA) const {
    return mediaRoot() / chapterID / "media";
  }
  void put(const std::string& name, const std::string& bytes = "x", const std::string& chapterID = chapterA) {
    writeFile(mediaFolder(chapterID) / name, bytes);
  }
  void store(const nlohmann::json& document) {
    std::int64_t revision = 0;
    try {
      revision = load(*engine(), document["_id"].get<std::string>()).revision;
    } catch (const std::exception&) {
    }
    save(*engine(), document, revision);
  }
  nlohmann::json stored(const std::string& chapterID = chapterA) { return load(*engine(), chapterID).project; }
  // Selects the chapter and shows its takes as the grid would.
  void select(const std::string& chapterID, const std::optional<std::string>& takeID) {
    studio->setSelectedChapterID(chapterID);
    ASSERT_TRUE(run(studio->loadTakes())->done);
    studio->setSelectedTakeID(takeID);
  }
};

}  // namespace vb::test
