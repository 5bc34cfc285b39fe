#pragma once
// What the audio batch suites share: a chapter of takes with clips and completed renders, and a
// remix encoder the test can hold at one take, so a batch can be watched and cancelled midway.
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "StudioMediaSupport.hpp"
#include "TestSupport/FinishingMedia.hpp"
#include "Platform/Wait.hpp"
#include "Vellumbright/StudioModel/AudioBatches.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderFinishing.hpp"

namespace vb::test {

// Media made once for the suite: a rendered clip with a 440 Hz tone, and a spoken take.
struct AudioBatchMedia {
  AudioBatchMedia() {
    makeRenderedClip(dir / "raw.mp4", 2, 440);
    speakTake(dir / "take.wav", "The rider came over the hill.");
  }
  TempDir dir;
};

inline const AudioBatchMedia& audioBatchMedia() {
  static const AudioBatchMedia media;
  return media;
}

// An encoder that holds its `holdAt`-th call until released, then gives up when the batch was
// stopped meanwhile (or finishes, with `finishesHeldCall`); the other calls encode for real or write a stand-in file.
struct GatedEncoder {
  std::mutex mutex;
  std::condition_variable wake;
  int calls = 0;
  int holdAt = 0;
  bool held = false;
  bool released = false;
  bool real = false;
  // The held call finishes its take even when the batch was stopped meanwhile.
  bool finishesHeldCall = false;

  NativeRenderFinishing::Encoder encoder() {
    return [this](const std::filesystem::path& raw, const std::filesystem::path& audio, double duration, const std::optional<std::filesystem::path>& background,
                  const std::filesystem::path& output, bool voice, std::stop_token stop) {
      int call = 0;
      {
        std::unique_lock lock(mutex);
        call = ++calls;
        if (call == holdAt) {
          held = true;
          wake.wait(lock, [this] { return released; });
          if (stop.stop_requested() && !finishesHeldCall) throw platform::TaskCancelled();
          stop = {};
        }
      }
      if (real) return NativeRenderFinishing::encode(raw, audio, duration, background, output, voice, stop);
      writeFile(output, "encoded");
      return false;
    };
  }
  bool isHeld() {
    std::lock_guard lock(mutex);
    return held;
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    wake.notify_all();
  }
};

class AudioBatchFixture : public StudioMediaFixture {
 protected:
  void TearDown() override {
    encoder.release();
    StudioMediaFixture::TearDown();
  }

  // A chapter of `takes` takes, take i with the clip "take-<i+1>.wav" and one completed render
  // "r<i+1>" showing the full mix of its raw render.
  nlohmann::json chapter(int takes, bool realMedia) {
    nlohmann::json document = chapterDocument(chapterA, takes);
    nlohmann::json jobs = nlohmann::json::array();
    for (int i = 0; i < takes; ++i) {
      const std::string n = std::to_string(i + 1);
      document["shots"][i]["clip"] = "take-" + n + ".wav";
      copyOrPut("take.wav", "take-" + n + ".wav", realMedia);
      copyOrPut("raw.mp4", "raw-" + n + ".mp4", realMedia);
      copyOrPut("raw.mp4", "render-r" + n + "-final.mp4", realMedia);
      jobs.push_back({{"id", "r" + n},
                      {"shotId", "take-" + std::to_string(i)},
                      {"status", "completed"},
                      {"file", "render-r" + n + "-final.mp4"},
                      {"rawFile", "raw-" + n + ".mp4"},
                      {"plan", {{"duration", 2}}},
                      {"mixes", {{"voice-video", "render-r" + n + "-final.mp4"}}}});
    }
    document["renderJobs"] = jobs;
    return document;
  }
  void copyOrPut(const std::string& from, const std::string& to, bool real) {
    if (!real) return put(to);
    std::filesystem::create_directories(mediaFolder());
    std::filesystem::copy_file(audioBatchMedia().dir.path() / from, mediaFolder() / to, std::filesystem::copy_options::overwrite_existing);
  }

  // Opens the studio on a chapter of `takes` takes with the batches' encoder behind the gate.
  void openOn(int takes, bool realMedia, const std::function<void(nlohmann::json&)>& edit = {}) {
    makeAudioPlayer = players.maker();
    open();
    nlohmann::json document = chapter(takes, realMedia);
    if (edit) edit(document);
    store(document);
    select(chapterA, "take-0");
    MusicLevelTools tools;
    encoder.real = realMedia;
    tools.remix.encoder = encoder.encoder();
    studio->audio().setTools(tools);
  }

  AudioBatches& audio() { return studio->audio(); }
  std::vector<std::string> ids(int count) {
    std::vector<std::string> all;
    for (int i = 0; i < count; ++i) all.push_back("take-" + std::to_string(i));
    return all;
  }
  std::filesystem::path shownFile(const nlohmann::json& document, int index) {
    return mediaFolder() / document["renderJobs"][index]["file"].get<std::string>();
  }

  GatedEncoder encoder;
  test::FakeAudioPlayers players;
};

}  // namespace vb::test
