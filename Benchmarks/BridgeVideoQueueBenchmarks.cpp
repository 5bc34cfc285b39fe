// The single-take video queue on a real library of 10,000 video jobs with render plans: one
// dispatch pass over 2,000 waiting jobs whose servers are all full, against one raw sqlite3 read
// and parse of every video job in the same run (the pass should stay within 3 times that); and
// the studio's job list, against the same hundred lines read in plain SQL (within 2 times).
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "VellumbrightCore/Bridge/NativeRenderJobs.hpp"
#include "VellumbrightCore/Bridge/NativeVideoQueue.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Services/NativeRenderConfiguration.hpp"

namespace {

using vb::Document;

constexpr int jobCount = 10'000;
constexpr int waitingCount = 2'000;
constexpr int servers = 4;
constexpr int slots = 2;

Document job(int n) {
  Document document = {{"_id", fmt::format("job-{:05}", n)},
                       {"kind", "video"},
                       {"chapter", fmt::format("chapter-{:03}", n % 40)},
                       {"take", fmt::format("take-{:05}", n)},
                       {"title", fmt::format("Video · Take {}", n)},
                       {"message", "Submitted to the bridge."},
                       {"endpoint", fmt::format("http://10.0.0.{}:8189", n % servers)},
                       {"credentialAccount", fmt::format("render-server-s{}", n % servers)},
                       {"createdAt", 1'800'000'000.0 + n},
                       {"inputPrompt", std::string(600, static_cast<char>('a' + n % 26))},
                       {"inputDuration", 4.5},
                       {"plan", {{"workflow", "i2v"}, {"duration", 4.5}, {"prompt", std::string(400, 'p')}}}};
  if (n < waitingCount) {
    document["status"] = "waiting-local";
    document["target"] = "group:farm";
    document.erase("endpoint");
  } else if (n < waitingCount + servers * slots) {
    document["status"] = "running";
    document["serverID"] = fmt::format("s{}", n % servers);
  } else {
    document["status"] = "completed";
    document["serverID"] = fmt::format("s{}", n % servers);
  }
  return document;
}

struct Library {
  std::filesystem::path root;
  std::unique_ptr<vb::NativeEngine> engine;
  sqlite3* raw = nullptr;
  vb::NativeRenderConfiguration configuration;

  Library() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vb-video-queue-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    root = pattern;
    engine = std::make_unique<vb::NativeEngine>("vellumbright_desktop", root);
    engine->connect();
    for (int start = 0; start < jobCount; start += 1000) {
      Document documents = Document::array();
      for (int n = start; n < start + 1000; ++n) documents.push_back(job(n));
      engine->command({{"insert", "native_render_jobs"}, {"documents", std::move(documents)}});
    }
    for (int s = 0; s < servers; ++s) {
      vb::NativeRenderServer server;
      server.id = fmt::format("s{}", s);
      server.name = server.id;
      server.group = "farm";
      server.address = fmt::format("http://10.0.0.{}:8189", s);
      server.maxJobs = slots;
      configuration.servers.push_back(server);
    }
    const auto file = root / "Library" / "vellumbright_desktop.sqlite3";
    if (sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
      throw std::runtime_error("cannot open the library file");
  }
  ~Library() {
    sqlite3_close_v2(raw);
    engine->close();
    std::filesystem::remove_all(root);
  }
};

Library& library() {
  static Library shared;
  return shared;
}

void DispatchPassWithEverySlotFull(benchmark::State& state) {
  auto& lib = library();
  const vb::NativeRenderTransport::Credentials credentials = [](const std::string&) {
    return std::optional<std::string>();
  };
  const vb::NativeVideoSend send = [](const vb::platform::HttpRequest&) -> std::string {
    throw std::runtime_error("a full farm takes no job");
  };
  for (auto _ : state) vb::dispatchVideoQueue(*lib.engine, lib.configuration, credentials, send);
}

void RawReadOfEveryVideoJob(benchmark::State& state) {
  auto& lib = library();
  for (auto _ : state) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(lib.raw,
                       "SELECT body FROM documents WHERE collection='native_render_jobs' AND "
                       "json_extract(body,'$.kind')='video' ORDER BY rowid",
                       -1, &statement, nullptr);
    std::vector<Document> documents;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      const auto* body = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
      documents.push_back(Document::parse(body, body + sqlite3_column_bytes(statement, 0)));
    }
    sqlite3_finalize(statement);
    if (documents.size() != jobCount) throw std::runtime_error("not every job was read");
    benchmark::DoNotOptimize(documents);
  }
}

void JobList(benchmark::State& state) {
  auto& lib = library();
  for (auto _ : state) {
    auto jobs = vb::renderJobs(*lib.engine);
    if (jobs.size() != 100) throw std::runtime_error("the list is not a hundred lines");
    benchmark::DoNotOptimize(jobs);
  }
}

void RawJobList(benchmark::State& state) {
  auto& lib = library();
  for (auto _ : state) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(lib.raw,
                       "SELECT json_extract(body,'$._id'),json_extract(body,'$.title'),json_extract(body,'$.status'),"
                       "json_extract(body,'$.message') FROM documents WHERE collection='native_render_jobs' "
                       "ORDER BY rowid DESC LIMIT 100",
                       -1, &statement, nullptr);
    std::vector<vb::NativeRenderJob> jobs;
    auto column = [&](int index, const char* fallback) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, index));
      return std::string(text ? text : fallback);
    };
    while (sqlite3_step(statement) == SQLITE_ROW)
      jobs.push_back({column(0, ""), column(1, "Render"), column(2, "unknown"), column(3, "")});
    sqlite3_finalize(statement);
    if (jobs.size() != 100) throw std::runtime_error("the list is not a hundred lines");
    benchmark::DoNotOptimize(jobs);
  }
}

BENCHMARK(DispatchPassWithEverySlotFull)->Unit(benchmark::kMillisecond);
BENCHMARK(RawReadOfEveryVideoJob)->Unit(benchmark::kMillisecond);
BENCHMARK(JobList)->Unit(benchmark::kMicrosecond);
BENCHMARK(RawJobList)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
