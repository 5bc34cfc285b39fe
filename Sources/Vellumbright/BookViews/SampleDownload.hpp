#pragma once
// Fetching one sample chapter archive: a fresh folder of its own under the temporary folder, the
// archive streamed into it over https only (every redirect too), and the folder removed again
// whatever happened. Nothing downloaded is ever run: the archive only goes to the chapter import,
// which checks it. Any thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>

#include "Platform/Http.hpp"
#include "Vellumbright/BookViews/SampleChapter.hpp"

namespace vb {

struct SampleDownloadFailure : std::runtime_error {
  bool cancelled = false;
  explicit SampleDownloadFailure(const std::string& message, bool wasCancelled = false)
      : std::runtime_error(message), cancelled(wasCancelled) {}
};

struct SampleDownload {
  static constexpr const char* notDownloaded = "The sample could not be downloaded. Try again or use Download ZIP.";
  // Reaching the server and every silence of the transfer; a large archive may take long, so
  // the exchange as a whole has no limit.
  static constexpr double connectLimit = 60;
  static constexpr double idleLimit = 60;

  std::filesystem::path folder;  // <temporary folder>/<UPPER-CASE UUID>
  std::filesystem::path file;    // folder / id

  // Makes the folder, readable by the owner only; fails with the file system's message. The id
  // is checked again here, since it becomes a file name.
  static SampleDownload prepare(const SampleChapter& sample, const std::filesystem::path& temporary,
                                const std::string& uuid);
  // The request for `sample`'s archive into `file`: GET, https only, no cache, no cookies.
  platform::HttpRequest request(const SampleChapter& sample, std::optional<std::filesystem::path> authorities) const;
  // Sends `request` and checks the answer: status 200 from an https address. Fails with the
  // transport's message, or with `notDownloaded`; cancelled when `stop` is requested.
  static void fetch(const platform::HttpRequest& request, std::stop_token stop);
  // Deletes the folder and what it holds; failures are ignored.
  void remove() const;
};

}  // namespace vb
