#include "Vellumbright/Shared/TopAligned.hpp"

#include <QVBoxLayout>
#include <QWidget>

namespace vb {

QWidget* topAligned(QWidget* content, int distance, QWidget* parent) {
  auto* column = new QWidget(parent);
  column->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  auto* layout = new QVBoxLayout(column);
  layout->setContentsMargins(0, distance, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(content, 0, Qt::AlignHCenter | Qt::AlignTop);
  layout->addStretch(1);
  return column;
}

}  // namespace vb
