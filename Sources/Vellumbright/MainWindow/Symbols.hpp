#pragma once
// The design's symbol names mapped to icons that load everywhere, offscreen included.
#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

namespace vb {

QIcon symbolIcon(const QString& name);
// The symbol drawn in one colour, as labels in a colour show their symbol.
QPixmap tintedSymbol(const QString& name, const QColor& colour, int size);

}  // namespace vb
