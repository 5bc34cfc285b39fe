/*
 * Sets up a push button, its own or one made elsewhere, so that a click records an event and then
 * asks the supplied callback for the Local Library window.
 */
#include "Vellumbright/DesktopSettings/LocalLibraryButton.hpp"

#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"

namespace vb {

LocalLibraryButton::LocalLibraryButton(OpenWindow openWindow, QWidget* parent) : QPushButton(parent) {
  adopt(this, std::move(openWindow));
}

void LocalLibraryButton::adopt(QPushButton* button, OpenWindow openWindow) {
  // The title's ampersand is a character here, not a mnemonic marker.
  button->setText(QString(title).replace("&", "&&"));
  button->setObjectName(controlID);
  button->setEnabled(true);
  // Each call adds a connection, so adopting the same button twice would make one click act twice.
  QObject::connect(button, &QPushButton::clicked, button, [openWindow = std::move(openWindow)] { act(openWindow); });
}

void LocalLibraryButton::act(const OpenWindow& openWindow) {
  VellumbrightAnalytics::record("view_engine_storage", "local_library_button", controlID, "button");
  if (openWindow) openWindow("local-library");
}

}  // namespace vb
