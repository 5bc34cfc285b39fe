#pragma once
// What the new-chapter form and sheet tests share: a started studio over a real library, the
// form's ten settings cleared around every test, recordings made by FFmpeg, and a duration probe
// the test answers itself, in the order it chooses.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QFuture>
#include <QPromise>
#include <QCoro/QCoroFuture>
#include <nlohmann/json.hpp>

#include "../StudioFixture.hpp"
#include "Platform/UserDefaults.hpp"
#include "TestSupport/RunProgram.hpp"
#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/BookViews/NewChapterForm.hpp"
#include "VellumbrightCore/Books/Books.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"

namespace vb::test {

inline const std::vector<const char*>& newChapterSettingKeys() {
  static const std::vector<const char*> keys = {
      "native.chapter.scriptModel",   "native.chapter.linkModel",   "native.chapter.soundEffects",
      "native.chapter.ollamaURL",     "native.chapter.ollamaModel", "native.chapter.ollamaContext",
      "native.chapter.ollamaTakes",   "native.chapter.frameMode",   "native.chapter.chainFrames",
      "native.narration.voice"};
  return keys;
}

// Durations answered by the test: each probe waits until `answer` is called for its file.
class ProbeGate {
 public:
  NewChapterForm::DurationProbe probe() {
    return [this](std::filesystem::path file) { return wait(std::move(file)); };
  }
  bool waiting(const std::filesystem::path& file) const { return pending_.count(file) > 0; }
  void answer(const std::filesystem::path& file, std::optional<double> seconds) {
    auto found = pending_.find(file);
    if (found == pending_.end()) return;
    auto promise = found->second;
    pending_.erase(found);
    promise->addResult(seconds);
    promise->finish();
  }
  int asked = 0;

 private:
  QCoro::Task<std::optional<double>> wait(std::filesystem::path file) {
    auto promise = std::make_shared<QPromise<std::optional<double>>>();
    promise->start();
    pending_[file] = promise;
    ++asked;
    QFuture<std::optional<double>> future = promise->future();
    auto seconds = co_await future;
    co_return seconds;
  }
  std::map<std::filesystem::path, std::shared_ptr<QPromise<std::optional<double>>>> pending_;
};

class NewChapterFixture : public StudioFixture {
 protected:
  void SetUp() override {
    clearSettings();
    StudioFixture::SetUp();
    VellumbrightAnalytics::editTimers = timers;
  }
  void TearDown() override {
    StudioFixture::TearDown();
    VellumbrightAnalytics::editTimers.reset();
    clearSettings();
  }

  static void clearSettings() {
    for (const char* key : newChapterSettingKeys()) platform::UserDefaults::standard().remove(key);
  }

  // A tone of `seconds` made by FFmpeg, in the format the name's extension says.
  std::filesystem::path recording(const std::string& name, double seconds = 3) {
    const auto file = folder.path() / name;
    runProgram({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                "sine=duration=" + std::to_string(seconds), file.string()});
    return file;
  }

  // A 16-bit mono WAV whose header covers exactly `bytes` bytes of file; the samples are a hole.
  std::filesystem::path sizedWav(const std::string& name, std::uint64_t bytes) {
    const auto file = folder.path() / name;
    auto le = [](std::string& out, std::uint64_t value, int count) {
      for (int i = 0; i < count; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    };
    std::string header = "RIFF";
    le(header, bytes - 8, 4);
    header += "WAVEfmt ";
    le(header, 16, 4);
    le(header, 1, 2);
    le(header, 1, 2);
    le(header, 8000, 4);
    le(header, 16000, 4);
    le(header, 2, 2);
    le(header, 16, 2);
    header += "data";
    le(header, bytes - 44, 4);
    {
      std::ofstream out(file, std::ios::binary);
      out << header;
    }
    std::filesystem::resize_file(file, bytes);
    return file;
  }

  // Books and chapters written by another engine before the studio opens the library: each
  // book with its number of chapter records.
  std::map<std::string, std::string> writeBooks(const std::vector<std::pair<std::string, int>>& books) {
    std::filesystem::create_directories(mediaRoot());
    NativeEngine writer("vellumbright_desktop", mediaRoot());
    writer.connect();
    std::map<std::string, std::string> ids;
    for (const auto& [title, chapters] : books) {
      const Book book = createBook(writer, title);
      ids[title] = book.id;
      for (int i = 1; i <= chapters; ++i) {
        save(writer,
             {{"_id", book.id + "-" + std::to_string(i)},
              {"bookId", book.id},
              {"title", title},
              {"chapter", "Chapter " + std::to_string(i)},
              {"shots", Document::array()},
              {"job", {{"message", "Ready to generate your chapter script."}}}},
             0);
      }
    }
    writer.close();
    return ids;
  }

  std::size_t storedChapters() { return studio->chapters().size(); }
};

}  // namespace vb::test
