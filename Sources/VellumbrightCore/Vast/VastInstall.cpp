// Turning a freshly rented server into a render bridge: the bridge sources packed and uploaded
// over SSH with a bootstrap script that holds the server's own bridge credential, and setup
// launched once. The server refuses a second launch by itself, so nothing here can replay it.
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "VellumbrightCore/Services/NativeSecrets.hpp"
#include "VellumbrightCore/Vast/NativeVast.hpp"
#include "VellumbrightCore/Vast/VastScripts.hpp"

namespace vb {

namespace {

constexpr std::uintmax_t kLargestArchive = 104'857'599;
constexpr std::size_t kCredentialBytes = 24;
constexpr double kPackLimit = 90;
constexpr double kUnpackLimit = 120;
constexpr double kWriteLimit = 30;
constexpr double kStartLimit = 30;

constexpr std::array<const char*, 8> kEntries = {"app.py",    "install.sh", "run-debug.sh", "requirements.txt",
                                                 "README.md", "templates",  "tools",        "supervisor"};

constexpr const char* kUnpack =
    "mkdir -p /workspace/vellumbright-api && (test ! -f /workspace/vellumbright-api/started || { echo 'Setup was "
    "already started. Inspect its logs; setup is never automatically replayed.'; exit 1; }) && tar -xzf - -C "
    "/workspace/vellumbright-api";
constexpr const char* kWrite = "umask 077; cat > /workspace/vellumbright-api/bootstrap.sh";
// `started` is made with no-clobber, so a second start fails on the server itself.
constexpr const char* kStart =
    "set -e; chmod 700 /workspace/vellumbright-api/bootstrap.sh; (set -C; : > /workspace/vellumbright-api/started); "
    "nohup bash /workspace/vellumbright-api/bootstrap.sh > /workspace/vellumbright-api/setup.log 2>&1 < /dev/null &";

// Removes the local archive on every way out once tar was started.
struct ArchiveRemoval {
  std::filesystem::path file;
  ~ArchiveRemoval() {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
  }
};

bool isCredential(const std::string& text) {
  if (text.size() != kCredentialBytes * 2) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string hex(const std::string& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (unsigned char byte : bytes) {
    text += digits[byte >> 4];
    text += digits[byte & 0x0f];
  }
  return text;
}

std::string replaceAll(std::string text, std::string_view what, const std::string& with) {
  for (std::string::size_type at = 0; (at = text.find(what, at)) != std::string::npos; at += with.size())
    text.replace(at, what.size(), with);
  return text;
}

std::string readArchive(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  if (in) bytes << in.rdbuf();
  if (!in || in.bad())
    throw NativeFailure("Couldn't read the bridge source archive: " + std::string(std::strerror(errno)) + ".");
  return bytes.str();
}

}  // namespace

std::string NativeVast::bridgeAccount(std::int64_t instanceID) { return "vast-bridge-" + std::to_string(instanceID); }

void NativeVast::install(const VastInstance& instance, const std::filesystem::path& source, std::stop_token stop) {
  auto turn = enter();
  if (setupBusy_ || busy_) throw NativeFailure(anotherOperation);
  const std::int64_t id = instance.id;
  if (forgotten_.count(id)) throw NativeFailure("Instance " + std::to_string(id) + " was deleted.");
  setupBusy_ = true;
  const FlagHold hold{&setupBusy_};

  validateSource(source);
  const std::vector<VastInstance> inventory = instances(stop);
  const VastInstance* entry = nullptr;
  for (const VastInstance& candidate : inventory)
    if (candidate.id == id) entry = &candidate;
  if (!entry || entry->status != "running") throw NativeFailure("Wait for the instance to be running, then refresh.");
  authorizeSSH(id);
  const VastEndpoint address = endpoint(*entry, stop);

  prepare();
  const ArchiveRemoval archive{root_ / (environment_.uuid() + ".tar.gz")};
  std::vector<std::string> pack = {"-czf", archive.file.string(), "--exclude=__pycache__", "--exclude=*.pyc", "-C",
                                   source.string()};
  pack.insert(pack.end(), kEntries.begin(), kEntries.end());
  runProgram("/usr/bin/tar", std::move(pack), "", kPackLimit, stop);
  const std::optional<std::uintmax_t> size = environment_.fileSize(archive.file);
  if (!size || *size > kLargestArchive)
    throw NativeFailure("The bridge source archive exceeds 100 MB. Select the code folder, without model files.");

  // Read before one is made, so a repeated attempt for the same server keeps its credential.
  const std::string account = bridgeAccount(id);
  std::string credential = credential_(account).value_or("");
  if (credential.empty()) {
    try {
      credential = hex(environment_.randomBytes(kCredentialBytes));
    } catch (const std::exception&) {
      throw NativeFailure("Could not generate a bridge credential.");
    }
    if (credential.size() != kCredentialBytes * 2) throw NativeFailure("Could not generate a bridge credential.");
    NativeSecrets::save(credential, account);
  }
  if (!isCredential(credential)) throw NativeFailure("Invalid saved bridge credential.");

  runRemote(address, id, kUnpack, readArchive(archive.file), kUnpackLimit, stop);
  const std::string script = replaceAll(std::string(VastScripts::bootstrap()), VastScripts::credentialPlaceholder,
                                        credential);
  runRemote(address, id, kWrite, script, kWriteLimit, stop);
  runRemote(address, id, kStart, "", kStartLimit, stop);
}

}  // namespace vb
