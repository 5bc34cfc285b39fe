#include "Vellumbright/TakeCard/TakeThumbnailDecoder.hpp"

#include <QMetaObject>
#include <QObject>

#include "Platform/Image.hpp"

namespace vb {

TakeThumbnailDecoder::TakeThumbnailDecoder(Decode decode)
    : decode_(decode ? std::move(decode) : Decode(&TakeThumbnailDecoder::decodeFile)),
      context_(std::make_unique<QObject>()) {
  // The image library loads its modules as it starts. Started by the first decode, that loading could
  // still run on the worker while the program exits, and a library loaded once the exit has begun
  // runs its dependencies' start-up code again (OpenMP's aborts). So it starts before the worker.
  platform::Image::libraryFailure();
  worker_ = std::thread([this] { run(); });
}

TakeThumbnailDecoder::~TakeThumbnailDecoder() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    waiting_.clear();
  }
  wake_.notify_all();
  worker_.join();
}

TakeThumbnailDecoder& TakeThumbnailDecoder::shared() {
  // Never destroyed: thumbnails may still ask for pictures while the app shuts down.
  static auto* decoder = new TakeThumbnailDecoder;
  return *decoder;
}

std::shared_ptr<TakeThumbnailDecoder::Request> TakeThumbnailDecoder::image(
    const std::filesystem::path& file, int maximumPixelSize, QObject* receiver,
    std::function<void(std::optional<QImage>)> done) {
  auto request = std::make_shared<Request>();
  {
    std::lock_guard lock(mutex_);
    waiting_.push_back(Job{file, maximumPixelSize, request, std::make_shared<QPointer<QObject>>(receiver), std::move(done)});
  }
  wake_.notify_one();
  return request;
}

void TakeThumbnailDecoder::run() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
      if (stopping_) return;
      job = std::move(waiting_.back());
      waiting_.pop_back();
    }
    // A thumbnail that moved on, or went away, no longer wants this file: it is not opened.
    if (job.request->cancelled) continue;
    std::optional<QImage> picture;
    try {
      picture = decode_(job.file, job.maximumPixelSize);
    } catch (...) {
      picture.reset();
    }
    QMetaObject::invokeMethod(
        context_.get(),
        [picture = std::move(picture), request = std::move(job.request), receiver = std::move(job.receiver),
         done = std::move(job.done)]() mutable {
          if (request->cancelled || !*receiver) return;
          done(std::move(picture));
        },
        Qt::QueuedConnection);
  }
}

std::optional<QImage> TakeThumbnailDecoder::decodeFile(const std::filesystem::path& file, int maximumPixelSize) {
  try {
    const platform::Bitmap bitmap = platform::Image::thumbnail(file, maximumPixelSize);
    if (bitmap.empty() || bitmap.bands != 4) return std::nullopt;
    QImage image(reinterpret_cast<const uchar*>(bitmap.pixels.data()), bitmap.width, bitmap.height, bitmap.width * 4,
                 QImage::Format_RGBA8888);
    // The bitmap's bytes go with it: the copy owns its own.
    return image.copy();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace vb
