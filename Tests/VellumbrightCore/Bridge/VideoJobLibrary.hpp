#pragma once
// A library with one chapter of takes that have keyframes, a fake bridge that takes keyframe
// uploads and image-to-video jobs, and a render configuration naming it: what the single-take
// video job suites start from.
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "TestSupport/ChapterLibrary.hpp"
#include "VellumbrightCore/Bridge/FakeBridge/FakeBridge.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderTransport.hpp"
#include "VellumbrightCore/Services/NativeRenderConfiguration.hpp"

namespace vb::test {

class VideoJobLibrary {
 public:
  static constexpr const char* key = "bridge-key";

  explicit VideoJobLibrary(int takes = 6) : bridge(std::string(key), [this] { return library.clock; }) {
    nlohmann::json project = chapterDocument(chapterA, takes);
    project["shots"][0]["title"] = "Dawn";
    project["shots"][0]["start"] = 0;
    project["shots"][0]["end"] = 4.5;
    for (int i = 0; i < takes; ++i) {
      project["shots"][i]["videoPrompt"] = "  Sunrise over the bay\n";
      const std::string name = "k" + std::to_string(i) + ".png";
      project["keyframes"].push_back({{"id", "k" + std::to_string(i)}, {"shotId", takeID(i)}, {"file", name}});
      library.media(chapterA, name, "PNG" + std::to_string(i));
    }
    save(*library.engine, project, 0);
    // Uploads are stored under a name of the bridge's own; jobs get the id "remote-<client_ref>".
    bridge.rule([this](const FakeBridgeRequest& request, double) -> std::optional<FakeBridgeReply> {
      if (watch) watch(request);
      if (request.method == "POST" && request.path == "/v1/uploads" && !request.parts.empty())
        return FakeBridgeReply::with(200, nlohmann::json{{"filename", "in-" + request.parts[0].filename}}.dump());
      if (request.method == "POST" && request.path == "/v1/jobs") {
        const auto body = nlohmann::json::parse(request.body, nullptr, false);
        return FakeBridgeReply::with(200, nlohmann::json{{"id", "remote-" + body.value("client_ref", "")}}.dump());
      }
      return std::nullopt;
    });
    configuration.servers = {server("box", "Box", bridge.base(), 2)};
  }

  static std::string takeID(int index) { return "take-" + std::to_string(index); }

  static NativeRenderServer server(const std::string& id, const std::string& name, const std::string& address,
                                   int maxJobs, const std::string& group = "") {
    NativeRenderServer entry;
    entry.id = id;
    entry.name = name;
    entry.address = address;
    entry.maxJobs = maxJobs;
    entry.group = group;
    return entry;
  }

  // Every bridge key is the fake bridge's.
  NativeRenderTransport::Credentials credentials() const {
    return [](const std::string&) { return std::optional<std::string>(key); };
  }

  std::vector<nlohmann::json> jobs(const nlohmann::json& filter = nlohmann::json::object()) {
    return library.rows("native_render_jobs", filter);
  }
  nlohmann::json job(const std::string& id) {
    auto found = jobs({{"_id", id}});
    return found.empty() ? nlohmann::json() : found.front();
  }
  void insertJob(const nlohmann::json& job) {
    library.engine->command({{"insert", "native_render_jobs"}, {"documents", nlohmann::json::array({job})}});
  }
  // A job as the queue keeps it while it waits for a slot of `target`.
  nlohmann::json waitingJob(const std::string& id, int take, const std::string& target = "server:box") {
    return {{"_id", id},
            {"kind", "video"},
            {"chapter", chapterA},
            {"take", takeID(take)},
            {"title", "Video · Take"},
            {"status", "waiting-local"},
            {"message", "Waiting for a free slot in the selected render target."},
            {"endpoint", bridge.base()},
            {"credentialAccount", "render-server-box"},
            {"target", target},
            {"inputPrompt", "Sunrise over the bay"},
            {"inputDuration", 2.5},
            {"inputFrame", "k" + std::to_string(take) + ".png"}};
  }

  void setTake(int index, const std::string& field, const nlohmann::json& value) {
    auto loaded = load(*library.engine, chapterA);
    loaded.project["shots"][index][field] = value;
    save(*library.engine, loaded.project, loaded.revision);
  }

  // The client references of the job requests that reached the bridge, in order.
  std::vector<std::string> submitted() const {
    std::vector<std::string> refs;
    for (const auto& request : bridge.log())
      if (request.method == "POST" && request.path == "/v1/jobs")
        refs.push_back(nlohmann::json::parse(request.body, nullptr, false).value("client_ref", ""));
    return refs;
  }
  int uploads() const {
    int count = 0;
    for (const auto& request : bridge.log()) count += request.path == "/v1/uploads";
    return count;
  }

  ChapterLibrary library;
  // Sees each upload and job request that the fake bridge answers by default, before the answer.
  std::function<void(const FakeBridgeRequest&)> watch;
  FakeBridge bridge;
  NativeRenderConfiguration configuration;
};

}  // namespace vb::test
