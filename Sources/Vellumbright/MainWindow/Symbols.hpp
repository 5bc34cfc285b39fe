#pragma once
// The design's symbol names mapped to icons that load everywhere, offscreen included.
#include <QIcon>
#include <QString>

namespace vb {

QIcon symbolIcon(const QString& name);

}  // namespace vb
