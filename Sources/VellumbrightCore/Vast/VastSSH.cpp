// How the rental manager reaches its rented servers: over the system's OpenSSH client, as root,
// with a key pair of its own in the manager's folder and nothing of the user's SSH set-up.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "Platform/Text.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Vast/NativeVast.hpp"

namespace vb {

namespace {

constexpr const char* kKeyFile = "id_ed25519";
constexpr const char* kHostKeys = "known_hosts.d";
constexpr const char* kNotReady = "SSH is not ready. Refresh the inventory and try again. Ensure the template enables SSH.";
constexpr double kKeygenLimit = 20;
constexpr double kProbeLimit = 20;

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> pieces;
  std::istringstream in(text);
  for (std::string piece; in >> piece;) pieces.push_back(piece);
  return pieces;
}

bool lists(const Document& reply, const std::string& body) {
  const std::optional<std::string> keys = fields::text(reply, "ssh_keys");
  if (!keys) return false;
  for (const std::string& piece : words(*keys))
    if (piece == body) return true;
  return false;
}

// ssh reads a UserKnownHostsFile value as a list of files split at blanks, unless it is quoted.
std::string optionPath(const std::filesystem::path& path) {
  const std::string text = path.string();
  if (text.find_first_of(" \t") == std::string::npos) return text;
  return "\"" + text + "\"";
}

}  // namespace

std::string NativeVast::runProgram(const std::filesystem::path& program, std::vector<std::string> arguments,
                                   std::string input, double timeout, std::stop_token stop) {
  NativeProcess::Call call;
  call.program = program;
  call.arguments = std::move(arguments);
  call.input = std::move(input);
  call.timeout = timeout;
  return released([&] { return environment_.run(call, stop); });
}

std::string NativeVast::runRemote(const VastEndpoint& endpoint, std::int64_t instanceID, const std::string& command,
                                  std::string input, double timeout, std::stop_token stop) {
  std::vector<std::string> arguments = sshArgs(endpoint, instanceID);
  arguments.push_back(command);
  return runProgram("/usr/bin/ssh", std::move(arguments), std::move(input), timeout, stop);
}

std::string NativeVast::publicKey() {
  auto turn = enter();
  prepare();
  const std::filesystem::path key = root_ / kKeyFile;
  // An existing private key is never replaced or examined. The lock stays held while the pair
  // is made, so two first uses can't both make one.
  struct stat existing {};
  if (::lstat(key.c_str(), &existing) != 0) {
    NativeProcess::Call call;
    call.program = "/usr/bin/ssh-keygen";
    call.arguments = {"-t", "ed25519", "-N", "", "-f", key.string()};
    call.timeout = kKeygenLimit;
    environment_.run(call, {});
  }
  const std::filesystem::path file = root_ / (std::string(kKeyFile) + ".pub");
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  if (in) text << in.rdbuf();
  if (!in || in.bad())
    throw NativeFailure("Couldn't read the SSH public key " + file.string() + ": " + std::strerror(errno) + ".");
  return platform::Text::trimmed(text.str());
}

void NativeVast::authorizeSSH(std::int64_t instanceID) {
  auto turn = enter();
  const std::string key = publicKey();
  const std::vector<std::string> pieces = words(key);
  if (pieces.size() < 2) throw NativeFailure("The local SSH public key is invalid.");
  // Vast lists keys by their body; the type and comment take no part.
  const std::string& body = pieces[1];
  const std::string route = "instances/" + std::to_string(instanceID) + "/ssh/";
  if (lists(api(route, "GET", std::nullopt, "v0"), body)) return;
  try {
    api(route, "POST", Document{{"ssh_key", key}}, "v0");
  } catch (const NativeFailure&) {
    // The key may have been stored though the answer failed: then it counts as registered.
    const std::exception_ptr postFailure = std::current_exception();
    bool registered = false;
    try {
      registered = lists(api(route, "GET", std::nullopt, "v0"), body);
    } catch (const NativeFailure&) {
      registered = false;
    }
    if (!registered) std::rethrow_exception(postFailure);
  }
}

std::filesystem::path NativeVast::hostKeyFile(std::int64_t instanceID) const {
  // Each server keeps its host key in a file of its own: an address and port Vast hands to a
  // later rental, with a new host key, must not be refused for the old one.
  return root_ / kHostKeys / std::to_string(instanceID);
}

std::vector<std::string> NativeVast::sshArgs(const VastEndpoint& endpoint, std::int64_t instanceID) const {
  const std::filesystem::path hostKeys = hostKeyFile(instanceID);
  return {"-F",
          "/dev/null",
          "-T",
          "-i",
          (root_ / kKeyFile).string(),
          "-o",
          "BatchMode=yes",
          "-o",
          "IdentitiesOnly=yes",
          "-o",
          "ConnectTimeout=12",
          "-o",
          "ServerAliveInterval=10",
          "-o",
          "ServerAliveCountMax=2",
          "-o",
          "StrictHostKeyChecking=accept-new",
          "-o",
          "UserKnownHostsFile=" + optionPath(hostKeys),
          "-p",
          std::to_string(endpoint.port),
          "root@" + endpoint.host};
}

VastEndpoint NativeVast::endpoint(const VastInstance& instance, std::stop_token stop) {
  auto turn = enter();
  if (instance.endpoints.empty()) throw NativeFailure(kNotReady);
  // ssh records a first-seen host key only in a folder that exists.
  prepare();
  const std::filesystem::path hostKeys = root_ / kHostKeys;
  if (::mkdir(hostKeys.c_str(), 0700) != 0 && errno != EEXIST)
    throw NativeFailure("Couldn't create the folder " + hostKeys.string() + ": " + std::strerror(errno) + ".");
  for (const VastEndpoint& candidate : instance.endpoints) {
    try {
      runRemote(candidate, instance.id, "true", "", kProbeLimit, stop);
      return candidate;
    } catch (const NativeFailure& failure) {
      // A changed or unknown host key is never worked around by trying another address.
      const std::string& text = failure.message;
      if (text.find("HOST IDENTIFICATION HAS CHANGED") != std::string::npos ||
          text.find("Host key verification failed") != std::string::npos)
        throw;
    }
  }
  throw NativeFailure(kNotReady);
}

}  // namespace vb
