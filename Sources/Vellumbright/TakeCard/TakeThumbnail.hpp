#pragma once
// The studio's one thumbnail view: a keyframe, sheet or other picture file of the library shown
// at a fixed height, decoded off the main thread to a bounded size (at most 240 px on the longer
// side below 100 px of height, else 900 px), with a placeholder and a short status while there
// is no picture. It has no controls; a host that wants it clickable wraps it in a button.
#include <filesystem>
#include <memory>
#include <optional>

#include <QImage>
#include <QWidget>

#include "Vellumbright/TakeCard/TakeThumbnailDecoder.hpp"

class QLabel;

namespace vb {

class TakeThumbnail : public QWidget {
  Q_OBJECT
 public:
  // Decodes through `decoder`, the shared one unless given (tests).
  TakeThumbnail(std::optional<std::filesystem::path> url, double height, QWidget* parent = nullptr,
                TakeThumbnailDecoder* decoder = nullptr);
  ~TakeThumbnail() override;

  const std::optional<std::filesystem::path>& url() const { return url_; }
  // Another file drops the picture at once and decodes the new one; the same file keeps
  // everything as it is.
  void setURL(std::optional<std::filesystem::path> url);
  double thumbnailHeight() const { return height_; }
  // The decoded picture, once there is one.
  const std::optional<QImage>& image() const { return image_; }
  // A decode attempt for the current file has finished, with or without a picture.
  bool loaded() const { return loaded_; }
  // The placeholder's status line: "No keyframe yet.", "Loading keyframe…" or "Image unavailable";
  // empty while the picture shows.
  QString status() const;
  // The longer side the decode is bounded to at this height.
  static int maximumPixelSize(double height) { return height < 100 ? 240 : 900; }

 signals:
  void pictureChanged();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void startDecode();
  void cancelDecode();
  void showState();

  std::optional<std::filesystem::path> url_;
  double height_;
  TakeThumbnailDecoder* decoder_;
  std::optional<QImage> image_;
  bool loaded_ = false;
  std::shared_ptr<TakeThumbnailDecoder::Request> request_;
  QWidget* placeholder_ = nullptr;
  QLabel* symbol_ = nullptr;
  QLabel* statusLabel_ = nullptr;
};

}  // namespace vb
