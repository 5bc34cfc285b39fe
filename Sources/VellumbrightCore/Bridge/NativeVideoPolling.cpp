/*
 * Walks the open video jobs once, taking each as far as its bridge allows: choose key and address,
 * ask for the status, download a finished movie, attach it to the take. The job document carries
 * the progress between passes, since remoteID, resultFile and status are written as each is
 * learned and the next pass resumes from them. A failure in one job turns into a message on that
 * job and the loop goes on. The queue's dispatch comes last.
 */
#include "VellumbrightCore/Bridge/NativeVideoPolling.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/AtomicFile.hpp"
#include "Platform/Url.hpp"
#include "Platform/Uuid.hpp"
#include "VellumbrightCore/Bridge/BridgeVideoJobs.hpp"
#include "VellumbrightCore/Bridge/NativeBridgeProtocol.hpp"
#include "VellumbrightCore/Bridge/NativeTakeVideo.hpp"
#include "VellumbrightCore/Bridge/NativeVideoQueue.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/MediaReferences.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Services/NativeBridge.hpp"
#include "VellumbrightCore/Services/NativeRenderConfiguration.hpp"
#include "VellumbrightCore/Services/NativeSecrets.hpp"

namespace vb {

namespace {

constexpr const char* jobsCollection = "native_render_jobs";

// rfind from position 0 can match only at the start, so the rest of the text is not searched.
bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Only the vault accounts that hold bridge keys: a job document names its own account, and a
// library must not be able to send the user's provider keys to an address it chose.
bool bridgeAccount(const std::string& account, const std::optional<NativeRenderConfiguration>& configuration) {
  if (account == "comfy") return true;
  // 14 is the length of the prefix, so the bare prefix without a name after it does not pass.
  if (startsWith(account, "render-server-") && account.size() > 14) return true;
  // The size test is needed because all_of is true for an empty range. "vast-bridge-42" passes
  // this rule; "vast-bridge-" and "vast-bridge-4a" do not.
  if (startsWith(account, "vast-bridge-") && account.size() > 12 &&
      std::all_of(account.begin() + 12, account.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return true;
  if (!configuration) return false;
  return std::any_of(configuration->servers.begin(), configuration->servers.end(),
                     [&](const NativeRenderServer& server) { return server.credentialAccount() == account; });
}

// A stored result file that may be opened: a UUID-named movie of the media-name form.
bool usableResultFile(const std::string& name) {
  // The name is appended to the results folder, so it must be a plain file name: for "a/b.mp4"
  // filename() gives "b.mp4", which differs from the name and is refused.
  const std::filesystem::path file(name);
  return file.has_stem() && platform::Uuid::isValid(file.stem().string()) && isMediaName(name) &&
         file.filename().string() == name;
}

platform::HttpRequest bridgeGet(const std::string& url, const std::string& key) {
  return NativeBridge::request(url, key, "GET", std::nullopt, "application/json");
}

// A reply read as a JSON object or array; anything else fails the job's check.
Document readReply(const std::string& body) {
  // With exceptions off, malformed text gives a discarded value, which is neither object nor
  // array, so the one test below catches it together with bare numbers and strings.
  Document reply = Document::parse(body, nullptr, false);
  if (!reply.is_object() && !reply.is_array()) throw NativeFailure("The bridge sent an unreadable reply.");
  return reply;
}

// Deletes a file when it goes, ignoring a failure to.
struct Discard {
  std::filesystem::path file;
  // Runs during unwinding too, where a throwing destructor would end the program; hence the
  // error_code form.
  ~Discard() {
    std::error_code ignored;
    if (!file.empty()) std::filesystem::remove(file, ignored);
  }
};

// Holds references only, so the engine, the configuration and the three callables must outlive it.
class Pass {
 public:
  Pass(NativeEngine& engine, const std::optional<NativeRenderConfiguration>& configuration,
       const NativeRenderTransport::Credentials& credentials, const NativeVideoSend& send,
       const NativeVideoDownload& download)
      : engine_(engine), configuration_(configuration), credentials_(credentials), send_(send), download_(download) {}

  // Set by attach and not reset between jobs, so it answers for the whole pass.
  bool attached = false;

  // Takes one job a step further. A plain return without a write means the bridge gave no usable
  // answer and the job stays as it was; an exception is turned into the waiting message by
  // pollVideoJobs.
  void check(const Document& job, const std::string& id, const std::string& chapter, const std::string& take,
             const std::string& endpoint) {
    const std::optional<std::string> stored = fields::text(job, "credentialAccount");
    const std::string account = stored.value_or("comfy");
    if (!bridgeAccount(account, configuration_)) throw NativeFailure("The job names a key that is not a bridge key.");
    // Reached only after the account test, so the vault is not asked for a rejected name.
    const std::string key = credentials_(account).value_or("");

    std::string address = endpoint;
    if (configuration_) {
      const std::optional<std::string> serverID = fields::text(job, "serverID");
      // A job follows its rented server to the address the configuration holds now, matched by
      // server id or by the stored account; the first match wins. Servers without a vastInstanceID
      // leave the job's own endpoint in use.
      for (const NativeRenderServer& server : configuration_->servers) {
        if (!server.vastInstanceID) continue;
        if ((serverID && server.id == *serverID) || (stored && server.credentialAccount() == *stored)) {
          address = server.address;
          break;
        }
      }
    }
    const std::string base = NativeBridge::endpoint(address);
    if (base != endpoint) updateVideoJob(engine_, id, {{"endpoint", base}});

    const std::filesystem::path results = engine_.root() / NativeVideoPolling::resultsFolder;
    // A result already on disk goes straight to attach without asking the bridge. This is how a
    // video downloaded while its take was locked gets attached in a later pass.
    if (const auto saved = fields::text(job, "resultFile"); saved && usableResultFile(*saved)) {
      attach(id, chapter, take, results / *saved);
      return;
    }

    Document reply;
    if (const auto remoteID = fields::text(job, "remoteID")) {
      // The id becomes part of the request path, so its form is checked first.
      if (!NativeBridgeProtocol::usableJobID(*remoteID)) throw NativeFailure("Invalid remote job identity.");
      const Document status = readReply(send_(bridgeGet(base + "/v1/jobs/" + *remoteID, key)));
      if (status.is_array()) return;
      reply = status;
    } else {
      const auto url = platform::Url::parse(base + "/v1/jobs");
      const auto lookup = url ? url->withQueryItem("client_ref", id) : std::nullopt;
      if (!lookup) throw NativeFailure("Invalid bridge address.");
      const Document found = readReply(send_(bridgeGet(lookup->text(), key)));
      // The empty test protects front() below, since all_of accepts an empty list. When several
      // jobs match, the first one is used.
      if (!found.is_array() || found.empty() ||
          !std::all_of(found.begin(), found.end(), [](const Document& entry) { return entry.is_object(); }))
        return;
      reply = found.front();
    }
    // The id in the reply, not the stored one, is used from here on, so it is checked as well
    // before it goes into the result's address.
    const std::optional<std::string> remote = fields::text(reply, "id");
    if (!remote || !NativeBridgeProtocol::usableJobID(*remote)) return;
    const std::string word = fields::text(reply, "status").value_or("unknown");
    if (word == "failed" || word == "cancelled") {
      updateVideoJob(engine_, id,
                     {{"status", word},
                      {"remoteID", *remote},
                      {"message", "Bridge reported " + word + ". Check its job details before retrying."}});
      return;
    }
    // Words not handled above keep the job open: "queued" is stored as status "running" with the
    // message "Bridge status: queued", and a reply without a status reads "unknown".
    if (word != "completed") {
      updateVideoJob(engine_, id, {{"status", "running"}, {"remoteID", *remote}, {"message", "Bridge status: " + word}});
      return;
    }

    // The result is named after the job: a name a library chose must still stay inside the
    // results folder and read as a movie.
    const std::string name = id + ".mp4";
    if (!isMediaName(name)) throw NativeFailure("The job's result cannot be named safely.");
    const std::filesystem::path destination = results / name;
    {
      Discard temporary{download_(bridgeGet(base + "/v1/jobs/" + *remote + "/result", key))};
      // Renewed after the download, which can take long; a failed renewal throws before anything
      // is written to the results folder.
      engine_.heartbeat();
      std::filesystem::create_directories(results);
      std::error_code present;
      if (!std::filesystem::exists(destination, present)) {
        try {
          platform::copyFileWithoutReplacing(temporary.file, destination);
        } catch (const std::filesystem::filesystem_error& failure) {
          // Another pass saved it first: that file stays.
          if (failure.code() != std::errc::file_exists) throw;
        }
      }
      // Written only once the file is in place. In the reverse order a failed copy would leave
      // resultFile naming nothing, and later passes would go to attach instead of downloading.
      updateVideoJob(engine_, id,
                     {{"status", "result-saved"},
                      {"remoteID", *remote},
                      {"resultFile", name},
                      {"message", "Video downloaded locally. Waiting to attach it to an unlocked take."}});
    }
    attach(id, chapter, take, destination);
  }

 private:
  // The order makes a retry possible: attach, record, then delete. If the status write fails, the
  // file and resultFile remain, and the next pass finds the job's render already in the chapter
  // and only finishes the record.
  void attach(const std::string& id, const std::string& chapter, const std::string& take,
              const std::filesystem::path& file) {
    engine_.heartbeat();
    replaceVideo(engine_, chapter, take, file, id);
    updateVideoJob(engine_, id, {{"status", "completed"}, {"message", "Rendered video downloaded and attached to the take."}});
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    attached = true;
  }

  NativeEngine& engine_;
  const std::optional<NativeRenderConfiguration>& configuration_;
  const NativeRenderTransport::Credentials& credentials_;
  const NativeVideoSend& send_;
  const NativeVideoDownload& download_;
};

}  // namespace

bool pollVideoJobs(NativeEngine& engine, const std::optional<NativeRenderConfiguration>& configuration,
                   const NativeRenderTransport::Credentials& credentialsGiven, const NativeVideoSend& sendGiven,
                   const NativeVideoDownload& downloadGiven, std::stop_token stop) {
  BridgeVideoJobs& state = engine.state<BridgeVideoJobs>();
  bool idle = false;
  if (!state.pollingVideos.compare_exchange_strong(idle, true)) return false;
  // Created only after the flag was won, so a call turned away above cannot clear the running
  // pass's flag.
  struct EndOfPass {
    std::atomic<bool>& flag;
    ~EndOfPass() { flag = false; }
  } endOfPass{state.pollingVideos};

  // The three defaults are named locals because Pass keeps references to them.
  const NativeRenderTransport::Credentials credentials =
      credentialsGiven ? credentialsGiven : [](const std::string& account) { return NativeSecrets::read(account); };
  const NativeVideoSend send = sendGiven ? sendGiven : [](const platform::HttpRequest& request) {
    return NativeBridge::send(request);
  };
  const NativeVideoDownload download = downloadGiven ? downloadGiven : [](const platform::HttpRequest& request) {
    return NativeBridge::download(request);
  };

  // A snapshot: the lock covers the read alone, so other engine calls can go on while the bridges
  // are being asked.
  std::vector<Document> jobs;
  {
    auto lock = engine.serialise();
    engine.heartbeat();
    jobs = engine.find(jobsCollection, {{"kind", "video"}});
  }

  Pass pass(engine, configuration, credentials, send, download);
  for (const Document& job : jobs) {
    const std::string status = fields::text(job, "status").value_or("");
    if (status == "completed" || status == "failed" || status == "cancelled") continue;
    // Tested between jobs, so a job whose check has begun is finished first.
    if (stop.stop_requested() || !engine.owned()) break;
    const auto id = fields::text(job, "_id");
    const auto chapter = fields::text(job, "chapter");
    const auto take = fields::text(job, "take");
    const auto endpoint = fields::text(job, "endpoint");
    if (!id || !chapter || !take || !endpoint) continue;
    // A "waiting-local" job has not been submitted yet; dispatchVideoQueue picks it up.
    if (status == "uploading" || status == "waiting-local") continue;
    try {
      pass.check(job, *id, *chapter, *take, *endpoint);
    } catch (...) {
      // Only the message changes, so the status keeps the job open for the next pass. The inner
      // catch keeps a failed write from ending the loop for the remaining jobs.
      try {
        updateVideoJob(engine, *id, {{"message", NativeVideoPolling::waiting}});
      } catch (...) {
      }
    }
  }

  // Comes after the loop so that slots of jobs just found completed, failed or cancelled can go to
  // waiting ones in the same call.
  if (configuration) dispatchVideoQueue(engine, *configuration, credentials, send);
  return pass.attached;
}

}  // namespace vb
