#pragma once
// The studio's GPU rental model. Until rentals can be made from the studio, no rented server can
// exist, so there is nothing to delete.
#include <cstdint>
#include <string>

#include <QCoro/QCoroTask>

#include "Platform/Http.hpp"

namespace vb {

class VastModel {
 public:
  // Deletes the rented instance `instanceID` when the account still lists it.
  QCoro::Task<> destroyStalled(std::int64_t instanceID);
};

// The send the rental client uses by default: the body of a 2xx reply; NativeFailure "Vast
// returned an invalid HTTP response." without an HTTP reply, else the request-failure sentence
// with the key redacted.
std::string vastDefaultSend(const platform::HttpRequest& request);
// The same checks on the reply of `send`, which makes the exchange in place of the HTTP client.
std::string vastDefaultSend(const platform::HttpRequest& request, const platform::HttpSend& send);

}  // namespace vb
