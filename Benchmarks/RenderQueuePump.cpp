// The render queue drained end to end: 2,000 waiting takes of one chapter over five fake bridges
// on loopback (job limits 1, 2, 4, 8 and 16, all in one group; half the takes target the group,
// half a single server, shared out by their limits), the real transport, and a completion step that copies a file in place
// of the finishing encode. The clock moves 5 s per pass; a bridge reports a job "queued" for
// 10 s, "running" for 60 s, then "completed".
//
// Reported: pass wall time (p50, p95, max), the simulated drain time against the floor the
// limits allow, the passes until all 31 slots are busy, and the largest gap between two checks
// of one job. The run fails when a client reference is POSTed other than once, a bridge holds
// more jobs than its limit, or a job is checked twice within 20 s. A second run adds 20,000
// finished jobs and runs 240 passes (20 simulated minutes), whose p95 must stay under 1.5 times
// a raw read and parse of every render job in the same run.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "VellumbrightCore/Bridge/FakeBridge/FakeBridge.hpp"
#include "VellumbrightCore/Bridge/RenderCompletionHandOver.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderJobs.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderPump.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderTransport.hpp"
#include "VellumbrightCore/RenderQueue/RenderWorkers.hpp"
#include "VellumbrightCore/Services/NativeRenderConfiguration.hpp"
#include "RenderJobReads.hpp"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int takes = 2'000;
constexpr int finishedJobs = 20'000;
constexpr double passSeconds = 5;
const char* const chapterID = "3f2c8a1e-6b7d-4e59-9a0c-1d2e3f4a5b6c";
const std::vector<int> limits = {1, 2, 4, 8, 16};

std::string jobID(int n) { return fmt::format("00000000-0000-4000-8000-{:012d}", n); }

// One fake bridge and what it saw, by the fake clock.
struct Farm {
  std::atomic<double> clock{1'800'000'000.0};
  std::vector<std::unique_ptr<vb::test::FakeBridge>> bridges;
  std::mutex mutex;
  std::map<std::string, double> postedAt;
  std::map<std::string, std::vector<double>> checks;

  explicit Farm(vb::NativeRenderConfiguration& configuration) {
    for (std::size_t i = 0; i < limits.size(); ++i) {
      bridges.push_back(std::make_unique<vb::test::FakeBridge>(std::nullopt, [this] { return clock.load(); }));
      vb::test::FakeBridge* fake = bridges.back().get();
      fake->rule([this, fake](const vb::test::FakeBridgeRequest& request, double now)
                     -> std::optional<vb::test::FakeBridgeReply> {
        if (request.method == "POST" && request.path == "/jobs") {
          std::string reference;
          for (const auto& part : request.parts)
            if (part.name == "client_ref") reference = part.content;
          std::lock_guard lock(mutex);
          postedAt[reference] = now;
          vb::test::FakeBridgeReply reply;
          reply.storeJob = true;
          reply.jobID = reference;
          return reply;
        }
        if (request.method == "GET" && request.path.rfind("/jobs/", 0) == 0) {
          const std::string id = request.path.substr(6);
          double since = now;
          {
            std::lock_guard lock(mutex);
            checks[id].push_back(now);
            if (auto posted = postedAt.find(id); posted != postedAt.end()) since = posted->second;
          }
          const double age = now - since;
          const std::string word = age < 10 ? "queued" : age < 70 ? "running" : "completed";
          if (word == "completed") fake->setJob(id, "completed");
          return vb::test::FakeBridgeReply::with(200, json{{"status", word}}.dump());
        }
        return std::nullopt;
      });
      vb::NativeRenderServer server;
      server.id = fmt::format("S{}", limits[i]);
      server.name = server.id;
      server.group = "Farm";
      server.address = fake->address();
      server.maxJobs = limits[i];
      configuration.servers.push_back(server);
    }
  }

  int busy() const {
    int total = 0;
    for (const auto& fake : bridges) total += fake->unfinished();
    return total;
  }
};

struct Library {
  std::filesystem::path root;
  std::unique_ptr<vb::NativeEngine> engine;

  explicit Library(std::atomic<double>& clock) {
    root = std::filesystem::temp_directory_path() / fmt::format("vb-pump-bench-{}-{}", ::getpid(), counter()++);
    std::filesystem::create_directories(root);
    vb::NativeEngineOptions options;
    options.now = [&clock] { return clock.load(); };
    engine = std::make_unique<vb::NativeEngine>("vellumbright_desktop", root, options);
    engine->connect();
  }
  ~Library() {
    engine->close();
    engine.reset();
    std::error_code error;
    std::filesystem::remove_all(root, error);
  }
  static int& counter() {
    static int value = 0;
    return value;
  }
};

// Takes sent to one server are shared out in proportion to the servers' limits, so no server
// is left with more than its share of the work.
std::string singleServer(int k) {
  int slot = k % 31;
  for (int limit : limits) {
    if (slot < limit) return fmt::format("S{}", limit);
    slot -= limit;
  }
  return "S16";
}

void insertAll(vb::NativeEngine& engine, std::vector<json>& documents) {
  for (std::size_t start = 0; start < documents.size(); start += 500) {
    json batch = json::array();
    for (std::size_t i = start; i < std::min(documents.size(), start + 500); ++i) batch.push_back(documents[i]);
    engine.command({{"insert", "native_render_jobs"}, {"documents", batch}});
  }
  documents.clear();
}

void fillLibrary(vb::NativeEngine& engine, double now, bool withFinished) {
  json shots = json::array();
  for (int n = 0; n < takes; ++n)
    shots.push_back({{"id", fmt::format("take-{}", n)},
                     {"number", n + 1},
                     {"title", fmt::format("Take {}", n + 1)},
                     {"role", "NARRATOR"},
                     {"mode", "VOICE_OVER"},
                     {"start", n * 4.0},
                     {"end", n * 4.0 + 4},
                     {"text", "A line of the chapter read over the picture."}});
  vb::save(engine,
           {{"_id", chapterID}, {"title", "Bench"}, {"chapter", "Chapter 1"}, {"shots", shots}, {"keyframes", json::array()}},
           0);
  const json plan = {{"workflow", "t2v"},
                     {"prompt", "A long shot of the harbour at dusk, boats coming in, lamps lit one by one."},
                     {"duration", 4},
                     {"aspect", "16:9"}};
  std::vector<json> documents;
  if (withFinished) {
    for (int n = 0; n < finishedJobs; ++n) {
      json done = {{"_id", fmt::format("f0000000-0000-4000-8000-{:012d}", n)},
                   {"kind", "render"},
                   {"chapter", chapterID},
                   {"take", fmt::format("take-{}", n % takes)},
                   {"status", "completed"},
                   {"serverID", "S16"},
                   {"promptId", fmt::format("old-{}", n)},
                   {"clientRef", fmt::format("old-{}", n)},
                   {"createdAt", now - 100'000 + n},
                   {"completedAt", now - 50'000 + n},
                   {"plan", plan}};
      done["plan"]["number"] = n % takes + 1;
      documents.push_back(std::move(done));
    }
    insertAll(engine, documents);
  }
  for (int n = 0; n < takes; ++n) {
    json job = {{"_id", jobID(n)},
                {"kind", "render"},
                {"chapter", chapterID},
                {"take", fmt::format("take-{}", n)},
                {"title", fmt::format("Take {}", n + 1)},
                {"status", "waiting"},
                {"target", n % 2 == 0 ? std::string("group:Farm") : "server:" + singleServer(n / 2)},
                {"createdAt", now + n * 0.001},
                {"plan", plan}};
    job["plan"]["number"] = n + 1;
    documents.push_back(std::move(job));
  }
  insertAll(engine, documents);
}


double percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(std::ceil(share * static_cast<double>(values.size()))) - 1;
  return values[std::min(index, values.size() - 1)];
}

void DrainRenderQueue(benchmark::State& state) {
  const bool withFinished = state.range(0) != 0;
  for (auto _ : state) {
    vb::NativeRenderConfiguration configuration;
    Farm farm(configuration);
    Library library(farm.clock);
    auto& engine = *library.engine;
    fillLibrary(engine, farm.clock.load(), withFinished);
    const auto source = library.root / "raw.mp4";
    std::ofstream(source) << std::string(64 * 1024, 'v');

    std::atomic<int> completed{0};
    {
      auto guard = engine.serialise();
      engine.state<vb::RenderCompletionHandOver>().complete =
          [&](vb::NativeEngine& engine, const json& job, const vb::NativeRenderServer&, const std::string&,
              const json& fields, const vb::NativeRenderTransport&, const vb::platform::HttpRequest&, std::stop_token) {
            const std::string id = job.at("_id").get<std::string>();
            std::filesystem::copy_file(source, library.root / ("render-" + id + ".mp4"),
                                       std::filesystem::copy_options::overwrite_existing);
            json written = fields;
            written["status"] = "completed";
            written["completedAt"] = engine.now();
            auto guard = engine.serialise();
            vb::updateRender(engine, id, written);
            ++completed;
            return true;
          };
    }

    const vb::NativeRenderTransport transport({}, {}, [](const std::string&) { return std::optional<std::string>(); });
    const double start = farm.clock.load();
    std::vector<double> passes;
    int passesToFill = -1;
    // With the finished jobs only the pass time is measured: 20 simulated minutes of passes.
    const std::size_t passLimit = withFinished ? 240 : 10'000;
    while (completed.load() < takes && passes.size() < passLimit) {
      farm.clock = farm.clock.load() + passSeconds;
      const auto began = Clock::now();
      vb::pumpRenderQueue(engine, configuration, transport);
      passes.push_back(std::chrono::duration<double>(Clock::now() - began).count());
      vb::waitForRenderWorkers(engine);
      if (passesToFill < 0 && farm.busy() == 31) passesToFill = static_cast<int>(passes.size());
    }
    const double drained = farm.clock.load() - start;

    double largestGap = 0, smallestGap = 1e9;
    for (const auto& [id, times] : farm.checks)
      for (std::size_t i = 1; i < times.size(); ++i) {
        largestGap = std::max(largestGap, times[i] - times[i - 1]);
        smallestGap = std::min(smallestGap, times[i] - times[i - 1]);
      }
    int wrongPosts = 0;
    for (int n = 0; n < takes; ++n) {
      int posts = 0;
      for (const auto& fake : farm.bridges) posts += fake->posts(jobID(n));
      // A run cut short leaves takes unsent; none may be sent twice.
      if (posts > 1 || (!withFinished && posts != 1)) ++wrongPosts;
    }
    int overLimit = 0;
    for (std::size_t i = 0; i < limits.size(); ++i)
      if (farm.bridges[i]->maxUnfinished() > limits[i]) ++overLimit;
    double raw = 0;
    if (withFinished) {
      std::vector<double> reads;
      for (int i = 0; i < 5; ++i) reads.push_back(vb::bench::rawRenderJobReadSeconds(library.root));
      raw = percentile(reads, 0.5);
    }

    const double floor = std::max(std::ceil(takes / 4.0) * passSeconds, std::ceil(takes / 31.0) * 70.0);
    state.counters["pass_p50_ms"] = percentile(passes, 0.5) * 1000;
    state.counters["pass_p95_ms"] = percentile(passes, 0.95) * 1000;
    state.counters["pass_max_ms"] = percentile(passes, 1.0) * 1000;
    state.counters["passes"] = static_cast<double>(passes.size());
    state.counters["drain_s"] = drained;
    state.counters["drain_vs_floor"] = drained / floor;
    state.counters["passes_to_fill_31"] = passesToFill;
    state.counters["largest_check_gap_s"] = largestGap;
    state.counters["smallest_check_gap_s"] = smallestGap;
    if (withFinished) {
      state.counters["raw_read_ms"] = raw * 1000;
      state.counters["p95_vs_raw"] = raw > 0 ? percentile(passes, 0.95) / raw : 0;
    }
    if (!withFinished && completed.load() < takes)
      state.SkipWithError(fmt::format("only {} of {} jobs completed", completed.load(), takes).c_str());
    else if (wrongPosts > 0)
      state.SkipWithError(fmt::format("{} client references were not POSTed exactly once", wrongPosts).c_str());
    else if (overLimit > 0)
      state.SkipWithError(fmt::format("{} bridges held more jobs than their limit", overLimit).c_str());
    else if (smallestGap < vb::renderCheckInterval)
      state.SkipWithError(fmt::format("a job was checked twice within {} s", smallestGap).c_str());
    else if (withFinished && percentile(passes, 0.95) >= 1.5 * raw)
      state.SkipWithError("a pass's p95 is not under 1.5 times the raw read of every render job");
  }
}

}  // namespace

BENCHMARK(DrainRenderQueue)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK_MAIN();
