#pragma once
// The image provider stand-in the keyframe suites share.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Bitmap.hpp"
#include "Platform/Crypto.hpp"
#include "TestSupport/LoopbackHttpServer.hpp"
#include "VellumbrightCore/Keyframes/NativeImageEdit.hpp"

namespace vb::test {

// An OpenAI image API on loopback: counts the image requests, can hold the first ones until it is
// released, and can fail chosen requests.
struct ImageAPI {
  test::LoopbackHttpServer http;
  std::mutex mutex;
  std::condition_variable wake;
  int posts = 0;
  int inFlight = 0;
  int mostInFlight = 0;
  int hold = 0;            // the first `hold` requests wait for release()
  bool released = false;
  std::set<int> refused;  // request numbers (from 1) answered 500
  std::vector<std::string> paths;
  std::string image;

  void start() {
    image = NativeImageEdit::png(platform::Bitmap{64, 48, 4, std::string(64 * 48 * 4, '\x60')});
    const auto answer = [this](const httplib::Request& request, httplib::Response& response) {
      std::unique_lock lock(mutex);
      const int number = ++posts;
      paths.push_back(request.path);
      ++inFlight;
      mostInFlight = std::max(mostInFlight, inFlight);
      wake.notify_all();
      if (number <= hold) wake.wait_for(lock, std::chrono::seconds(20), [&] { return released; });
      --inFlight;
      if (refused.count(number)) {
        // A server failure: unlike a refusal of the prompt it brings no PG-13 rewrite, and a paid
        // request is never sent again after it.
        response.status = 500;
        response.set_content(R"({"error":{"message":"The server broke.","type":"server_error"}})",
                             "application/json");
        return;
      }
      response.set_content(nlohmann::json{{"data", nlohmann::json::array({{{"b64_json", platform::Crypto::base64Encode(image)}}})}}.dump(),
                           "application/json");
    };
    http.server().Post("/v1/images/generations", answer);
    // A closing frame that starts from its opening frame is an edit of it.
    http.server().Post("/v1/images/edits", answer);
    http.start();
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    wake.notify_all();
  }
  int count() {
    std::lock_guard lock(mutex);
    return posts;
  }
  int most() {
    std::lock_guard lock(mutex);
    return mostInFlight;
  }
};

}  // namespace vb::test
