/*
 * Queues log lines in memory while one detached thread appends them to disk in order, so write()
 * doesn't wait for the file. drain() compares two counters, lines submitted and lines handled,
 * under the mutex that guards the queue. Call it before the process ends: the thread dies with the
 * process, and queued lines with it.
 */
#include "Vellumbright/App/EngineLog.hpp"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "Platform/AppFolders.hpp"
#include "Platform/Clock.hpp"

namespace vb {
namespace {

// One writer per process, in submission order, like a serial queue.
class Writer {
 public:
  static Writer& shared() {
    // Never destroyed: lines written by static destructors or after main returns still land.
    static Writer* writer = new Writer;
    return *writer;
  }

  void submit(std::string line) {
    {
      std::lock_guard guard(mutex_);
      lines_.push_back(std::move(line));
      ++submitted_;
    }
    wake_.notify_all();
  }

  void drain() {
    std::unique_lock guard(mutex_);
    // Fixed on entry, so lines added later don't prolong the wait: with 5 submitted and 3 written
    // it returns at 5, even if a sixth is queued.
    const auto target = submitted_;
    done_.wait(guard, [&] { return written_ >= target; });
  }

 private:
  Writer() { std::thread([this] { run(); }).detach(); }

  void run() {
    for (;;) {
      std::string line;
      {
        std::unique_lock guard(mutex_);
        wake_.wait(guard, [&] { return !lines_.empty(); });
        line = std::move(lines_.front());
        lines_.pop_front();
      }
      // Done without the mutex, so submit() isn't held up by the disk. The line is counted
      // afterwards even if the file couldn't be opened; otherwise drain() would wait forever.
      append(line);
      {
        std::lock_guard guard(mutex_);
        ++written_;
      }
      done_.notify_all();
    }
  }

  static void append(const std::string& line) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path path = EngineLog::file();
    fs::create_directories(path.parent_path(), ec);
    const auto size = fs::file_size(path, ec);
    // A missing file sets ec and skips rotation. The size is tested before appending, so a file of
    // exactly 5,000,000 bytes still takes one more line.
    if (!ec && size > EngineLog::rotateAbove) {
      fs::remove(EngineLog::previousFile(), ec);
      fs::rename(path, EngineLog::previousFile(), ec);
    }
    if (FILE* out = std::fopen(path.c_str(), "ab")) {
      std::fwrite(line.data(), 1, line.size(), out);
      std::fclose(out);
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<std::string> lines_;
  std::uint64_t submitted_ = 0;
  std::uint64_t written_ = 0;
};

}  // namespace

void EngineLog::write(const std::string& message) {
  Writer::shared().submit(platform::Clock::iso8601(platform::Clock::now()) + " " + message + "\n");
}

void EngineLog::drain() { Writer::shared().drain(); }

std::filesystem::path EngineLog::file() { return platform::AppFolders::logs() / "engine.log"; }

std::filesystem::path EngineLog::previousFile() { return platform::AppFolders::logs() / "engine.previous.log"; }

}  // namespace vb
