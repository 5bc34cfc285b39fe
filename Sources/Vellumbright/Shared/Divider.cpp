#include "Vellumbright/Shared/Divider.hpp"

#include <QFrame>

namespace vb {

QFrame* horizontalDivider(const char* name) {
  auto* line = new QFrame;
  if (*name) line->setObjectName(name);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  return line;
}

}  // namespace vb
