#pragma once
// The welcome state's card that offers the ready-made sample projects. Until the samples have
// been browsed it carries a heading and stronger colours; from then on it stays, quieter. It
// follows the setting "desktop.samples.browsed" as it is written, so it quietens the moment the
// samples sheet opens. Main thread only.
#include <functional>
#include <string>
#include <vector>

#include <QFrame>

#include "Platform/Notifications.hpp"

class QLabel;
class QPushButton;

namespace vb {

struct SampleChapter;

class SampleProjectsWelcome : public QFrame {
  Q_OBJECT
 public:
  static constexpr const char* browsedKey = "desktop.samples.browsed";
  static constexpr const char* buttonID = "c_5dd7c887140af792";

  // `open` asks for the samples sheet.
  explicit SampleProjectsWelcome(std::function<void()> open, QWidget* parent = nullptr);
  ~SampleProjectsWelcome() override;

  // "Choose " + the samples' short titles + ". Browse now, then start the engine to import a chapter."
  static std::string sentence(const std::vector<SampleChapter>& samples);

  bool browsed() const { return browsed_; }
  // The card's colours: the accent at this opacity, a border of this width.
  double fillOpacity() const { return browsed_ ? 0.03 : 0.09; }
  double borderOpacity() const { return browsed_ ? 0.15 : 0.6; }
  int borderWidth() const { return browsed_ ? 1 : 2; }

 protected:
  // As wide as the card may be, and as tall as its wrapped sentence needs at that width.
  QSize sizeHint() const override;
  void paintEvent(QPaintEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void follow();

  std::function<void()> open_;
  bool browsed_ = false;
  QWidget* heading_;
  QLabel* sentence_;
  QPushButton* button_;
  platform::NotificationCenter::Token observer_;
};

}  // namespace vb
