// Tries the render road by hand with the studio: prepares a home folder whose default library
// holds one chapter of five voice-over takes (a tone each, made with ffmpeg), a render server
// "Box A" that is a fake bridge on 127.0.0.1, and optionally takes already on the render queue,
// then serves as that bridge until stopped. The bridge finishes each job a few seconds after it
// arrived with a test picture made with ffmpeg. Start the studio with HOME set to the folder.
//
//   build/Tests/RenderTryout HOME_FOLDER [TAKES_TO_QUEUE]
#include <stdlib.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/AppFolders.hpp"
#include "Platform/UserDefaults.hpp"
#include "TestSupport/RunProgram.hpp"
#include "VellumbrightCore/Bridge/FakeBridge/FakeBridge.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderEnqueue.hpp"
#include "VellumbrightCore/Services/NativeRenderConfiguration.hpp"

namespace {

volatile std::sig_atomic_t stopping = 0;

std::string readAll(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: RenderTryout HOME_FOLDER [TAKES_TO_QUEUE]\n";
    return 2;
  }
  const std::filesystem::path home = std::filesystem::absolute(argv[1]);
  const int queued = argc > 2 ? std::atoi(argv[2]) : 0;
  std::filesystem::create_directories(home);
  setenv("HOME", home.c_str(), 1);
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"}) unsetenv(name);
  std::signal(SIGINT, [](int) { stopping = 1; });
  std::signal(SIGTERM, [](int) { stopping = 1; });

  vb::test::FakeBridge bridge;
  const std::filesystem::path work = home / "tryout";
  std::filesystem::create_directories(work);
  vb::test::runProgram({"ffmpeg", "-nostdin", "-y", "-v", "error", "-f", "lavfi", "-i",
                        "testsrc=duration=3:size=320x180:rate=25", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                        (work / "render.mp4").string()});
  const std::string video = readAll(work / "render.mp4");

  const std::string chapterID = "3f2c8a1e-6b7d-4e59-9a0c-1d2e3f4a5b6c";
  const std::filesystem::path library = vb::platform::AppFolders::defaultMediaDirectory();
  {
    auto engine = std::make_shared<vb::NativeEngine>("vellumbright_desktop", library);
    engine->connect();
    const auto media = library / chapterID / "media";
    std::filesystem::create_directories(media);
    nlohmann::json shots = nlohmann::json::array();
    for (int i = 0; i < 5; ++i) {
      const std::string id = "take-" + std::to_string(i + 1);
      const std::string clip = "clip-" + id + ".wav";
      vb::test::runProgram({"ffmpeg", "-nostdin", "-y", "-v", "error", "-f", "lavfi", "-i",
                            "sine=frequency=" + std::to_string(330 + 110 * i) + ":duration=2", "-ac", "1", "-ar",
                            "48000", (media / clip).string()});
      shots.push_back({{"id", id}, {"number", i + 1}, {"title", "Take " + std::to_string(i + 1)},
                       {"role", "NARRATOR"}, {"mode", "VOICE_OVER"}, {"start", i * 2.0}, {"end", i * 2.0 + 2.0},
                       {"text", "The harbour lights come on one by one."}, {"clip", clip},
                       {"videoPrompt", "A harbour at dusk, lights coming on."}});
    }
    vb::save(*engine,
             {{"_id", chapterID}, {"title", "The Harbour"}, {"chapter", "Chapter 1"}, {"shots", shots},
              {"keyframes", nlohmann::json::array()}},
             0);

    vb::NativeRenderConfiguration configuration = vb::NativeRenderConfiguration().withDefaultGroup();
    vb::NativeRenderServer server;
    server.id = "a";
    server.name = "Box A";
    server.address = bridge.address();
    server.maxJobs = 3;
    configuration.servers = {server};
    configuration.active = "server:a";
    vb::platform::UserDefaults::standard().set(vb::NativeRenderConfiguration::settingKey,
                                               nlohmann::json(configuration));
    if (queued > 0) {
      std::vector<vb::NativeRenderItem> items;
      for (int i = 0; i < queued && i < 5; ++i) {
        vb::NativeRenderItem item;
        item.takeID = "take-" + std::to_string(i + 1);
        items.push_back(item);
      }
      const auto jobs = vb::enqueueRenders(*engine, chapterID, items, {}, "", configuration);
      std::cout << jobs.size() << " takes on the render queue\n";
    }
    engine->close();
  }
  std::cout << "library " << library << "\nbridge " << bridge.base() << std::endl;

  // Each job finishes 4 s after it arrived.
  std::map<std::string, std::chrono::steady_clock::time_point> arrived;
  std::size_t seen = 0;
  while (!stopping) {
    const auto log = bridge.log();
    for (; seen < log.size(); ++seen) std::cout << log[seen].method << " " << log[seen].target << std::endl;
    for (int n = 1;; ++n) {
      const std::string id = "job-" + std::to_string(n);
      const auto status = bridge.jobStatus(id);
      if (!status) break;
      if (!arrived.count(id)) arrived[id] = std::chrono::steady_clock::now();
      if (*status == "queued" && std::chrono::steady_clock::now() - arrived[id] > std::chrono::seconds(4)) {
        bridge.setVideo(id, video);
        bridge.setJob(id, "completed");
        std::cout << id << " completed" << std::endl;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return 0;
}
