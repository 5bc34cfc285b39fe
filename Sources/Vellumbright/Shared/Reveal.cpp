#include "Vellumbright/Shared/Reveal.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QStringList>
#include <QUrl>

namespace vb {

void revealInFileManager(const std::vector<std::filesystem::path>& items) {
  if (items.empty()) return;
  QStringList uris;
  for (const auto& item : items) uris << QUrl::fromLocalFile(QString::fromStdString(item.string())).toString();
  const QUrl folder = QUrl::fromLocalFile(QString::fromStdString(items.front().parent_path().string()));
  auto connection = QDBusConnection::sessionBus();
  if (!connection.isConnected()) {
    QDesktopServices::openUrl(folder);
    return;
  }
  QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                     "org.freedesktop.FileManager1", "ShowItems");
  call << uris << QString();
  auto* watcher = new QDBusPendingCallWatcher(connection.asyncCall(call));
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [watcher, folder] {
    if (watcher->isError()) QDesktopServices::openUrl(folder);
    watcher->deleteLater();
  });
}

}  // namespace vb
