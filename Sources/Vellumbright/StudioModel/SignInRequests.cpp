/*
 * Turns sign-in notices and direct asks into one pending reason, and drops unforced asks for a
 * while after a close without sign-in. Notices cross from the posting thread through a locked
 * relay and a queued call, then pass the same snooze check as direct asks.
 */
#include "Vellumbright/StudioModel/SignInRequests.hpp"

#include <mutex>
#include <utility>

#include <QMetaObject>

#include "VellumbrightCore/CloudProviders/NativeDezeZeriv.hpp"
#include "VellumbrightCore/Services/NativeBridge.hpp"

namespace vb {

// Owned by the observer's closure as well, so a handler still running during destruction finds a
// live mutex and a null target.
struct SignInRequests::Relay {
  std::mutex mutex;
  SignInRequests* target = nullptr;
};

SignInRequests::SignInRequests(std::shared_ptr<SessionTimers> timers)
    : timers_(std::move(timers)), relay_(std::make_shared<Relay>()) {
  relay_->target = this;
  // The core posts from whichever thread its call runs on; the request is taken on the main
  // thread, and only while this object exists.
  dezeZerivObserver_ = platform::NotificationCenter::defaultCenter().observe(
      NativeDezeZeriv::signInNeeded, [relay = relay_](const platform::Notification& note) {
        // An empty object carries no reason to show.
        std::string reason = note.object.empty() ? NativeDezeZeriv::missingMessage("Rendering with DezeZeriv") : note.object;
        // Held until the call is queued, so the destructor cannot finish in between; Qt discards a
        // queued call whose target is destroyed.
        std::lock_guard lock(relay->mutex);
        if (!relay->target) return;
        QMetaObject::invokeMethod(
            relay->target, [target = relay->target, reason = std::move(reason)] { target->askDezeZerivSignIn(reason, false); },
            Qt::QueuedConnection);
      });
}

SignInRequests::~SignInRequests() {
  dezeZerivObserver_.reset();
  std::lock_guard lock(relay_->mutex);
  relay_->target = nullptr;
}

void SignInRequests::askDezeZerivSignIn(const std::string& reason, bool always) {
  // After a close at 1000 seconds, unforced asks are dropped until the clock reads 1600.
  if (!always && snoozedUntil_ && timers_->now() < *snoozedUntil_) return;
  reason_ = reason;
  ++requests_;
  emit changed();
  emit dezeZerivSignInRequested();
}

void SignInRequests::closeDezeZerivSignIn(bool signedIn) {
  // Snoozes even when no reason is pending; only a cleared reason emits `changed()`.
  if (!signedIn) snoozedUntil_ = timers_->now() + snoozeSeconds;
  if (!reason_) return;
  reason_.reset();
  emit changed();
}

platform::HttpSend SignInRequests::signInFetch(std::stop_token stop) {
  return [stop](const platform::HttpRequest& request) {
    auto [body, status] = NativeBridge::fetch(request, stop);
    platform::HttpResponse response;
    response.status = status;
    response.body = std::move(body);
    response.url = request.url;
    return response;
  };
}

}  // namespace vb
