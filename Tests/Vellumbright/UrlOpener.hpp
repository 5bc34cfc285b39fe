#pragma once
// Stands in for the desktop's opener of web addresses while it lives: every address handed to
// QDesktopServices is recorded here instead of reaching a browser.
#include <functional>
#include <vector>

#include <QObject>
#include <QString>
#include <QUrl>

namespace vb::test {

class UrlOpener : public QObject {
  Q_OBJECT
 public:
  UrlOpener();
  ~UrlOpener() override;

  std::vector<QString> opened;
  // Called as each address arrives, before it is recorded.
  std::function<void()> onOpen;

 public slots:
  void open(const QUrl& url);
};

}  // namespace vb::test
