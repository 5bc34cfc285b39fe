/*
 * Checks the export settings, gathers the bridge's files with a generated settings file and setup
 * page in a work folder, zips that folder and moves the archive to the destination.
 * `exportPackage` drives all of this, and `validate` must pass before `envFile` runs, because the
 * settings are written one per line without quoting or escaping. The same settings object feeds
 * both generated texts, so the port and key that the setup page refers to are those in
 * `bridge.env`. Two `RemoveWhenDone` guards clear the work folder and an unfinished archive
 * however the function is left.
 */
#include "VellumbrightCore/Bridge/NativeBridgeExport.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "NativeSupport.h"
#include "Platform/Crypto.hpp"
#include "Platform/Text.hpp"
#include "Platform/Url.hpp"
#include "Platform/Uuid.hpp"
#include "Platform/WorkFolder.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {

namespace {

namespace fs = std::filesystem;
using platform::Text;

// Takes in the Unicode separators as well as the ASCII ones, so a folder can't be split into two
// settings by a reader that honours any of these.
bool lineBreak(char32_t c) {
  return c == U'\n' || c == U'\v' || c == U'\f' || c == U'\r' || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// The ranges already hold every break but U+2028 and U+2029, which is what the call to `lineBreak`
// adds. A tab counts too.
bool controlCharacter(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f) || lineBreak(c); }

// The last line is ended as well, so callers leave off the closing break. An empty list gives an
// empty text.
std::string joined(const std::vector<std::string>& lines, NativeBridgePlatform platform) {
  const char* end = platform == NativeBridgePlatform::windows ? "\r\n" : "\n";
  std::string text;
  for (const std::string& line : lines) text += line + end;
  return text;
}

// Reads `errno` at the throw, so nothing that may change it can run between the failed call and
// this one.
[[noreturn]] void systemFailure(const char* what, const fs::path& path) {
  throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// A new file in the private work folder, owner-only before its first byte is written.
void writeNew(const fs::path& file, const std::string& text, mode_t mode) {
  // `O_EXCL` makes an existing name an error, even when it is a link, so each name can be written
  // only once per package.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) systemFailure("Couldn't create the file", file);
  // `write` may take fewer bytes than asked, so each pass goes on from `done`. An empty text skips
  // the loop and leaves an empty file.
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
    // A signal arrived before any byte was written; the same part is tried again.
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) {
      // `close` may set `errno` itself, so the cause of the failed write is kept across it.
      const int error = errno;
      ::close(fd);
      errno = error;
      systemFailure("Couldn't write the file", file);
    }
    done += static_cast<std::size_t>(written);
  }
  // The mode given to `open` is cut by the umask, while `fchmod` sets `mode` exactly, for example
  // 0644 for the setup page.
  if (::fchmod(fd, mode) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    systemFailure("Couldn't set the file's permissions", file);
  }
  // Some file systems report a failed write only on closing, so this result counts as well. The
  // descriptor isn't closed again on failure.
  if (::close(fd) != 0) systemFailure("Couldn't write the file", file);
}

// Deletes `path` when the scope ends, also while an exception unwinds; the `error_code` overloads
// keep a failed delete from throwing out of the destructor. Clearing `path` disarms it. A copy
// would delete the same path again, so keep one object for each path.
struct RemoveWhenDone {
  fs::path path;
  bool folder = false;
  ~RemoveWhenDone() {
    std::error_code ignored;
    if (path.empty()) return;
    if (folder) fs::remove_all(path, ignored);
    else fs::remove(path, ignored);
  }
};

}  // namespace

const std::vector<NativeBridgePlatform>& NativeBridgePlatforms::allCases() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const std::vector<NativeBridgePlatform> cases = {NativeBridgePlatform::windows, NativeBridgePlatform::unix};
  return cases;
}

std::optional<NativeBridgePlatform> NativeBridgePlatforms::fromRawValue(std::string_view raw) {
  if (raw == "windows") return NativeBridgePlatform::windows;
  if (raw == "unix") return NativeBridgePlatform::unix;
  return std::nullopt;
}

// The inverse of `fromRawValue`: both must use the same spellings, or an id would no longer read
// back.
std::string NativeBridgePlatforms::id(NativeBridgePlatform platform) {
  return platform == NativeBridgePlatform::windows ? "windows" : "unix";
}

std::string NativeBridgePlatforms::title(NativeBridgePlatform platform) {
  return platform == NativeBridgePlatform::windows ? "Windows" : "Linux or macOS";
}

// The `~` isn't expanded here; it reaches `bridge.env` as plain text, to be read on the other
// machine.
std::string NativeBridgePlatforms::defaultComfyFolder(NativeBridgePlatform platform) {
  return platform == NativeBridgePlatform::windows ? "C:\\ComfyUI_windows_portable\\ComfyUI" : "~/ComfyUI";
}

std::string NativeBridgePlatforms::archiveName(NativeBridgePlatform platform) {
  return platform == NativeBridgePlatform::windows ? "comfy-bridge-windows.zip" : "comfy-bridge-unix.zip";
}

std::vector<NativeBridgeLink> NativeBridgePlatforms::setupLinks(NativeBridgePlatform platform) {
  std::vector<NativeBridgeLink> candidates;
  if (platform == NativeBridgePlatform::windows) {
    candidates = {{"ComfyUI Desktop for Windows", "https://www.comfy.org/download"},
                  {"ComfyUI portable build (releases)", "https://github.com/comfyanonymous/ComfyUI/releases"},
                  {"Python for Windows (for the bridge)", "https://www.python.org/downloads/windows/"}};
  } else {
    candidates = {{"ComfyUI manual install", "https://github.com/comfyanonymous/ComfyUI#manual-install-windows-linux"},
                  {"PyTorch for your GPU", "https://pytorch.org/get-started/locally/"},
                  {"Python", "https://www.python.org/downloads/"}};
  }
  candidates.push_back({"ComfyUI-Manager (updates and missing nodes)", "https://github.com/ltdrdata/ComfyUI-Manager"});
  candidates.push_back({"NVIDIA drivers", "https://www.nvidia.com/Download/index.aspx"});
  candidates.push_back({"FFmpeg (optional, audio lengths)", "https://ffmpeg.org/download.html"});
  std::vector<NativeBridgeLink> links;
  // An address that doesn't parse is dropped without an error, so the list may be shorter than the
  // candidates. The stored address is the parser's text, not the literal above.
  for (const NativeBridgeLink& link : candidates)
    if (const auto url = platform::Url::parse(link.url)) links.push_back({link.title, url->text()});
  return links;
}

// Address, port and network keep the defaults of their declarations. A key is drawn at each
// construction, so two objects for the same system differ in it.
NativeBridgeExportSettings::NativeBridgeExportSettings(NativeBridgePlatform target)
    : platform(target), comfyFolder(NativeBridgePlatforms::defaultComfyFolder(target)),
      apiKey(NativeBridgeExport::randomKey()) {}

std::string NativeBridgeExport::randomKey() {
  static const char digits[] = "0123456789abcdef";
  std::string key;
  for (unsigned char byte : platform::Crypto::randomBytes(24)) {
    // The high half of the byte comes first: 0xa7 becomes "a7". The result meets the length and
    // character rules of `validate`.
    key += digits[byte >> 4];
    key += digits[byte & 0x0f];
  }
  return key;
}

void NativeBridgeExport::validate(const NativeBridgeExportSettings& settings) {
  // Trimmed the same way as in `envFile`, so the text checked is the text written. Spaces inside
  // the folder are allowed.
  const std::string folder = Text::trimmed(settings.comfyFolder);
  if (folder.empty() || Text::containsCharacter(folder, lineBreak))
    throw NativeFailure("Enter the ComfyUI folder on that machine.");

  // The address goes into the settings file as it is, so nothing that could end its line (or
  // hide in it) may pass; the scheme counts as written.
  const std::string address = Text::trimmed(settings.comfyURL, Text::TrimSet::whitespace);
  bool addressOK = !Text::containsCharacter(address, controlCharacter) &&
                   (address.rfind("http://", 0) == 0 || address.rfind("https://", 0) == 0);
  if (addressOK) {
    const auto url = platform::Url::parse(address);
    addressOK = url && url->host() && !url->host()->empty();
  }
  if (!addressOK)
    throw NativeFailure("Enter ComfyUI’s address as seen from that machine, for example http://127.0.0.1:8188.");

  if (settings.port < 1 || settings.port > 65535) throw NativeFailure("Use a bridge port from 1 to 65535.");

  const std::string& key = settings.apiKey;
  // The length is counted in characters as a reader sees them, not in bytes. The key isn't
  // trimmed, because `envFile` writes it untouched: a space at either end is an error.
  if (Text::graphemeCount(key) < 16 || key.find('"') != std::string::npos ||
      Text::containsCharacter(key, [](char32_t c) { return Text::isUnicodeWhitespace(c) || Text::isWhitespaceOrNewline(c); }))
    throw NativeFailure("Use an API key of at least 16 characters without spaces or quotes.");
}

std::string NativeBridgeExport::envFile(const NativeBridgeExportSettings& settings) {
  std::vector<std::string> lines = {
      "# Comfy bridge settings, written by Vellumbright. Keep this file private: it holds the API key.",
      "# KEY=VALUE per line. See local/LOCAL-SETUP.md.",
      "TESSELGATE_API_KEY=" + settings.apiKey,
      "COMFYUI_DIR=" + Text::trimmed(settings.comfyFolder),
      "COMFYUI_URL=" + Text::trimmed(settings.comfyURL, Text::TrimSet::whitespace),
      std::string("TSG_HOST=") + (settings.network ? "0.0.0.0" : "127.0.0.1"),
      "TSG_PORT=" + std::to_string(settings.port)};
  if (settings.platform == NativeBridgePlatform::windows) {
    // Each added line is blank or starts with "#", so the settings in force are the same on both
    // systems until the user uncomments one.
    lines.insert(lines.end(),
                 {"",
                  "# ComfyUI Desktop usually keeps its input and output folders outside the ComfyUI folder above.",
                  "# If so, set these to the --input-directory and --output-directory ComfyUI was started with",
                  "# (Task Manager > Details > right-click the columns > Command line). Leave them commented otherwise.",
                  "# COMFYUI_WINDOWS_INPUT_DIR=D:\\ComfyUI-Shared\\input",
                  "# COMFYUI_WINDOWS_OUTPUT_DIR=D:\\ComfyUI-Shared\\output",
                  "# COMFYUI_WINDOWS_TEMP_DIR=D:\\ComfyUI-Shared\\temp"});
  }
  return joined(lines, settings.platform);
}

std::string NativeBridgeExport::startHere(const NativeBridgeExportSettings& settings) {
  const bool windows = settings.platform == NativeBridgePlatform::windows;
  const std::string port = std::to_string(settings.port);
  std::string links;
  for (const NativeBridgeLink& link : NativeBridgePlatforms::setupLinks(settings.platform)) {
    // The break goes before each link but the first, since `joined` ends the whole block as a
    // single line.
    if (!links.empty()) links += "\n";
    links += "   " + link.title + ": " + link.url;
  }
  // Built in either case but shown only when `network` is on; step 5 turns on the same flag as
  // `TSG_HOST` in `envFile`.
  const std::string firewall =
      windows ? "New-NetFirewallRule -DisplayName \"Comfy bridge\" -Direction Inbound -Protocol TCP -LocalPort " + port +
                    " -Action Allow   (PowerShell as Administrator)"
              : "sudo ufw allow " + port + "/tcp   (Linux with ufw)";
  return joined(
      {"Comfy bridge for " + NativeBridgePlatforms::title(settings.platform),
       "",
       "1. Set up ComfyUI with the MiniMax H3 models and start it. Full instructions: local/LOCAL-SETUP.md",
       links,
       "2. Check bridge.env: ComfyUI folder " + settings.comfyFolder + ", ComfyUI address " + settings.comfyURL + ".",
       windows ? "3. Install Python 3.10–3.12 (tick \"Add python.exe to PATH\")."
               : "3. Make sure Python 3.10–3.12 is installed (python3 --version).",
       std::string("4. ") + (windows ? "Double-click local\\start-bridge.cmd (or run: powershell -ExecutionPolicy Bypass "
                                       "-File local\\start-bridge.ps1)."
                                     : "Run: bash local/start-bridge.sh"),
       "   The first start installs the bridge's requirements into .venv.",
       settings.network ? "5. Allow port " + port + " through the firewall: " + firewall
                        : "5. The bridge only accepts connections from this machine (TSG_HOST=127.0.0.1).",
       "6. In Vellumbright: Settings → Render Servers → use <this machine's address>:" + port +
           " with the API key in bridge.env, then Test Connection.",
       "",
       "Health check (no key needed): http://<this machine>:" + port + "/health"},
      settings.platform);
}

void NativeBridgeExport::exportPackage(const fs::path& source, const NativeBridgeExportSettings& settings,
                                       const fs::path& to, const Place& placeGiven) {
  // Bad settings and a source without launchers are both reported before anything is created on
  // disk.
  validate(settings);
  if (!fs::exists(source / "local" / "LOCAL-SETUP.md"))
    throw NativeFailure(
        "This bridge copy has no local launchers. Rebuild Vellumbright with the current tesselgate, or choose that "
        "folder in Settings → Vast.");

  const RemoveWhenDone work{platform::WorkFolder::make("vellumbright-bridge-"), true};
  const fs::path package = work.path / "comfy-bridge";
  fs::create_directories(package / "local");

  for (const char* name : {"app.py", "requirements.txt", "README.md", "API.md", "BRIDGE_COMPAT.md", "CHANGELOG.md",
                           "BRIDGE_VERSION", "templates", "tools"}) {
    // Files on this list are optional. `symlink_status` looks at the link itself, so a link whose
    // target is gone still counts as present and is copied as a link.
    if (!fs::exists(fs::symlink_status(source / name))) continue;
    fs::copy(source / name, package / name, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
  // Unlike the list above, these must exist, and a missing one ends the export. Only the launchers
  // of the chosen system are asked for, so a source lacking the other system's still works.
  std::vector<std::string> required;
  if (settings.platform == NativeBridgePlatform::windows) required = {"start-bridge.ps1", "start-bridge.cmd"};
  else required = {"start-bridge.sh"};
  required.insert(required.end(), {"LOCAL-SETUP.md", "bridge.env.example"});
  for (const std::string& name : required) {
    if (!fs::exists(source / "local" / name)) throw NativeFailure("The bundled bridge is missing local/" + name + ".");
    fs::copy_file(source / "local" / name, package / "local" / name);
  }
  // Set outright, so the launcher is executable in the package folder even when the source copy
  // isn't.
  if (settings.platform == NativeBridgePlatform::unix)
    fs::permissions(package / "local" / "start-bridge.sh", fs::perms(0755), fs::perm_options::replace);

  // `writeNew` fails on an existing name, so neither of these two names may be added to the copied
  // files above.
  writeNew(package / "bridge.env", envFile(settings), 0600);
  writeNew(package / "START-HERE.txt", startHere(settings), 0644);

  // The archive is made beside the destination, so putting it in place is one rename that
  // leaves the user's earlier file whole until the new one is complete.
  const fs::path absolute = fs::absolute(to);
  // For "/out/b.zip" this is "/out/.b.zip.<uuid>.partial". The shared folder keeps the rename
  // within one file system, and the UUID keeps two exports to the same place apart. The absolute
  // path matters for a bare "b.zip", whose parent path would be empty.
  RemoveWhenDone pending{absolute.parent_path() /
                         ("." + absolute.filename().string() + "." + platform::Uuid::make() + ".partial")};
  char* error = nullptr;
  if (!vb_zip_folder(package.c_str(), pending.path.c_str(), &error)) {
    // Copied into a string first, because the next line releases the archiver's buffer.
    const std::string message = error ? error : "Could not write the ZIP archive.";
    vb_free(error);
    throw NativeFailure("Could not write the bridge package (" + message + ").");
  }
  // If placing throws, `pending` is still armed and removes the partial archive.
  if (placeGiven) placeGiven(pending.path, absolute);
  else fs::rename(pending.path, absolute);
  // The archive now has its final name, so the guard has nothing left to remove.
  pending.path.clear();
}

}  // namespace vb
