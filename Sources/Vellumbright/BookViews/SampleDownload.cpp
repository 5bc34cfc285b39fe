#include "Vellumbright/BookViews/SampleDownload.hpp"

#include <system_error>

namespace vb {

SampleDownload SampleDownload::prepare(const SampleChapter& sample, const std::filesystem::path& temporary,
                                       const std::string& uuid) {
  if (!SampleChapter::validID(sample.id)) throw SampleDownloadFailure(notDownloaded);
  SampleDownload made{temporary / uuid, temporary / uuid / sample.id};
  std::error_code error;
  std::filesystem::create_directories(temporary, error);
  // A folder of that name already there is never reused: it could hold anything.
  if (!error && !std::filesystem::create_directory(made.folder, error) && !error)
    error = std::make_error_code(std::errc::file_exists);
  if (error) throw SampleDownloadFailure(error.message() + ".");
  std::filesystem::permissions(made.folder, std::filesystem::perms::owner_all, error);
  if (error) {
    made.remove();
    throw SampleDownloadFailure(error.message() + ".");
  }
  return made;
}

platform::HttpRequest SampleDownload::request(const SampleChapter& sample,
                                              std::optional<std::filesystem::path> authorities) const {
  platform::HttpRequest request;
  request.url = sample.url;
  request.httpsOnly = true;
  request.timeout = 0;
  request.connectTimeout = connectLimit;
  request.idleTimeout = idleLimit;
  request.downloadTo = file;
  request.trustedCAFile = std::move(authorities);
  return request;
}

void SampleDownload::fetch(const platform::HttpRequest& request, std::stop_token stop) {
  platform::HttpResponse response;
  try {
    response = platform::Http::send(request, stop);
  } catch (const platform::HttpTransportError& failure) {
    if (failure.cancelled || stop.stop_requested()) throw SampleDownloadFailure(failure.message, true);
    if (failure.notHttp) throw SampleDownloadFailure(notDownloaded);
    throw SampleDownloadFailure(failure.message);
  }
  if (stop.stop_requested()) throw SampleDownloadFailure("The request was cancelled.", true);
  const std::string& answered = response.url.empty() ? request.url : response.url;
  if (response.status != 200 || !SampleChapter::isHttps(answered)) {
    if (request.downloadTo) {
      std::error_code ignored;
      std::filesystem::remove(*request.downloadTo, ignored);
    }
    throw SampleDownloadFailure(notDownloaded);
  }
}

void SampleDownload::remove() const {
  if (folder.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

}  // namespace vb
