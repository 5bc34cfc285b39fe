#pragma once
// The render bridge's job protocol on the wire: how a request to a bridge server is addressed,
// keyed and timed, how its replies read, the texts made from failure replies, the numbers of the
// submission form, and how failed exchanges count against a server.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Platform/Http.hpp"

namespace vb {

class NativeEngine;
struct NativeRenderServer;
struct NativeRenderTransport;

struct NativeBridgeProtocol {
  // Time-outs in seconds.
  static constexpr double submitTimeout = 300;
  static constexpr double lookupTimeout = 60;
  static constexpr double statusTimeout = 60;
  static constexpr double videoTimeout = 600;
  static constexpr double cancelTimeout = 10;
  // A server is held back this long after a job's third counted failure.
  static constexpr double failureHold = 120;

  // "/jobs/" and the remote job id, every byte of it but A-Z, a-z, 0-9, "-" and "_" escaped, so
  // no id can walk out of the jobs folder.
  static std::string jobPath(const std::string& promptID);
  static std::string videoPath(const std::string& promptID);
  // Whether an id may be asked about at all: 1 to 128 of A-Z, a-z, 0-9, "_" and "-".
  static bool usableJobID(const std::string& promptID);

  // A successful status reply: its word ("running" when there is none) and its error text.
  struct Status {
    std::string word = "running";
    std::string error;
  };
  static Status status(const std::string& body);
  // Whether a failed job's error text says the bridge only lost track of it, so it is asked
  // about again later.
  static bool retriable(const std::string& error);
  // The remote job id of a successful submission reply, when it names one.
  static std::optional<std::string> submittedID(const std::string& body);
  // The (client reference, remote job id) pairs of a lookup reply, in order.
  static std::vector<std::pair<std::string, std::string>> lookup(const std::string& body);
};

// One request to a bridge server: the server's base address with `path`, `X-API-Key` when the
// server's vault account holds a key that is not empty, `Content-Type`, `method`, `body` and a
// whole-exchange limit of `timeout` seconds. Throws the address's NativeFailure, "Invalid bridge
// address." when the joined text is not a URL, and the key lookup's own error.
platform::HttpRequest bridgeRequest(NativeEngine& engine, const NativeRenderServer& server, const std::string& path,
                                    const std::string& method, std::optional<std::string> body,
                                    const std::string& contentType, double timeout,
                                    const NativeRenderTransport& transport);

// The lookup of a job by its client reference: GET "/v1/jobs" with the single query item
// "client_ref".
platform::HttpRequest bridgeLookupRequest(NativeEngine& engine, const NativeRenderServer& server,
                                          const std::string& clientRef, const NativeRenderTransport& transport);

// The status of a job (GET, 60 s), its finished video (GET, 600 s) and its cancellation
// (DELETE, 10 s), by remote job id; "application/json" and no body.
platform::HttpRequest bridgeStatusRequest(NativeEngine& engine, const NativeRenderServer& server,
                                          const std::string& promptID, const NativeRenderTransport& transport);
platform::HttpRequest bridgeVideoRequest(NativeEngine& engine, const NativeRenderServer& server,
                                         const std::string& promptID, const NativeRenderTransport& transport);
platform::HttpRequest bridgeCancelRequest(NativeEngine& engine, const NativeRenderServer& server,
                                          const std::string& promptID, const NativeRenderTransport& transport);

// Counts one failed exchange of the render job `job` with server `serverID`. `status` is the HTTP
// status of a failure reply, or none when no reply came. A reply below 500 other than 408 does
// not count. The job's third counted failure, and each after it, holds the server back for
// 120 s from now. Throws the store's error, holding nothing back then.
void transportFailure(NativeEngine& engine, const nlohmann::json& job, const std::string& serverID,
                      std::optional<long> status);

struct NativeBridgeForm {
  // The user's text for a failure reply: its parsed body (anything but an object reads as no
  // body) and HTTP status.
  static std::string errorMessage(const nlohmann::json& reply, long status);
  // A numeric form field: `value` rounded to `places` decimals (halves away from zero), held to
  // [lower, upper], with a point and without trailing zeros. The same in every locale.
  static std::string number(double value, double lower, double upper, int places);
  // The form's text fields for a render plan, in the order the bridge reads them; the files
  // follow them, and each caller adds its own.
  static std::vector<platform::Http::Part> planFields(const nlohmann::json& plan, const std::string& clientRef);
};

}  // namespace vb
