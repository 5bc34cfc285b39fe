#pragma once
// The one decoder behind every thumbnail of the studio: picture files decoded to a bounded size
// on a single worker thread, one file at a time for all thumbnails together, never on the main
// thread. It keeps no cache. The newest waiting request is served first, so the pictures that
// came on screen last (the ones the user looks at) come first.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <QImage>
#include <QPointer>

class QObject;

namespace vb {

class TakeThumbnailDecoder {
 public:
  // Decodes one file to at most `maximumPixelSize` on its longer side; none when it cannot.
  using Decode = std::function<std::optional<QImage>(const std::filesystem::path& file, int maximumPixelSize)>;
  // What a thumbnail holds while it waits: setting `cancelled` drops the request before the file
  // is opened, and keeps its result from being delivered.
  struct Request {
    std::atomic<bool> cancelled{false};
  };

  // The platform's bounded, upright decode, unless another is given (tests).
  explicit TakeThumbnailDecoder(Decode decode = {});
  // Drops what waits and finishes the decode under way.
  ~TakeThumbnailDecoder();
  TakeThumbnailDecoder(const TakeThumbnailDecoder&) = delete;
  TakeThumbnailDecoder& operator=(const TakeThumbnailDecoder&) = delete;

  // The instance every view uses, made on first use and kept for the life of the app.
  static TakeThumbnailDecoder& shared();

  // Queues a decode of `file`. `done` is called on `receiver`'s thread with the picture (none
  // when it could not be decoded), only while `receiver` lives and the request is not cancelled.
  std::shared_ptr<Request> image(const std::filesystem::path& file, int maximumPixelSize, QObject* receiver,
                                 std::function<void(std::optional<QImage>)> done);

  // The bounded, upright decode over the platform's image library.
  static std::optional<QImage> decodeFile(const std::filesystem::path& file, int maximumPixelSize);

 private:
  struct Job {
    std::filesystem::path file;
    int maximumPixelSize = 0;
    std::shared_ptr<Request> request;
    // Made and read on the receiver's thread only; the worker just carries it.
    std::shared_ptr<QPointer<QObject>> receiver;
    std::function<void(std::optional<QImage>)> done;
  };
  void run();

  Decode decode_;
  // Lives on the thread that made the decoder; results are handed over through it, so none
  // arrives once the decoder is gone.
  std::unique_ptr<QObject> context_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> waiting_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace vb
