// 2,000 bridge status requests built by the protocol and sent through the transport's fetch,
// against the same run's floor: bare libcurl GETs to the same fake bridge, a fresh easy handle
// each, asking for the same reply encodings (the fake compresses what a client accepts). Building
// and sending a bridge request should stay under 1.5 times that floor.
#include <curl/curl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "Platform/Http.hpp"
#include "VellumbrightCore/Bridge/FakeBridge/FakeBridge.hpp"
#include "VellumbrightCore/Bridge/NativeBridgeProtocol.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderTransport.hpp"
#include "VellumbrightCore/Services/NativeRenderConfiguration.hpp"

namespace {

constexpr int requests = 2'000;

struct Bridge {
  vb::test::FakeBridge fake{std::string("bench-key")};
  std::string jobID;

  Bridge() {
    vb::platform::HttpRequest submit;
    submit.method = "POST";
    submit.url = fake.base() + "/jobs";
    std::string contentType;
    submit.body = vb::platform::Http::multipart({{"client_ref", "bench", std::nullopt, std::nullopt}}, contentType);
    submit.headers = {{"Content-Type", contentType}, {"X-API-Key", "bench-key"}};
    const auto reply = vb::platform::Http::send(submit);
    if (reply.status != 200) throw std::runtime_error("the fake bridge took no job");
    jobID = "job-1";
  }
};

Bridge& bridge() {
  static Bridge shared;
  return shared;
}

void ProtocolStatusRequests(benchmark::State& state) {
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / fmt::format("vb-bridge-bench-{}", ::getpid());
  vb::NativeEngine engine("vellumbright_desktop", root);
  vb::NativeRenderServer server;
  server.id = "s1";
  server.address = bridge().fake.address();
  const vb::NativeRenderTransport transport({}, {}, [](const std::string&) {
    return std::optional<std::string>("bench-key");
  });
  for (auto _ : state) {
    for (int i = 0; i < requests; ++i) {
      const auto request = vb::bridgeStatusRequest(engine, server, bridge().jobID, transport);
      auto [body, status] = transport.fetch(request, {});
      if (status != 200) throw std::runtime_error("status " + std::to_string(status));
      benchmark::DoNotOptimize(body);
    }
  }
  std::filesystem::remove_all(root);
}

size_t keep(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

void BareCurlGets(benchmark::State& state) {
  const std::string url = bridge().fake.base() + "/jobs/" + bridge().jobID;
  for (auto _ : state) {
    for (int i = 0; i < requests; ++i) {
      CURL* curl = curl_easy_init();
      std::string body;
      curl_slist* headers = curl_slist_append(nullptr, "X-API-Key: bench-key");
      headers = curl_slist_append(headers, "Content-Type: application/json");
      curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keep);
      curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
      curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
      curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
      if (curl_easy_perform(curl) != CURLE_OK) throw std::runtime_error("bare GET failed");
      curl_slist_free_all(headers);
      curl_easy_cleanup(curl);
      benchmark::DoNotOptimize(body);
    }
  }
}

}  // namespace

BENCHMARK(ProtocolStatusRequests)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BareCurlGets)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
