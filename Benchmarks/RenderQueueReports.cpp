// The two reports the studio asks for on every 5-second scheduler pass, the take states of one
// chapter and the queue status, over a library of 2,000 active and 20,000 finished render jobs
// whose plans carry 3,000-character prompts. Each is measured against the floor of the same
// run: a raw read and parse of every render job's body. Each must stay under 1.5 times that.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderReports.hpp"
#include "VellumbrightCore/Services/NativeRenderConfiguration.hpp"
#include "RenderJobReads.hpp"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int activeJobs = 2'000;
constexpr int finishedJobs = 20'000;
constexpr int chapters = 10;
constexpr double now = 1'800'000'000.0;
constexpr int rounds = 7;

std::string chapterID(int n) { return fmt::format("3f2c8a1e-6b7d-4e59-9a0c-{:012d}", n % chapters); }

struct Library {
  std::filesystem::path root;
  std::unique_ptr<vb::NativeEngine> engine;
  vb::NativeRenderConfiguration configuration;

  Library() {
    root = std::filesystem::temp_directory_path() / fmt::format("vb-reports-bench-{}", ::getpid());
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    vb::NativeEngineOptions options;
    options.now = [] { return now; };
    engine = std::make_unique<vb::NativeEngine>("vellumbright_desktop", root, options);
    engine->connect();
    for (int n = 0; n < 8; ++n) {
      vb::NativeRenderServer server;
      server.id = fmt::format("S{}", n);
      server.name = server.id;
      server.group = "Farm";
      server.address = fmt::format("10.0.0.{}:8189", n + 1);
      server.maxJobs = 4;
      configuration.servers.push_back(server);
    }
    configuration.falRenderEnabled = true;
    fill();
  }
  ~Library() {
    engine->close();
    engine.reset();
    std::error_code error;
    std::filesystem::remove_all(root, error);
  }

  void fill() {
    const json plan = {{"workflow", "i2v"}, {"prompt", std::string(3'000, 'p')}, {"duration", 4}, {"aspect", "16:9"}};
    std::vector<json> batch;
    auto flush = [&] {
      engine->command({{"insert", "native_render_jobs"}, {"documents", batch}});
      batch.clear();
    };
    for (int n = 0; n < finishedJobs; ++n) {
      json job = {{"_id", fmt::format("f0000000-0000-4000-8000-{:012d}", n)},
                  {"kind", "render"},
                  {"chapter", chapterID(n)},
                  {"take", fmt::format("take-{}", n % 2'000)},
                  {"status", n % 10 == 0 ? "failed" : "completed"},
                  {"serverID", fmt::format("S{}", n % 8)},
                  {"promptId", fmt::format("old-{}", n)},
                  {"clientRef", fmt::format("old-{}", n)},
                  {"createdAt", now - 200'000 + n * 5},
                  {"submittedAt", now - 200'000 + n * 5 + 1},
                  {"completedAt", now - 200'000 + n * 5 + 400},
                  {"file", fmt::format("render-{}.mp4", n)},
                  {"plan", plan}};
      batch.push_back(std::move(job));
      if (batch.size() == 500) flush();
    }
    for (int n = 0; n < activeJobs; ++n) {
      const bool sent = n < 32;
      json job = {{"_id", fmt::format("a0000000-0000-4000-8000-{:012d}", n)},
                  {"kind", "render"},
                  {"chapter", chapterID(n)},
                  {"take", fmt::format("take-{}", n)},
                  {"status", sent ? "running" : "waiting"},
                  {"target", n % 2 == 0 ? std::string("group:Farm") : fmt::format("server:S{}", n % 8)},
                  {"createdAt", now - 5'000 + n},
                  {"plan", plan}};
      if (sent) {
        job["serverID"] = fmt::format("S{}", n % 8);
        job["clientRef"] = job["_id"];
        job["promptId"] = fmt::format("p{}", n);
        job["submittedAt"] = now - 300;
      }
      batch.push_back(std::move(job));
      if (batch.size() == 500) flush();
    }
    if (!batch.empty()) flush();
  }
};


double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double timed(const std::function<void()>& body) {
  const auto start = Clock::now();
  body();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void Report(benchmark::State& state, const char* name, const std::function<void(Library&)>& report) {
  Library library;
  for (auto _ : state) {
    std::vector<double> raw, measured;
    for (int i = 0; i < rounds; ++i) {
      raw.push_back(vb::bench::rawRenderJobReadSeconds(library.root));
      measured.push_back(timed([&] { report(library); }));
    }
    const double floor = median(raw);
    const double took = median(measured);
    state.SetIterationTime(took);
    state.counters["raw_read_ms"] = floor * 1000;
    state.counters["report_ms"] = took * 1000;
    state.counters["vs_raw"] = floor > 0 ? took / floor : 0;
    if (took >= 1.5 * floor)
      state.SkipWithError(fmt::format("{} took {:.0f} ms, not under 1.5 times the raw read of every render job ({:.0f} ms)",
                                      name, took * 1000, floor * 1000)
                              .c_str());
  }
}

void TakeRenderStates(benchmark::State& state) {
  Report(state, "takeRenderStates", [](Library& library) {
    auto states = vb::takeRenderStates(*library.engine, chapterID(3));
    if (states.size() != activeJobs / chapters) throw std::runtime_error("wrong number of take states");
    benchmark::DoNotOptimize(states);
  });
}

void RenderQueueStatus(benchmark::State& state) {
  Report(state, "renderQueueStatus", [](Library& library) {
    auto status = vb::renderQueueStatus(*library.engine, library.configuration);
    if (status.queued + status.running != activeJobs) throw std::runtime_error("wrong number of active jobs");
    benchmark::DoNotOptimize(status);
  });
}

}  // namespace

BENCHMARK(TakeRenderStates)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(RenderQueueStatus)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
