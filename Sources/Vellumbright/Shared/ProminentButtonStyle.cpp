#include "Vellumbright/Shared/ProminentButtonStyle.hpp"

#include <QAbstractButton>
#include <QEvent>
#include <QPalette>

namespace vb {
namespace {

constexpr const char* prominentProperty = "prominent";

QString filled(const QAbstractButton* button) {
  const QPalette palette = button->palette();
  const QColor accent = palette.color(QPalette::Active, QPalette::Highlight);
  const QColor text = palette.color(QPalette::Active, QPalette::HighlightedText);
  return QString("QAbstractButton { background-color: %1; color: %2; border: 1px solid %3; border-radius: 5px;"
                 " padding: 3px 12px; }"
                 " QAbstractButton:pressed { background-color: %3; }")
      .arg(accent.name(), text.name(), accent.darker(125).name());
}

}  // namespace

void ProminentButtonStyle::apply(QAbstractButton* button) {
  if (!button || button->property(prominentProperty).isValid()) return;
  button->installEventFilter(new ProminentButtonStyle(button));
  update(button);
}

bool ProminentButtonStyle::prominent(const QAbstractButton* button) {
  return button && button->property(prominentProperty).toBool();
}

bool ProminentButtonStyle::eventFilter(QObject* watched, QEvent* event) {
  // Sent whenever the effective state changes, a container's included.
  if (event->type() == QEvent::EnabledChange) {
    if (auto* button = qobject_cast<QAbstractButton*>(watched)) update(button);
  }
  return false;
}

void ProminentButtonStyle::update(QAbstractButton* button) {
  const bool enabled = button->isEnabled();
  if (button->property(prominentProperty).isValid() && prominent(button) == enabled) return;
  button->setProperty(prominentProperty, enabled);
  // Without a sheet of its own the button is drawn by the platform style, bordered.
  button->setStyleSheet(enabled ? filled(button) : QString());
}

}  // namespace vb
