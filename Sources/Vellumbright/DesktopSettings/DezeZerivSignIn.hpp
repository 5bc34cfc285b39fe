#pragma once
// The row through which the user signs the studio in to DezeZeriv with a device code: the
// service shows the code on its own page in the browser, the user approves it there, and the
// row, asking the token endpoint at the service's spacing meanwhile, keeps the tokens in the
// keyring. It tells the rest of the app only through the keyring and the keys-changed notice,
// and every copy of the row follows that notice, so all agree whether the studio is signed in.
// Self-contained, so any form or window can embed it. Main thread only.
#include <memory>
#include <optional>
#include <string>

#include <QWidget>
#include <QCoro/QCoroTask>

#include "VellumbrightCore/CloudProviders/NativeDezeZerivSignIn.hpp"

class QLabel;
class QPushButton;
class QThreadPool;

namespace vb {

class KeysChanged;
class SessionTimers;
class StudioModel;

// Where the sign-in row's requests run and how it waits between them.
struct DezeZerivSignInServices {
  // The pool of long calls; none: Qt's global pool.
  QThreadPool* pool = nullptr;
  // The cancellable sleep between two token requests; none: the real monotonic clock.
  std::shared_ptr<SessionTimers> timers;

  // The studio's long-call pool and session timers.
  static DezeZerivSignInServices of(StudioModel& studio);
};

class DezeZerivSignIn : public QWidget {
  Q_OBJECT
 public:
  static constexpr const char* view = "deze_zeriv_sign_in";
  static constexpr const char* copyID = "c_b64d9e963fa57dc6";
  static constexpr const char* linkID = "c_d67dc5e24c0a9417";
  static constexpr const char* openID = "c_8dde045c3a30b59d";
  static constexpr const char* cancelID = "c_fcdf054f675056d5";
  static constexpr const char* signInID = "c_4a22730a5cfb279b";
  static constexpr const char* signOutID = "c_4e8eebfe03fbd71d";

  static constexpr const char* startingLine = "Starting the sign-in\u2026";
  static constexpr const char* signedInLine = "Signed in to DezeZeriv.";
  static constexpr const char* signedOutLine = "Signed out of DezeZeriv.";
  static constexpr const char* expiredLine = "The sign-in code expired. Click Sign In to DezeZeriv to get a new one.";

  using Services = DezeZerivSignInServices;

  explicit DezeZerivSignIn(Services services = {}, QWidget* parent = nullptr);
  ~DezeZerivSignIn() override;

  // A credential is stored for DezeZeriv, as last read.
  bool signedIn() const { return signedIn_; }
  // The sign-in whose code is on screen.
  const std::optional<NativeDezeZerivSignIn>& pending() const { return pending_; }
  // The last status or error sentence.
  const std::string& message() const { return message_; }

 protected:
  void hideEvent(QHideEvent* event) override;

 private:
  // One sign-in run: asking it to stop cancels its request under way and wakes its wait.
  struct Run;

  void start();
  void cancel();
  void signOut();
  void copyCode();
  void openPage();
  void openLink();
  void readSignedIn();
  void update();
  void fail(const std::string& sentence);
  QCoro::Task<> runSignIn(std::shared_ptr<Run> run);

  Services services_;
  bool signedIn_ = false;
  std::optional<NativeDezeZerivSignIn> pending_;
  std::string message_;
  std::shared_ptr<Run> run_;

  KeysChanged* keysChanged_;
  QLabel* statusIcon_;
  QLabel* status_;
  QWidget* waiting_;
  QLabel* code_;
  QLabel* link_;
  QLabel* expiry_;
  QWidget* buttons_;
  QPushButton* signIn_;
  QPushButton* signOut_;
  QLabel* messageLine_;
};

}  // namespace vb
