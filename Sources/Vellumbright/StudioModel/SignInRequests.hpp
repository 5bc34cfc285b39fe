#pragma once
// Requests for the DezeZeriv sign-in window: the core asks whenever a DezeZeriv call finds no
// usable sign-in, the render review asks before renders start. A user who closes the window
// without signing in is left alone for ten minutes, measured on the session timers' monotonic
// clock, unless a request is forced. Main thread only.
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include <QObject>

#include "Platform/Http.hpp"
#include "Platform/Notifications.hpp"
#include "Vellumbright/StudioModel/SessionTimers.hpp"

namespace vb {

class SignInRequests : public QObject {
  Q_OBJECT
 public:
  // How long a close without sign-in keeps requests that are not forced away.
  static constexpr double snoozeSeconds = 600;

  explicit SignInRequests(std::shared_ptr<SessionTimers> timers);
  ~SignInRequests() override;

  // Why the sign-in is asked for; none while no request waits.
  const std::optional<std::string>& dezeZerivSignInReason() const { return reason_; }
  // Raised by one for every accepted request.
  std::int64_t dezeZerivSignInRequests() const { return requests_; }

  // Accepts the request unless requests are snoozed and it is not `always`.
  void askDezeZerivSignIn(const std::string& reason, bool always);
  // The sign-in window closed; without a sign-in, requests are snoozed from now.
  void closeDezeZerivSignIn(bool signedIn);
  // What the sign-in window hands to the device sign-in: each request goes out unchanged as a
  // bridge fetch, and its body and status come back. A stop requested on `stop` cancels the
  // request under way.
  static platform::HttpSend signInFetch(std::stop_token stop = {});

 signals:
  void changed();
  void dezeZerivSignInRequested();

 private:
  // Hands core notifications from any thread to this object on the main thread, until it goes.
  struct Relay;

  std::shared_ptr<SessionTimers> timers_;
  std::optional<std::string> reason_;
  std::int64_t requests_ = 0;
  std::optional<double> snoozedUntil_;
  std::shared_ptr<Relay> relay_;
  platform::NotificationCenter::Token dezeZerivObserver_;
};

}  // namespace vb
