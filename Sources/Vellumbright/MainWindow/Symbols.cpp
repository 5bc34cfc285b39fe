#include "Vellumbright/MainWindow/Symbols.hpp"

#include <QApplication>
#include <QHash>
#include <QPainter>
#include <QPixmap>
#include <QStyle>

namespace vb {
namespace {

QIcon dot(const QColor& color, bool filled) {
  QPixmap pixmap(16, 16);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(color, 1.5));
  painter.setBrush(filled ? QBrush(color) : QBrush(Qt::NoBrush));
  painter.drawEllipse(QRectF(2, 2, 12, 12));
  return QIcon(pixmap);
}

}  // namespace

QIcon symbolIcon(const QString& name) {
  if (name == "checkmark.circle.fill") return dot(QColor(52, 168, 83), true);
  if (name == "circle") return dot(QColor(128, 128, 128), false);
  static const QHash<QString, QStyle::StandardPixmap> standard{
      {"film.stack", QStyle::SP_MediaPlay},
      {"cube.transparent", QStyle::SP_DesktopIcon},
      {"list.bullet.below.rectangle", QStyle::SP_FileDialogListView},
      {"server.rack", QStyle::SP_DriveNetIcon},
      {"square.and.arrow.down", QStyle::SP_ArrowDown},
      {"square.and.arrow.up", QStyle::SP_ArrowUp},
      {"arrow.clockwise", QStyle::SP_BrowserReload},
      {"list.bullet.rectangle", QStyle::SP_FileDialogDetailedView},
      {"books.vertical", QStyle::SP_DirIcon},
      {"book.closed", QStyle::SP_DirClosedIcon},
      {"doc.text", QStyle::SP_FileIcon},
      {"plus", QStyle::SP_FileDialogNewFolder},
      {"dollarsign.circle", QStyle::SP_DialogApplyButton},
      {"exclamationmark.triangle", QStyle::SP_MessageBoxWarning},
      {"exclamationmark.triangle.fill", QStyle::SP_MessageBoxWarning},
      {"desktopcomputer", QStyle::SP_ComputerIcon},
      {"text.badge.plus", QStyle::SP_FileDialogNewFolder},
      {"wand.and.stars", QStyle::SP_BrowserReload},
      {"sidebar.right", QStyle::SP_FileDialogInfoView},
      {"icloud", QStyle::SP_DriveNetIcon},
      {"icloud.and.arrow.up", QStyle::SP_ArrowUp},
      {"pause.circle", QStyle::SP_MediaPause},
  };
  const auto found = standard.find(name);
  if (found == standard.end()) return {};
  return QApplication::style()->standardIcon(found.value());
}

}  // namespace vb
