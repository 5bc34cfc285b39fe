#pragma once
// The window that asks for the DezeZeriv sign-in when a render or feature found none, and the
// prompt on each main window that opens it. The window says why, signs in on the spot through
// the device sign-in row, and tells the studio when it closes: a close without a sign-in keeps
// further automatic prompts away for ten minutes. Main thread only.
#include <functional>

#include <QObject>
#include <QPointer>
#include <QWidget>

#include "Vellumbright/DesktopSettings/DezeZerivSignIn.hpp"

class QLabel;
class QPushButton;
class QShortcut;

namespace vb {

class KeysChanged;
class SignInRequests;
class StudioModel;
class WindowRegistry;

class DezeZerivSignInWindow : public QWidget {
  Q_OBJECT
 public:
  static constexpr const char* windowID = "dezezeriv-sign-in";
  static constexpr const char* view = "deze_zeriv_sign_in_window";
  static constexpr const char* buttonID = "c_ec86e5fbcf870b10";
  static constexpr int fixedWidth = 460;

  DezeZerivSignInWindow(StudioModel& studio, DezeZerivSignIn::Services signIn, QWidget* parent = nullptr);
  ~DezeZerivSignInWindow() override;

  bool signedIn() const { return signedIn_; }

  // The window's content and the prompt on every main window.
  static void install(WindowRegistry& windows);

 protected:
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void readSignedIn();
  void redraw();
  void press();
  void report();

  QPointer<SignInRequests> requests_;
  bool signedIn_ = false;
  // The close of this showing has been told to the studio.
  bool reported_ = true;

  KeysChanged* keysChanged_;
  QLabel* symbol_;
  QLabel* title_;
  QLabel* reason_;
  QLabel* explanation_;
  QLabel* ready_;
  QPushButton* button_;
  QShortcut* done_;
  QShortcut* notNow_;
};

// Watches one main window's studio for sign-in requests, from that window's first show on: a
// request made before it counts only once the next one comes.
class DezeZerivSignInPrompt : public QObject {
  Q_OBJECT
 public:
  DezeZerivSignInPrompt(SignInRequests& requests, QWidget& window, std::function<void()> openWindow);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void requested();

  QPointer<SignInRequests> requests_;
  std::function<void()> openWindow_;
  bool watching_ = false;
};

}  // namespace vb
