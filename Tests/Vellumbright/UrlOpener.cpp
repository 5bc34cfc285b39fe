/*
 * Sends http and https addresses given to QDesktopServices to the open slot while the object
 * lives, and unregisters both schemes on destruction.
 */
#include "UrlOpener.hpp"

#include <QDesktopServices>

namespace vb::test {

UrlOpener::UrlOpener() {
  QDesktopServices::setUrlHandler("http", this, "open");
  QDesktopServices::setUrlHandler("https", this, "open");
}

UrlOpener::~UrlOpener() {
  QDesktopServices::unsetUrlHandler("http");
  QDesktopServices::unsetUrlHandler("https");
}

void UrlOpener::open(const QUrl& url) {
  if (onOpen) onOpen();
  opened.push_back(url.toString());
}

}  // namespace vb::test
