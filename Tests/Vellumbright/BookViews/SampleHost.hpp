#pragma once
// The sample archives' host over loopback TLS with a test certificate authority.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "TestSupport/ArchiveLibrary.hpp"
#include "TestSupport/LoopbackHttpServer.hpp"
#include "TestSupport/TempDir.hpp"
#include "TestSupport/TestCertificates.hpp"
#include "VellumbrightCore/Archives/ChapterExport.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"

namespace vb::test {

namespace fs = std::filesystem;

// The samples' host over loopback TLS with a test authority: a chapter archive the core exported
// from a fixture chapter, which it can hold back halfway until released; a 404; and a redirect
// to a plain-http copy of the archive on another loopback server, which counts what reaches it.
class SampleHost {
 public:
  // A chapter archive as the core writes it, from a fixture chapter of another library.
  static std::string exportedArchive(const fs::path& folder) {
    ArchiveLibrary other;
    const std::string source = "aaaaaaaa-0000-4000-8000-000000000001";
    save(*other.engine, exportableChapter(source), 0);
    writeFile(other.dir / source / "media" / "source.wav", std::string(150'000, 'w'));
    writeFile(other.dir / source / "media" / "v1.mp4", std::string(250'000, 'v'));
    const fs::path zip = folder / "exported.zip";
    exportChapter(*other.engine, source, zip);
    std::ifstream in(zip, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  explicit SampleHost(const fs::path& folder) {
    fs::create_directories(folder);
    certificates_ = makeTestCertificates(folder);
    server_ = std::make_unique<httplib::SSLServer>(certificates_.certificate.c_str(), certificates_.key.c_str());
    if (!server_->is_valid()) throw std::runtime_error("the test TLS server did not start");
    server_->set_keep_alive_max_count(1);
    server_->Get("/dune-chapter.zip", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content_provider(archive.size(), "application/zip",
                                    [this](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                      const std::size_t half = archive.size() / 2;
                                      if (offset >= half && holdHalfway) {
                                        std::unique_lock lock(mutex_);
                                        changed_.wait(lock, [this] { return released_; });
                                      }
                                      std::size_t piece = std::min<std::size_t>(length, 16'384);
                                      if (offset < half) piece = std::min(piece, half - offset);
                                      sink.write(archive.data() + offset, piece);
                                      return true;
                                    });
    });
    server_->Get("/missing.zip", [](const httplib::Request&, httplib::Response& response) {
      response.status = 404;
      response.set_content("not here", "text/plain");
    });
    plain_.server().Get("/dune-chapter.zip", [this](const httplib::Request&, httplib::Response& response) {
      ++plainRequests;
      response.set_content(archive, "application/zip");
    });
    plain_.start();
    server_->Get("/moved.zip", [this](const httplib::Request&, httplib::Response& response) {
      response.set_redirect(plain_.url("/dune-chapter.zip"), 302);
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::yield();
  }
  ~SampleHost() {
    release();
    server_->stop();
    thread_.join();
  }

  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  // The share of the archive sent before a held transfer stops.
  double halfway() const { return static_cast<double>(archive.size() / 2) / static_cast<double>(archive.size()); }
  const fs::path& authority() const { return certificates_.authority; }

  std::string archive;
  std::atomic<bool> holdHalfway{false};
  std::atomic<int> plainRequests{0};

 private:
  TestCertificates certificates_;
  std::unique_ptr<httplib::SSLServer> server_;
  LoopbackHttpServer plain_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
};

}  // namespace vb::test
