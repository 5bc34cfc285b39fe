#pragma once
// A render bridge on 127.0.0.1 for tests: the job protocol's five requests over real HTTP, with
// a job store, an optional key, scripted or clock-driven replies, and a log of what arrived.
//
// Default behaviour: POST /jobs stores a job ("job-1", "job-2", ...) in status "queued" and
// answers {"prompt_id", "seed"}; GET /v1/jobs?client_ref= lists the stored jobs with that
// reference; GET /jobs/<id> answers {"status"[, "error"]}; GET /jobs/<id>/video answers the
// job's video once it is "completed"; DELETE /jobs/<id> cancels it. An unknown id is a 404, a
// missing or wrong key a 401.
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vb::test {

struct FakeBridgePart {
  std::string name;
  std::string content;
  std::string filename;
  std::string contentType;
};

struct FakeBridgeRequest {
  std::string method;
  std::string path;    // decoded
  std::string target;  // as sent, escapes and query included
  std::string query;   // as sent, after "?"
  std::map<std::string, std::string> params;  // decoded query items
  std::optional<std::string> apiKey;
  std::optional<std::string> contentType;
  std::vector<FakeBridgePart> parts;  // multipart form parts in arrival order
  std::string body;                   // a body that is not a multipart form
};

struct FakeBridgeReply {
  int status = 200;
  std::optional<std::string> body;  // none: an empty reply
  std::string contentType = "application/json";
  // A POST /jobs stores its job first, as the bridge would, then answers with this reply.
  bool storeJob = false;
  // The id the stored job gets, in place of the next "job-<n>".
  std::optional<std::string> jobID;
  // The status line and headers go out, then the connection closes part-way through the body.
  bool cut = false;
  // The reply waits until `release()`.
  bool hold = false;
  // A 302 to this address (another fake's) instead.
  std::optional<std::string> redirectTo;

  static FakeBridgeReply with(int status, std::optional<std::string> body = std::nullopt) {
    FakeBridgeReply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
  }
};

class FakeBridge {
 public:
  using Clock = std::function<double()>;
  // A reply for a request at the clock's time, or none for the default behaviour.
  using Rule = std::function<std::optional<FakeBridgeReply>(const FakeBridgeRequest&, double now)>;

  // Starts serving at once. `key`: the X-API-Key every request must carry.
  explicit FakeBridge(std::optional<std::string> key = std::nullopt, Clock clock = {});
  ~FakeBridge();
  FakeBridge(const FakeBridge&) = delete;
  FakeBridge& operator=(const FakeBridge&) = delete;

  // "127.0.0.1:<port>", as a user would type the address, and "http://127.0.0.1:<port>".
  std::string address() const;
  std::string base() const;

  // The next request of `method` whose decoded path is `path` gets `reply` (replies queue up).
  void script(const std::string& method, const std::string& path, FakeBridgeReply reply);
  // Consulted for every request without a scripted reply, in the order added.
  void rule(Rule rule);
  // Lets every reply held right now go.
  void release();
  // How many replies are being held right now.
  int holding() const;

  // Sets a stored job's status (and error text); a finished job stops counting as unfinished.
  void setJob(const std::string& id, const std::string& status, const std::string& error = "");
  void setVideo(const std::string& id, std::string bytes);
  std::optional<std::string> jobStatus(const std::string& id) const;

  std::vector<FakeBridgeRequest> log() const;
  int requests() const;
  // POSTs to /jobs carrying this client_ref, stored or not.
  int posts(const std::string& clientRef) const;
  // Stored jobs not yet completed, failed or cancelled; and the most there ever were at once.
  int unfinished() const;
  int maxUnfinished() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vb::test
