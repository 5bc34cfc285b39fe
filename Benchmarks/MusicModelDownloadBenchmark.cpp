// Fetching the 53,916,935-byte music-separation checkpoint from a loopback TLS server through
// the model download (chunked writes to the partial file, progress, the move into place),
// against the same run's floor: a bare libcurl GET of the same address into a sink that
// discards every byte. The model download should stay under 1.5 times that floor.
#include <curl/curl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <httplib.h>

#include "TestSupport/TestCertificates.hpp"
#include "VellumbrightCore/Audio/NativeMusicRemoval.hpp"

namespace {

constexpr std::size_t kSize = static_cast<std::size_t>(vb::NativeMusicRemoval::checkpointSize);

struct Host {
  std::filesystem::path folder =
      std::filesystem::temp_directory_path() / fmt::format("vb-model-bench-{}", ::getpid());
  vb::test::TestCertificates certificates;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  std::string payload = std::string(kSize, '\x5a');
  int port = 0;

  Host() {
    std::filesystem::create_directories(folder);
    certificates = vb::test::makeTestCertificates(folder);
    server = std::make_unique<httplib::SSLServer>(certificates.certificate.c_str(), certificates.key.c_str());
    server->Get("/97d170e1-dbb4db15.th", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content_provider(kSize, "application/octet-stream",
                                    [this](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                      const std::size_t size = std::min<std::size_t>(length, 1 << 20);
                                      return sink.write(payload.data() + offset, size);
                                    });
    });
    port = server->bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server->listen_after_bind(); });
    while (!server->is_running()) std::this_thread::yield();
    ::setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);
  }
  ~Host() {
    server->stop();
    thread.join();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port) + "/97d170e1-dbb4db15.th"; }
};

Host& host() {
  static Host shared;
  return shared;
}

void ModelDownload(benchmark::State& state) {
  vb::NativeMusicRemoval::Download download;
  download.modelURL = host().url();
  download.caBundle = host().certificates.authority;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(vb::NativeMusicRemoval::checkpoint());
    state.ResumeTiming();
    vb::NativeMusicRemoval::prepareModel([](double fraction) { benchmark::DoNotOptimize(fraction); }, {}, download);
    if (!vb::NativeMusicRemoval::isModelDownloaded()) throw std::runtime_error("the model did not arrive");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

size_t discard(char*, size_t size, size_t count, void* seen) {
  *static_cast<std::size_t*>(seen) += size * count;
  return size * count;
}

void BareCurlDownload(benchmark::State& state) {
  const std::string url = host().url();
  const std::string authority = host().certificates.authority.string();
  for (auto _ : state) {
    CURL* curl = curl_easy_init();
    std::size_t seen = 0;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, authority.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &seen);
    if (curl_easy_perform(curl) != CURLE_OK || seen != kSize) throw std::runtime_error("bare GET failed");
    curl_easy_cleanup(curl);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

}  // namespace

BENCHMARK(ModelDownload)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BareCurlDownload)->Unit(benchmark::kMillisecond)->Iterations(5);

BENCHMARK_MAIN();
