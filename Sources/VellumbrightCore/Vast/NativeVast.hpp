#pragma once
// The GPU rental manager: the one path by which the studio talks to the Vast console's REST
// interface, with the user's saved key, and the wording of a failed request with every secret
// taken out. One manager lives as long as the app; its operations run one at a time under one
// fair lock, which an operation lets go only while it waits for Vast, a program or a timer.
// Its operations live in file pairs of their own: VastInventory, VastOffers, VastJournal,
// VastRent, VastSourceCheck, VastSSH, VastInstall, VastInspection, VastLogs, VastBatch,
// VastBatchRenting, VastReconcile, VastReadiness, VastAdvance, VastIdleTermination, VastActions.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "Platform/Clock.hpp"
#include "Platform/Http.hpp"
#include "Platform/Uuid.hpp"
#include "Platform/Wait.hpp"
#include "VellumbrightCore/CloudProviders/NativeProviderBase.hpp"
#include "VellumbrightCore/Library/FairMutex.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"
#include "VellumbrightCore/Vast/NativeProcess.hpp"
#include "VellumbrightCore/Vast/VastBatch.hpp"
#include "VellumbrightCore/Vast/VastInspection.hpp"
#include "VellumbrightCore/Vast/VastInventory.hpp"
#include "VellumbrightCore/Vast/VastLogs.hpp"
#include "VellumbrightCore/Vast/VastOffers.hpp"
#include "VellumbrightCore/Vast/VastActions.hpp"
#include "VellumbrightCore/Vast/VastReadiness.hpp"
#include "VellumbrightCore/Vast/VastRental.hpp"

namespace vb {

class NativeVast {
 public:
  // Sends one prepared request and returns the body of a successful reply; throws otherwise.
  // Callable from any thread.
  using Request = std::function<std::string(const platform::HttpRequest& request)>;
  // A saved credential by vault account, or none. Callable from any thread.
  using Credential = std::function<std::optional<std::string>(const std::string& account)>;
  using RandomBytes = std::function<std::string(std::size_t count)>;
  // The size of a local file in bytes, or none when it can't be read.
  using FileSize = std::function<std::optional<std::uintmax_t>(const std::filesystem::path& file)>;

  // The outside world the manager's operations read: the wall clock (seconds since 1970), the
  // pauses (between inventory pages and log downloads, and a server check's time limit, all on
  // the clock that counts while the computer sleeps), new rental labels, secure random bytes,
  // the local programs (ssh, ssh-keygen, tar) and file sizes. Empty ones take the platform's.
  struct Environment {
    platform::NowFunction now;
    platform::WaitFunction wait;
    platform::UuidFunction uuid;  // lower-case
    RandomBytes randomBytes;
    NativeProcess::Runner run;
    FileSize fileSize;
  };

  // The console API root; its path ends in "/api/". A setting, so tests and stand-ins can move it.
  static constexpr NativeProviderBase base{NativeService::vast};
  static constexpr double timeout = 30;
  // Settings holding the two hosts of the Vast web console whose template sharing links are read.
  static constexpr const char* cloudHostKey = "native.vast.cloudHost";
  static constexpr const char* consoleHostKey = "native.vast.consoleHost";
  // The failure of an operation refused because another one holds the account.
  static constexpr const char* anotherOperation = "Another Vast operation is running.";
  // A quote is fresh for less than this many seconds.
  static constexpr double quoteLifetime = 300;
  // The setting naming the quick-tunnel service's domain, under which a server's public bridge
  // address lies.
  static constexpr const char* tunnelDomainKey = "native.vast.tunnelDomain";
  static constexpr const char* defaultTunnelDomain = "trycloudflare.com";
  // The limit of one periodic server check.
  static constexpr double observationLimit = 120;
  // How long after its creation a rental may still be missing from the account's list.
  static constexpr double listingGrace = 300;

  // Empty operations take the vault read, the standard send and the platform's environment.
  // Touches no file.
  explicit NativeVast(std::filesystem::path root, Credential credential = {}, Request request = {},
                      Environment environment = {});
  NativeVast(const NativeVast&) = delete;
  NativeVast& operator=(const NativeVast&) = delete;

  // The studio's manager folder: Vast in the application support folder.
  static std::filesystem::path defaultRoot();
  const std::filesystem::path& root() const { return root_; }

  // --- Requests ---------------------------------------------------------------------------

  // Sends `method` to "/api/" + version + "/" + route (a relative path that may carry a query)
  // and returns the reply's JSON object. Fails with "The Vast address must be an https
  // address." before reading the key when the address setting is not https, with the key
  // catalogue's sentence when no `vast` key is saved, with the send's failure, with "Vast GET
  // route returned an invalid response." when the reply is not a JSON object, and with the
  // request-failure sentence when the reply's `success` is false.
  Document api(const std::string& route, const std::string& method, const std::optional<Document>& body,
               const std::string& version);

  // "Vast METHOD ROUTE failed (HTTP n): details", the key and other secrets replaced by
  // "[redacted]", at most 1,200 characters.
  static std::string requestFailure(const std::string& body, const std::string& method, const std::string& route,
                                    std::optional<long> status, const std::string& key);
  // Bearer values, key-like assignments and 48-digit hexadecimal runs replaced by "[redacted]".
  static std::string redact(const std::string& text);
  // The default send: the platform HTTP client, or the metered sender's one-exchange form for a
  // request marked `singleAttempt`; an answer that is not HTTP fails with "Vast returned an
  // invalid HTTP response.", a status outside 200 to 299 with the request-failure sentence.
  static std::string standardSend(const platform::HttpRequest& request);
  // The same, with `send` making the exchange in place of the platform client.
  static std::string standardSend(const platform::HttpRequest& request, const platform::HttpSend& send);

  // --- Inventory (VastInventory.cpp) ------------------------------------------------------

  // Every instance of the account, page by page (25 a page, 1.1 s between pages), merged by id
  // and sorted by id.
  std::vector<VastInstance> instances(std::stop_token stop = {});
  // The SSH addresses of one instance item of a Vast reply, in the order Vast's fields give
  // them, repeats and malformed hosts or ports left out.
  static std::vector<VastEndpoint> endpoints(const Document& item);
  // A JSON number, or a text that is wholly one number in the C locale; kept when finite and 0
  // or more.
  static std::optional<double> number(const Document* value);
  // `number`, kept when it is a whole number above 0 and below 2^63.
  static std::optional<std::int64_t> identifier(const Document* value);

  // --- Offers (VastOffers.cpp) --------------------------------------------------------------

  // The body of every offer search: one GPU of the six accepted models, 200 GB of disk,
  // verified and rentable on demand, cheapest first; US locations only when asked.
  static Document offerQuery(bool usOnly);
  // The valid offers of Vast's reply to `query`, in reply order, each with this computer's
  // history of its machine. Fails with "Vast returned no valid offer list." when the reply has
  // no list of offers.
  std::vector<VastOffer> offers(const Document& query);
  // `offers(offerQuery(usOnly))`, kept to offers whose location ends in "US" when asked.
  std::vector<VastOffer> search(bool usOnly);
  // The template hash of the user's template setting (a hash or a sharing link on one of the
  // console hosts). Fails with "Use a Vast template sharing link or hash." or "Use a template
  // hash, not a numeric template ID.".
  static std::string templateHash(const std::string& setting);
  static std::string templateHash(const std::string& setting, const std::vector<std::string>& consoleHosts);
  // The two console hosts from the standard settings.
  static std::vector<std::string> consoleHosts();

  // --- Rental journal (VastJournal.cpp) -----------------------------------------------------

  // The records of rentals.json in journal order; a missing file is an empty journal. A file
  // that can't be read or a record that doesn't decode fails the whole read.
  std::vector<VastRental> rentals();
  // Writes the whole journal in place of the old one (the manager's own operations save
  // through it).
  void saveRentals(const std::vector<VastRental>& rentals);

  // --- Single rental (VastRent.cpp) ---------------------------------------------------------

  // Rents one quoted offer once and returns the new instance id. The offer is re-checked with
  // Vast, put to the meter's gate, journaled, and only then asked for with one request that is
  // never repeated. A label whose record already has an instance returns it at once.
  std::int64_t rent(const VastOffer& offer, const std::string& templateSetting, bool usOnly,
                    std::optional<double> idleHours, const std::optional<std::string>& rentalLabel,
                    const std::string& group, int maxJobs);
  // A render pool name (1 to 100 characters, not only spaces) and its job limit (1 to 200).
  static void validatePool(const std::string& group, int maxJobs);

  // --- Reconciliation (VastReconcile.cpp) ---------------------------------------------------

  // Brings the journal in line with the account's complete instance list: rentals of unknown
  // outcome found by their label, deletions Vast did not carry out reopened, machine ids filled
  // in. Saves the journal, changed or not, and returns it.
  std::vector<VastRental> reconcile(const std::vector<VastInstance>& instances);
  // Retires every instance the records know that the complete list `instances` lacks, except
  // rentals made less than `listingGrace` before `now`, and returns the ids retired. Only a
  // list read successfully from this account may be given: an empty fallback would retire all.
  std::set<std::int64_t> forgetAbsent(const std::vector<VastInstance>& instances, double now);
  // Drops the instances' setup status, logs, batch entries and host keys, and marks their open
  // journal records destroyed now with `reason`. Nothing is written for an empty set.
  void forget(const std::set<std::int64_t>& ids, const std::string& reason);
  // Settles the rental `label` after the user checked the account: tied to the instance that
  // carries its label, or else marked resolved (kept for audit), which lets renting go on.
  // Holds the account while it lists the instances.
  void resolveUnknownRental(const std::string& label, std::stop_token stop = {});

  // --- Provisioning batch (VastBatch.cpp) ---------------------------------------------------

  // The batch of provisioning-batch.json, or none when there is no file. A file that can't be
  // read or decoded fails.
  std::optional<VastBatch> batch();
  // Queues one to ten freshly quoted, distinct offers for renting and setup: a new batch, or
  // entries with their own settings appended to a batch that still has unfinished ones. Every
  // check runs before the one write.
  void startBatch(const std::vector<VastOffer>& offers, const std::string& templateSetting,
                  const std::filesystem::path& source, bool usOnly, std::optional<double> idleHours,
                  const std::string& group, int maxJobs);
  struct Screened {
    std::vector<VastOffer> offers;  // in their given order
    int hidden = 0;                 // how many were left out
  };
  // A search's offers without those already queued and those on machines the account rents,
  // the journal holds open or the batch has taken.
  static Screened unrented(const std::vector<VastOffer>& offers, const std::vector<VastInstance>& instances,
                           const std::vector<VastRental>& rentals, const std::optional<VastBatch>& batch);
  // Cancels every unfinished entry; servers already rented stay rented and billable. No batch
  // file: nothing is written.
  void stopBatch();
  // Removes a finished entry that never became a server once the account confirms it has none,
  // or ties it to the server the account shows; returns the sentence for the user.
  std::string dismissBatchItem(const std::string& id, std::stop_token stop = {});

  // --- Batch renting (VastBatchRenting.cpp) -------------------------------------------------

  // Rents the queued entries one after another, each once, under its own label; a failure parks
  // its entry, and a rental of unknown outcome anywhere cancels the rest. Returns at once while
  // another run is renting.
  void rentBatch(std::stop_token stop = {});
  // After a quit: attaches servers reconciliation found, and parks what was cut short without
  // repeating it. Does nothing while a run rents or a batch is moved on; sends nothing.
  void recoverBatch(const std::vector<VastInstance>& inventory);

  // --- Bridge source (VastSourceCheck.cpp) --------------------------------------------------

  // The eight entries of a bridge source folder are plain files or folders, and nothing inside
  // its folders is a symbolic link.
  static void validateSource(const std::filesystem::path& source);

  // --- SSH access (VastSSH.cpp) -------------------------------------------------------------

  // Registers the manager's own public key with the instance, unless Vast already lists its key
  // body. A registration whose answer was lost counts when Vast lists the key afterwards.
  void authorizeSSH(std::int64_t instanceID);
  // The arguments of every ssh run to one server, without the remote command: no configuration
  // file, agent, key or known-hosts file of the user's; only the manager's key; the server's
  // host key kept in a file of its own, recorded on first contact and enforced after.
  std::vector<std::string> sshArgs(const VastEndpoint& endpoint, std::int64_t instanceID) const;

  // --- Bridge installation (VastInstall.cpp) ------------------------------------------------

  // Packs the bridge source folder, uploads it to the running instance with its bootstrap script
  // and the server's bridge credential (made once and kept in the vault under
  // "vast-bridge-<id>"), and launches setup, which the server refuses to launch twice. Returns
  // once setup runs on the server; how it fares shows through `inspect`.
  void install(const VastInstance& instance, const std::filesystem::path& source, std::stop_token stop = {});
  // The vault account of a server's bridge credential.
  static std::string bridgeAccount(std::int64_t instanceID);

  // --- Server inspection (VastInspection.cpp) -----------------------------------------------

  // Runs the inspect script on the server and returns its report with the logs redacted, after
  // keeping it in setup-status.json. `exclusive` takes the setup flag for the duration;
  // `inventory` spares the inventory fetch when the caller has a fresh one.
  VastInspection inspect(const VastInstance& instance, bool authorizeSSH, bool exclusive,
                         const std::optional<std::vector<VastInstance>>& inventory, std::stop_token stop = {});
  // The last inspection of each instance, by id; empty when none was kept.
  std::map<std::int64_t, VastInspection> cachedInspections();
  // The quick-tunnel domain setting, or the default; fails with "The quick-tunnel domain setting
  // is not a domain name." when it holds anything else.
  static std::string tunnelDomain();

  // --- Server logs and observation (VastLogs.cpp) -------------------------------------------

  // One periodic check of one server, never failing: its provider log while it is being made or
  // runs, and its setup state while it runs, all within `limit` seconds; a check that outlasts
  // it is stopped and reported as timed out.
  VastObservation observe(const VastInstance& instance, const std::vector<VastInstance>& inventory, double limit);
  // The same check without a limit, stopped through `stop`.
  VastObservation observe(const VastInstance& instance, const std::vector<VastInstance>& inventory,
                          std::stop_token stop = {});
  // The provider's log of the instance, its tail redacted, after keeping it in
  // instance-logs.json. The log is downloaded from the address Vast gives, without the key.
  VastInstanceLog instanceLogs(const VastInstance& instance, std::stop_token stop = {});
  // The last provider log of each instance, by id; empty when none was kept.
  std::map<std::int64_t, VastInstanceLog> cachedInstanceLogs();
  // The last five lines of `log` (or of `error` when the log is empty), redacted, without
  // terminal escapes or trailing blanks; "Waiting for server log output…" when nothing is left.
  static std::string logTail(const std::string& log, const std::optional<std::string>& error);

  // --- Readiness (VastReadiness.cpp) -------------------------------------------------------

  // Writes the first ready moment of the instance's rental into the journal, with whether it came
  // within the rental's readiness deadline. Nothing is written for a rental recorded ready
  // already, or for an instance without a rental.
  void recordReadiness(const VastInstance& instance, double at);

  // --- Batch advancement (VastAdvance.cpp) --------------------------------------------------

  using Inspect = std::function<VastInspection(const VastInstance& instance)>;
  using Install = std::function<void(const VastInstance& instance, const std::filesystem::path& source)>;
  // Moves one waiting entry one step towards a ready server: the allowance, the account's state,
  // an inspection, and the setup launched only when the server shows none, never twice. Remote
  // failures end in the entry; only the batch's and the journal's file errors fail. Returns at
  // once while another step holds the manager. Empty operations take the manager's own
  // inspection and installation.
  void advanceBatch(const std::vector<VastInstance>& inventory, Inspect inspect = {}, Install install = {});
  // Records one readiness verdict on the server's latest batch entry: ready, parked when its
  // setup failed, vanished or ran out of time, or else the reason it is still waiting.
  void updateBatchReadiness(const VastInstance& instance, const VastReadiness& readiness,
                            const std::optional<VastInspection>& inspection);

  // --- Idle termination (VastIdleTermination.cpp) -------------------------------------------

  // Holds a busy server, runs the idle timer of an idle one, and destroys it once the timer of
  // its rental has run out, on the journal as read in this call. True when this call's destroy
  // request succeeded and nothing after it failed; false when it sent none.
  bool enforceIdle(const VastInstance& instance, bool localBusy, std::optional<double> completedAt,
                   std::optional<bool> remoteBusy, double now);

  // --- Server actions (VastActions.cpp) -----------------------------------------------------

  // Starts or stops the instance (refused while another operation holds the account), or
  // destroys it (never refused) and ends it in the local records.
  void change(const VastInstance& instance, VastAction action);

 private:
  // Tests set the flags and sets of one run, which only later operations change otherwise.
  friend struct VastTestAccess;

  struct Prepared {
    platform::HttpRequest request;
    std::string route;
    std::string key;
  };

  // Clears an exclusivity flag on every way out; it goes out of scope while the lock is held.
  struct FlagHold {
    bool* flag = nullptr;
    ~FlagHold() {
      if (flag) *flag = false;
    }
  };

  // The per-instance caches and the names their errors give them.
  static constexpr const char* setupStatusFile = "setup-status.json";
  static constexpr const char* setupStatusCache = "setup status cache";
  static constexpr const char* instanceLogFile = "instance-logs.json";
  static constexpr const char* instanceLogCache = "server log cache";

  // Creates the manager's folder, owner-only, when missing.
  void prepare();
  // The request of `api`, built and keyed but not sent.
  Prepared prepareRequest(const std::string& route, const std::string& method, const std::optional<Document>& body,
                          const std::string& version) const;
  // Sends a prepared request (the lock let go meanwhile) and reads its reply as `api` does.
  Document exchange(const Prepared& prepared);
  // DELETE of the instance, sent once on a connection of its own and never put to the meter's
  // gate: a refusal would leave the server billing.
  void destroyInstance(std::int64_t instanceID);

  // The manager's public key line, the key pair made on first use.
  std::string publicKey();
  // The file keeping the server's own host key.
  std::filesystem::path hostKeyFile(std::int64_t instanceID) const;
  // The first endpoint of the instance that answers ssh.
  VastEndpoint endpoint(const VastInstance& instance, std::stop_token stop);
  // Runs one remote command on the server (the lock let go meanwhile) and returns its output.
  std::string runRemote(const VastEndpoint& endpoint, std::int64_t instanceID, const std::string& command,
                        std::string input, double timeout, std::stop_token stop);
  // Runs a local program with an empty extra environment and no working folder.
  std::string runProgram(const std::filesystem::path& program, std::vector<std::string> arguments,
                         std::string input, double timeout, std::stop_token stop);
  // A JSON object file of the manager's folder, read whole: an empty object when it is missing.
  // The per-instance caches (setup-status.json, instance-logs.json) are written back whole, with
  // forgotten instances left out.
  Document readCache(const char* name, const char* what);
  void writeCache(const char* name, const char* what, Document cache);
  // The instance ID a cache entry is kept under; `what` names the cache in the error.
  static std::int64_t cachedInstanceID(const std::string& key, const char* what);

  // The only writer of provisioning-batch.json: leaves out entries of forgotten servers, and
  // removes the file once no entry is left.
  void saveBatch(VastBatch batch);
  // Changes the first entry with `id` and saves the batch; false, with nothing written, when
  // there is no batch or no such entry.
  bool updateBatchItem(const std::string& id, const std::function<void(VastBatchItem&)>& change);

  // The lock for one operation; owns nothing when the calling thread holds it already.
  std::unique_lock<FairMutex> enter();
  // Runs `work` with the lock let go when the calling thread holds it, and takes it back after.
  template <class Work>
  auto released(Work&& work) -> decltype(work());

  std::filesystem::path root_;
  Credential credential_;
  Request request_;
  Environment environment_;

  FairMutex mutex_;
  // Exclusivity flags and sets of one run, touched only under `mutex_`; none of them is saved.
  bool busy_ = false;        // an operation that changes the account is running
  bool setupBusy_ = false;   // a server is being set up or inspected over SSH
  bool renting_ = false;     // a batch is renting its offers
  bool advancing_ = false;   // a batch is being moved on
  std::set<std::int64_t> sshAuthorized_;
  std::set<std::int64_t> forgotten_;
  std::set<std::int64_t> idleDeleting_;
};

template <class Work>
auto NativeVast::released(Work&& work) -> decltype(work()) {
  if (!mutex_.heldByCurrentThread()) return work();
  mutex_.unlock();
  struct Retake {
    FairMutex& mutex;
    ~Retake() { mutex.lock(); }
  } retake{mutex_};
  return work();
}

}  // namespace vb
