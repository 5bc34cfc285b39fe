/*
 * Exports bridge packages from a small made-up bridge folder and reads them back with libarchive.
 * The fixture writes the source folder, points the work folders at a private place and counts
 * them; a test then changes settings or files, calls the export and checks the ZIP, the error text
 * and what is left on disk. The generated settings file and start page are compared by position
 * after splitting them into lines, so an added or removed line shifts the numbers used here. Tests
 * of failures also check that the destination file is absent or unchanged.
 */
#include "VellumbrightCore/Bridge/NativeBridgeExport.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/WorkFolder.hpp"
#include "TestSupport/FailureMessage.hpp"
#include "TestSupport/TempDir.hpp"

namespace vb {
namespace {

namespace fs = std::filesystem;

// `type` is the libarchive file type, such as AE_IFDIR for a folder, and `mode` holds the
// permission bits alone, so it compares directly with 0755 or 0600.
struct Entry {
  unsigned type = 0;
  unsigned mode = 0;
  std::string data;
};

// Every entry of a ZIP as libarchive reads it back.
std::map<std::string, Entry> readZip(const fs::path& zip) {
  // Keyed by the path as stored in the archive, so a folder keeps its closing slash
  // ("comfy-bridge/"). A path stored twice would show up once, with the later entry's contents.
  std::map<std::string, Entry> entries;
  archive* reader = archive_read_new();
  archive_read_support_format_zip(reader);
  if (archive_read_open_filename(reader, zip.c_str(), 65536) != ARCHIVE_OK) {
    archive_read_free(reader);
    throw std::runtime_error("cannot open " + zip.string());
  }
  archive_entry* item = nullptr;
  while (archive_read_next_header(reader, &item) == ARCHIVE_OK) {
    Entry entry;
    entry.type = archive_entry_filetype(item);
    entry.mode = archive_entry_perm(item);
    char buffer[8192];
    // Signed, because libarchive returns 0 at the end of an entry and a negative value on an
    // error; both end the loop below.
    la_ssize_t got;
    while ((got = archive_read_data(reader, buffer, sizeof buffer)) > 0) entry.data.append(buffer, static_cast<std::size_t>(got));
    entries[archive_entry_pathname(item)] = entry;
  }
  archive_read_free(reader);
  return entries;
}

// Keeps empty pieces, so n separators give n + 1 pieces: "a\nb\n" split at "\n" is "a", "b" and
// "". A last empty piece therefore shows that the text ended with a separator. `separator` must
// not be empty, or the search would never move on.
std::vector<std::string> splitAt(const std::string& text, const std::string& separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + separator.size())
    pieces.push_back(text.substr(start, at - start));
  pieces.push_back(text.substr(start));
  return pieces;
}

// Counts the export's own work folders by their name prefix. Tests compare the result with
// `folders` from SetUp, so a folder left behind by an export shows as a higher number.
int workFolders() {
  int count = 0;
  for (const auto& entry : fs::directory_iterator(platform::WorkFolder::base()))
    count += entry.path().filename().string().rfind("vellumbright-bridge-", 0) == 0;
  return count;
}

class BridgeExportTest : public ::testing::Test {
 protected:
  // Two differences from a full bridge folder are deliberate checks: "unlisted.txt" is here and
  // must stay out of the package, and CHANGELOG.md is not here and must not stop the export.
  void SetUp() override {
    for (const char* name : {"app.py", "requirements.txt", "README.md", "API.md", "BRIDGE_VERSION"})
      test::writeFile(source / name, std::string("contents of ") + name);
    test::writeFile(source / "templates" / "i2v.json", "{}");
    test::writeFile(source / "tools" / "check.py", "print()");
    test::writeFile(source / "unlisted.txt", "not packaged");
    for (const char* name : {"start-bridge.sh", "start-bridge.ps1", "start-bridge.cmd", "LOCAL-SETUP.md", "bridge.env.example"})
      test::writeFile(source / "local" / name, std::string("local ") + name);
    // Work folders go to a runtime folder of this test's own: other test programs running at the
    // same time make and remove theirs in the shared one.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) savedRuntime = runtime;
    ::setenv("XDG_RUNTIME_DIR", runtimeDir.path().c_str(), 1);
    // Taken after XDG_RUNTIME_DIR has changed, so that this count and the later ones look at the
    // same place.
    folders = workFolders();
  }

  // The variable belongs to the whole process, so it is put back for the tests that follow.
  // `savedRuntime` tells a variable that was not set, which is removed again, from one set to an
  // empty text.
  void TearDown() override {
    if (savedRuntime) {
      ::setenv("XDG_RUNTIME_DIR", savedRuntime->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
  }

  // New settings come with a random key, so a fixed one of 32 characters is put in. Two calls with
  // the same platform then give equal settings, which lets a test compare a packaged file with
  // text generated from a second call.
  NativeBridgeExportSettings settings(NativeBridgePlatform platform) {
    NativeBridgeExportSettings made(platform);
    made.apiKey = "0123456789abcdef0123456789abcdef";
    return made;
  }

  // `source` is built from `sourceDir`, and members are initialised in the order they are
  // declared, so `sourceDir` has to stay above it.
  test::TempDir sourceDir;
  fs::path source = sourceDir / "ComfyBridge";
  test::TempDir out;
  test::TempDir runtimeDir;
  std::optional<std::string> savedRuntime;
  int folders = 0;
};

TEST_F(BridgeExportTest, AUnixPackageHoldsOneFolderWithItsLauncherAndPrivateSettings) {
  const fs::path zip = out / "comfy-bridge-unix.zip";
  NativeBridgeExport::exportPackage(source, settings(NativeBridgePlatform::unix), zip);
  // The package carries the API key in bridge.env, so the ZIP itself must be readable and writable
  // by its owner alone, like the entry inside it.
  EXPECT_EQ(fs::status(zip).permissions() & fs::perms::all, fs::perms(0600));
  const auto entries = readZip(zip);
  // With every entry under one folder, unpacking does not scatter files over the place where it is
  // done.
  for (const auto& [name, entry] : entries) EXPECT_EQ(name.rfind("comfy-bridge/", 0), 0u) << name;
  EXPECT_EQ(entries.at("comfy-bridge/").type, unsigned(AE_IFDIR));
  EXPECT_EQ(entries.at("comfy-bridge/local/").type, unsigned(AE_IFDIR));
  EXPECT_EQ(entries.at("comfy-bridge/app.py").data, "contents of app.py");
  EXPECT_EQ(entries.at("comfy-bridge/templates/i2v.json").data, "{}");
  EXPECT_EQ(entries.at("comfy-bridge/tools/check.py").data, "print()");
  EXPECT_FALSE(entries.contains("comfy-bridge/CHANGELOG.md"));
  EXPECT_FALSE(entries.contains("comfy-bridge/unlisted.txt"));
  EXPECT_FALSE(entries.contains("comfy-bridge/local/start-bridge.ps1"));
  EXPECT_EQ(entries.at("comfy-bridge/local/start-bridge.sh").mode, 0755u);
  EXPECT_EQ(entries.at("comfy-bridge/local/start-bridge.sh").data, "local start-bridge.sh");
  EXPECT_TRUE(entries.contains("comfy-bridge/local/LOCAL-SETUP.md"));
  EXPECT_TRUE(entries.contains("comfy-bridge/local/bridge.env.example"));

  const Entry& env = entries.at("comfy-bridge/bridge.env");
  EXPECT_EQ(env.mode, 0600u);
  // A carriage return in the Unix file would become part of the value at the end of each line.
  EXPECT_EQ(env.data.find('\r'), std::string::npos);
  const auto lines = splitAt(env.data, "\n");
  ASSERT_EQ(lines.size(), 8u) << "seven lines, the last one ended";
  EXPECT_EQ(lines[2], "TESSELGATE_API_KEY=0123456789abcdef0123456789abcdef");
  EXPECT_EQ(lines[3], "COMFYUI_DIR=~/ComfyUI");
  EXPECT_EQ(lines[4], "COMFYUI_URL=http://127.0.0.1:8188");
  EXPECT_EQ(lines[5], "TSG_HOST=0.0.0.0");
  EXPECT_EQ(lines[6], "TSG_PORT=8189");
  EXPECT_EQ(lines[7], "");
  EXPECT_EQ(entries.at("comfy-bridge/START-HERE.txt").data, NativeBridgeExport::startHere(settings(NativeBridgePlatform::unix)));
  EXPECT_EQ(workFolders(), folders);
}

TEST_F(BridgeExportTest, AWindowsPackageEndsItsLinesWithCarriageReturns) {
  const fs::path zip = out / "comfy-bridge-windows.zip";
  NativeBridgeExport::exportPackage(source, settings(NativeBridgePlatform::windows), zip);
  const auto entries = readZip(zip);
  EXPECT_TRUE(entries.contains("comfy-bridge/local/start-bridge.ps1"));
  EXPECT_TRUE(entries.contains("comfy-bridge/local/start-bridge.cmd"));
  EXPECT_FALSE(entries.contains("comfy-bridge/local/start-bridge.sh"));

  // Split at the full "\r\n", so a line ended by a bare line feed would stay joined to the next
  // one. The loop further down looks for exactly that.
  const auto env = splitAt(entries.at("comfy-bridge/bridge.env").data, "\r\n");
  ASSERT_EQ(env.size(), 15u);
  EXPECT_EQ(env[5], "TSG_HOST=0.0.0.0");
  EXPECT_EQ(env[6], "TSG_PORT=8189");
  EXPECT_EQ(env[7], "");
  EXPECT_EQ(env[13], "# COMFYUI_WINDOWS_TEMP_DIR=D:\\ComfyUI-Shared\\temp");
  for (const auto& line : env) EXPECT_EQ(line.find('\n'), std::string::npos);

  // Twelve ended lines and the empty piece after the last one make 13. The links count as one
  // piece here, because they are parted by bare line feeds.
  const auto page = splitAt(entries.at("comfy-bridge/START-HERE.txt").data, "\r\n");
  ASSERT_EQ(page.size(), 13u);
  EXPECT_EQ(page[0], "Comfy bridge for Windows");
  const auto links = splitAt(page[3], "\n");
  ASSERT_EQ(links.size(), 6u) << "the link lines are separated by a bare line feed";
  EXPECT_EQ(links[0], "   ComfyUI Desktop for Windows: https://www.comfy.org/download");
  EXPECT_EQ(links[5], "   FFmpeg (optional, audio lengths): https://ffmpeg.org/download.html");
  // Piece 3 holds the links and is the one place where a bare line feed is expected.
  for (std::size_t i = 0; i < page.size(); ++i) {
    if (i != 3) {
      EXPECT_EQ(page[i].find('\n'), std::string::npos) << i;
    }
  }
  EXPECT_EQ(page[6], "4. Double-click local\\start-bridge.cmd (or run: powershell -ExecutionPolicy Bypass -File local\\start-bridge.ps1).");
  EXPECT_EQ(page[8],
            "5. Allow port 8189 through the firewall: New-NetFirewallRule -DisplayName \"Comfy bridge\" -Direction Inbound "
            "-Protocol TCP -LocalPort 8189 -Action Allow   (PowerShell as Administrator)");
  EXPECT_EQ(page[11], "Health check (no key needed): http://<this machine>:8189/health");
  EXPECT_EQ(page[12], "");
}

TEST_F(BridgeExportTest, ABridgeForThisMachineOnlyListensOnLoopback) {
  auto local = settings(NativeBridgePlatform::unix);
  local.network = false;
  local.port = 9000;
  const auto env = splitAt(NativeBridgeExport::envFile(local), "\n");
  EXPECT_EQ(env[5], "TSG_HOST=127.0.0.1");
  EXPECT_EQ(env[6], "TSG_PORT=9000");
  // Everything in the Unix page is parted by "\n", the links too: 3 pieces before them, 6 links
  // and 9 pieces after them make 18.
  const auto page = splitAt(NativeBridgeExport::startHere(local), "\n");
  // Line 4 holds six links, so the page's ninth line is the 14th piece.
  ASSERT_EQ(page.size(), 18u);
  EXPECT_EQ(page[13], "5. The bridge only accepts connections from this machine (TSG_HOST=127.0.0.1).");
  EXPECT_EQ(page[14], "6. In Vellumbright: Settings → Render Servers → use <this machine's address>:9000 with the API key in "
                      "bridge.env, then Test Connection.");
}

TEST_F(BridgeExportTest, AnEarlierFileIsReplacedOnlyByACompletePackage) {
  const fs::path zip = out / "bridge.zip";
  test::writeFile(zip, "earlier");
  NativeBridgeExport::exportPackage(source, settings(NativeBridgePlatform::unix), zip);
  // Reading the file as a ZIP already proves the replacement, since the text "earlier" is no
  // archive and `readZip` would throw.
  EXPECT_TRUE(readZip(zip).contains("comfy-bridge/bridge.env"));

  test::writeFile(zip, "earlier");
  // Stands in for the last step, which moves the finished package to its destination. Throwing
  // here fails the export at the latest point, when the package has been built but the old file is
  // still in place.
  const auto failing = [](const fs::path& from, const fs::path& to) {
    throw fs::filesystem_error("Couldn't move the package", from, to, std::make_error_code(std::errc::io_error));
  };
  EXPECT_THROW(NativeBridgeExport::exportPackage(source, settings(NativeBridgePlatform::unix), zip, failing),
               fs::filesystem_error);
  EXPECT_EQ(test::readFile(zip), "earlier");
  // Lists the whole output folder, so a partly written or temporary file left beside the old one
  // would be noticed.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(out.path())) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"bridge.zip"});
  EXPECT_EQ(workFolders(), folders);
}

TEST_F(BridgeExportTest, SettingsThatCannotGoIntoThePackageAreRefused) {
  const std::string key = "Use an API key of at least 16 characters without spaces or quotes.";
  const std::string port = "Use a bridge port from 1 to 65535.";
  const std::string address = "Enter ComfyUI’s address as seen from that machine, for example http://127.0.0.1:8188.";
  const std::string folder = "Enter the ComfyUI folder on that machine.";
  // `change` spoils or alters one setting of an otherwise valid set, so the outcome can be put
  // down to that setting. "(no failure)" is the text `failureMessage` gives when nothing is
  // thrown.
  struct Case {
    const char* name;
    std::function<void(NativeBridgeExportSettings&)> change;
    std::string expected;
  };
  // Limits are tried from both sides: 15 characters is one too few and 16 is enough, ports 1 and
  // 65535 pass while 0 and 65536 do not. The keys with a space, tab or double quote have 17
  // characters, so their length cannot be the reason they are refused. Line breaks matter because
  // bridge.env holds one setting per line: an address containing one could add a second TSG_HOST.
  const std::vector<Case> cases = {
      {"a key of 15 characters", [](auto& s) { s.apiKey = std::string(15, 'k'); }, key},
      {"a key with a space", [](auto& s) { s.apiKey = "0123456789 abcdef"; }, key},
      {"a key with a tab", [](auto& s) { s.apiKey = "0123456789\tabcdef"; }, key},
      {"a key with a double quote", [](auto& s) { s.apiKey = "0123456789\"abcdef"; }, key},
      {"a key of 16 with an apostrophe", [](auto& s) { s.apiKey = "0123456789'abcde"; }, "(no failure)"},
      {"a fresh key", [](auto& s) { s.apiKey = NativeBridgeExport::randomKey(); }, "(no failure)"},
      {"port 0", [](auto& s) { s.port = 0; }, port},
      {"port 65536", [](auto& s) { s.port = 65536; }, port},
      {"port 1", [](auto& s) { s.port = 1; }, "(no failure)"},
      {"port 65535", [](auto& s) { s.port = 65535; }, "(no failure)"},
      {"an ftp address", [](auto& s) { s.comfyURL = "ftp://x"; }, address},
      {"an address without a host", [](auto& s) { s.comfyURL = "http:/path"; }, address},
      {"a scheme in capitals", [](auto& s) { s.comfyURL = "HTTP://x"; }, address},
      {"an address with a second setting after a line break",
       [](auto& s) { s.comfyURL = "http://127.0.0.1:8188\nTSG_HOST=0.0.0.0"; }, address},
      {"an address with a line separator", [](auto& s) { s.comfyURL = "http://127.0.0.1:8188\u2028x"; }, address},
      {"an address with spaces around it", [](auto& s) { s.comfyURL = "  https://comfy.lan  "; }, "(no failure)"},
      {"a folder of spaces", [](auto& s) { s.comfyFolder = "   "; }, folder},
      {"a folder with a line break", [](auto& s) { s.comfyFolder = "/home/me\n/ComfyUI"; }, folder},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    // Starts afresh for each case, so no change carries over to the next.
    auto changed = settings(NativeBridgePlatform::unix);
    item.change(changed);
    EXPECT_EQ(test::failureMessage([&] { NativeBridgeExport::validate(changed); }), item.expected);
    // Accepted settings stop here. Refused ones go on to show that the export itself makes the
    // same check and leaves no file.
    if (item.expected == "(no failure)") continue;
    const fs::path zip = out / "refused.zip";
    EXPECT_EQ(test::failureMessage([&] { NativeBridgeExport::exportPackage(source, changed, zip); }), item.expected);
    EXPECT_FALSE(fs::exists(zip));
  }
}

// Each platform needs its own launcher. Without start-bridge.sh the Unix export is refused by
// name, while the Windows one, which does not contain that file, still succeeds.
TEST_F(BridgeExportTest, ABridgeFolderWithoutItsLaunchersIsRefused) {
  const fs::path zip = out / "bridge.zip";
  fs::remove(source / "local" / "start-bridge.sh");
  EXPECT_EQ(test::failureMessage([&] { NativeBridgeExport::exportPackage(source, settings(NativeBridgePlatform::unix), zip); }),
            "The bundled bridge is missing local/start-bridge.sh.");
  EXPECT_FALSE(fs::exists(zip));
  EXPECT_EQ(test::failureMessage([&] { NativeBridgeExport::exportPackage(source, settings(NativeBridgePlatform::windows), zip); }),
            "(no failure)");

  fs::remove(source / "local" / "LOCAL-SETUP.md");
  // The Windows export above has just written bridge.zip, so a second name is needed to show that
  // this refusal creates nothing.
  const fs::path other = out / "other.zip";
  EXPECT_EQ(test::failureMessage([&] { NativeBridgeExport::exportPackage(source, settings(NativeBridgePlatform::windows), other); }),
            "This bridge copy has no local launchers. Rebuild Vellumbright with the current tesselgate, or choose that "
            "folder in Settings → Vast.");
  EXPECT_FALSE(fs::exists(other));
  EXPECT_EQ(workFolders(), folders);
}

// Raw values are matched exactly, so "Windows" with a capital gives none. The order of `allCases`
// is part of the check, with Windows first.
TEST(BridgePlatforms, TheTwoSystemsAndTheirDefaults) {
  EXPECT_EQ(NativeBridgePlatforms::allCases(),
            (std::vector<NativeBridgePlatform>{NativeBridgePlatform::windows, NativeBridgePlatform::unix}));
  EXPECT_EQ(NativeBridgePlatforms::fromRawValue("unix"), NativeBridgePlatform::unix);
  EXPECT_EQ(NativeBridgePlatforms::fromRawValue("Windows"), std::nullopt);
  const NativeBridgeExportSettings windows(NativeBridgePlatform::windows);
  EXPECT_EQ(windows.comfyFolder, "C:\\ComfyUI_windows_portable\\ComfyUI");
  EXPECT_EQ(windows.comfyURL, "http://127.0.0.1:8188");
  EXPECT_EQ(windows.port, 8189);
  EXPECT_TRUE(windows.network);
  // The default key is 48 lower-case hexadecimal digits, well over the 16 characters the export
  // asks for. Each new settings object gets its own, which the comparison with a second object
  // below confirms.
  EXPECT_EQ(windows.apiKey.size(), 48u);
  EXPECT_EQ(windows.apiKey.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(windows.apiKey, NativeBridgeExportSettings(NativeBridgePlatform::windows).apiKey);
  EXPECT_EQ(NativeBridgePlatforms::archiveName(NativeBridgePlatform::unix), "comfy-bridge-unix.zip");
  EXPECT_EQ(NativeBridgePlatforms::setupLinks(NativeBridgePlatform::unix).size(), 6u);
}

}  // namespace
}  // namespace vb
