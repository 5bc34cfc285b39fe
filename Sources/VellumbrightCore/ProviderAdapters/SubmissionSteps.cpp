#include "VellumbrightCore/ProviderAdapters/SubmissionSteps.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "Platform/TaskContext.hpp"
#include "VellumbrightCore/Bridge/NativeRemoteCancellation.hpp"
#include "VellumbrightCore/CloudProviders/NativeHiggsfield.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderJobs.hpp"
#include "VellumbrightCore/RenderQueue/NativeServerActions.hpp"
#include "VellumbrightCore/Services/NativeProviderRetry.hpp"

namespace vb {

using nlohmann::json;

void spendCheck(const platform::HttpRequest& request, const NativeMeterContext& context) {
  TaskContext::Scope scope(context);
  NativeMeter::check(request);
}

std::string takeAudioWav(const std::filesystem::path& audio, double seconds) {
  try {
    return NativeHiggsfield::wav(audio, seconds);
  } catch (const NativeFailure&) {
    throw;
  } catch (const std::exception&) {
    // The decoder's own words name a file the user never chose; the take's audio is what failed.
    throw NativeFailure("Could not read the take’s audio.");
  }
}

void readMediaPieces(const std::filesystem::path& file, const std::string& name, std::optional<std::uintmax_t> limit,
                     const std::string& tooLarge, std::size_t multiple,
                     const std::function<void(std::uintmax_t)>& expect,
                     const std::function<void(std::string_view)>& take) {
  const int descriptor = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0) {
    if (errno == ELOOP) throw NativeFailure("Media is missing or unsafe.");
    throw NativeFailure(name + ": " + std::strerror(errno));
  }
  struct Closer {
    int descriptor;
    ~Closer() { ::close(descriptor); }
  } closer{descriptor};
  struct stat info {};
  if (::fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) throw NativeFailure("Media is missing or unsafe.");
  const auto size = static_cast<std::uintmax_t>(info.st_size);
  if (limit && size > *limit) throw NativeFailure(tooLarge);
  expect(size);
  if (multiple == 0) multiple = 1;
  // Pieces small enough to stay in the processor's cache on their way through.
  std::string buffer((std::size_t{1} << 18) / multiple * multiple, '\0');
  std::uintmax_t total = 0;
  std::size_t held = 0;
  for (;;) {
    const ssize_t got = ::read(descriptor, buffer.data() + held, buffer.size() - held);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw NativeFailure(name + ": " + std::strerror(errno));
    }
    held += static_cast<std::size_t>(got);
    total += static_cast<std::uintmax_t>(got);
    // A file that grows while it is read is held to the same limit.
    if (limit && total > *limit) throw NativeFailure(tooLarge);
    if (got == 0 || held == buffer.size()) {
      if (held > 0) take(std::string_view(buffer.data(), held));
      held = 0;
    }
    if (got == 0) break;
  }
}

std::string readMediaFile(const std::filesystem::path& file, const std::string& name, std::optional<std::uintmax_t> limit,
                          const std::string& tooLarge) {
  std::string bytes;
  readMediaPieces(
      file, name, limit, tooLarge, 1, [&](std::uintmax_t size) { bytes.reserve(static_cast<std::size_t>(size)); },
      [&](std::string_view piece) { bytes.append(piece); });
  return bytes;
}

namespace adapters {

json currentJob(NativeEngine& engine, const std::string& id, const json& given) {
  auto found = queueJobs(engine, {{"_id", id}});
  return found.empty() ? given : std::move(found.front());
}

json checkFields(NativeEngine& engine, const std::string& remoteStatus) {
  return {{"checkedAt", engine.now()}, {"communicationErrors", 0}, {"nextCheckAt", 0}, {"remoteStatus", remoteStatus}};
}

void sendDueCancellation(NativeEngine& engine, const std::string& id, const json& job,
                         const NativeRenderConfiguration& configuration, const NativeRenderTransport& transport,
                         std::stop_token stop, const std::string& provider) {
  json current;
  {
    auto guard = engine.serialise();
    current = currentJob(engine, id, job);
  }
  if (!cancellationDue(current)) return;
  const std::string outcome = deleteRemote(engine, current, configuration, transport, stop);
  auto guard = engine.serialise();
  updateRender(engine, id,
               {{"cancellationSentAt", engine.now()},
                {"status", "cancel_requested"},
                {"message", outcome == "cancellation requested" ? "Cancellation sent to " + provider + "."
                                                                : "Cancellation not confirmed (" + outcome + ")."}});
}

bool cancellationDue(const json& job) {
  if (!fields::isTrue(job, "cancelRequested")) return false;
  const json* sent = fields::member(job, "cancellationSentAt");
  return !sent || sent->is_null();
}

void retryQuietly(NativeEngine& engine, const std::string& id, const json& job, const std::string& message) {
  try {
    retryRender(engine, id, job, message);
  } catch (...) {
  }
}

std::string interruptedSend(const std::string& description, const std::string& provider) {
  std::string text = description;
  // The description is a sentence of its own; the message adds its own full stop.
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
  return "Submission interrupted: " + text + ". It is sent again with the same request key, so " + provider +
         " will not render it twice.";
}

platform::HttpRequest videoDownload(const std::string& address) {
  platform::HttpRequest request;
  request.method = "GET";
  request.url = address;
  request.timeout = 600;
  request.httpsOnly = true;
  return request;
}

std::string replyReason(long status, const std::string& body) {
  const NativeProviderError error = NativeProviderError::fromBody(status, body);
  std::string joined;
  if (error.code && !error.code->empty()) joined = *error.code;
  if (error.detail && !error.detail->empty()) joined += (joined.empty() ? "" : ": ") + *error.detail;
  return joined.empty() ? std::string() : ": " + joined;
}

}  // namespace adapters

}  // namespace vb
