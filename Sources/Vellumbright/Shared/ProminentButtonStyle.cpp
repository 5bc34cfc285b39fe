#include "Vellumbright/Shared/ProminentButtonStyle.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QPalette>
#include <QPushButton>

namespace vb {
namespace {

constexpr const char* prominentProperty = "prominent";

// The palette around the button, with the button's fill and text in the accent colours. A
// palette rather than a style sheet: a style sheet leaves its colours in the palette when it
// is taken off again.
QPalette filled(const QAbstractButton* button) {
  QPalette palette = button->parentWidget() ? button->parentWidget()->palette() : QApplication::palette(button);
  palette.setColor(QPalette::Button, palette.color(QPalette::Active, QPalette::Highlight));
  palette.setColor(QPalette::ButtonText, palette.color(QPalette::Active, QPalette::HighlightedText));
  return palette;
}

}  // namespace

void ProminentButtonStyle::apply(QAbstractButton* button) {
  if (!button || button->property(prominentProperty).isValid()) return;
  (new ProminentButtonStyle(button, false))->install(button);
}

void ProminentButtonStyle::makeProminent(QPushButton* button) {
  if (!button || button->property(prominentProperty).isValid()) return;
  (new ProminentButtonStyle(button, true))->install(button);
}

void makeProminent(QPushButton* button) { ProminentButtonStyle::makeProminent(button); }

void ProminentButtonStyle::install(QAbstractButton* button) {
  button->installEventFilter(this);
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
  // A disabled default button would swallow Return for nothing.
  if (asDefault_) {
    if (auto* push = qobject_cast<QPushButton*>(button)) push->setDefault(enabled);
  }
  // An empty palette takes everything from around the button again: the bordered button.
  button->setPalette(enabled ? filled(button) : QPalette());
}

}  // namespace vb
