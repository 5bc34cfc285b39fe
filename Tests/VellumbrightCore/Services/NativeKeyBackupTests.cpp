#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "KeyringFixture.hpp"
#include "Platform/Crypto.hpp"
#include "TestSupport/TempDir.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"
#include "VellumbrightCore/Services/NativeKeyBackup.hpp"
#include "VellumbrightCore/Services/NativeSecrets.hpp"
#include "TestSupport/FailureMessage.hpp"

using vb::NativeFailure;
using vb::NativeKeyBackup;
using vb::NativeSecrets;
using vb::platform::Crypto;

namespace {

constexpr int fewRounds = 2;  // the real 600,000 only where another program reads the file
const std::string password = "correct horse battery";
const char* const notSupported = "This is not a supported Vellumbright API-key backup.";
const char* const wrongPassword = "Incorrect password or damaged backup. No API keys were imported.";
const char* const invalidKeys = "The backup contains no API keys or has invalid credential data.";

// A backup made without the checks of `encrypt`, to try what only other programs could write.
std::string sealByHand(const std::string& plaintext, const std::string& password, int version = 1,
                       std::string salt = Crypto::randomBytes(32)) {
  std::string usableSalt = salt.size() == 32 ? salt : Crypto::randomBytes(32);
  std::string key = Crypto::pbkdf2SHA256(password, usableSalt, fewRounds, 32);
  std::string sealed = Crypto::aesGCMSeal(key, plaintext, NativeKeyBackup::context);
  return nlohmann::json({{"format", "vellumbright-api-keys"},
                         {"version", version},
                         {"salt", Crypto::base64Encode(salt)},
                         {"sealed", Crypto::base64Encode(sealed)}})
      .dump();
}

// Debian's own interpreter (with python3-cryptography) starts fastest; any python3 will do.
std::string python() {
  static const std::string chosen = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  return chosen;
}

bool pythonHasCryptography() {
  return std::system((python() + " -c 'import cryptography' >/dev/null 2>&1").c_str()) == 0;
}

std::string run(const std::string& command, int* status = nullptr) {
  std::array<char, 4096> buffer{};
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return output;
  while (size_t n = fread(buffer.data(), 1, buffer.size(), pipe)) output.append(buffer.data(), n);
  int code = pclose(pipe);
  if (status) *status = code;
  return output;
}

const char* const pythonScript = R"PY(
import base64, json, os, sys
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
context = b"vellumbright-api-keys-v1"
mode, path, password = sys.argv[1], sys.argv[2], sys.argv[3].encode()
def key(salt):
    return PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt, iterations=600000).derive(password)
if mode == "open":
    envelope = json.load(open(path))
    assert envelope["format"] == "vellumbright-api-keys" and envelope["version"] == 1
    box = base64.b64decode(envelope["sealed"], validate=True)
    keys = AESGCM(key(base64.b64decode(envelope["salt"], validate=True))).decrypt(box[:12], box[12:], context)
    print(json.dumps(json.loads(keys), sort_keys=True))
else:
    salt, nonce = os.urandom(32), os.urandom(12)
    plain = json.dumps({"openai": "sk-python", "fal": "fal-python"}).encode()
    box = nonce + AESGCM(key(salt)).encrypt(nonce, plain, context)
    json.dump({"format": "vellumbright-api-keys", "version": 1, "salt": base64.b64encode(salt).decode(),
               "sealed": base64.b64encode(box).decode()}, open(path, "w"))
)PY";

}  // namespace

TEST(NativeKeyBackup, RoundTripsAndRefusesWhatItCannotOpen) {
  NativeKeyBackup::Keys keys = {{"openai", "sk-1"}, {"render-server-abc", "bridge \xE2\x9C\x93"}};
  std::string file = NativeKeyBackup::encrypt(keys, password, fewRounds);
  nlohmann::json envelope = nlohmann::json::parse(file);
  EXPECT_EQ(envelope.size(), 4u);
  EXPECT_EQ(envelope["format"], "vellumbright-api-keys");
  EXPECT_EQ(Crypto::base64Decode(envelope["salt"].get<std::string>())->size(), 32u);
  EXPECT_EQ(NativeKeyBackup::decrypt(file, password, fewRounds), keys);
  EXPECT_EQ(file.find("sk-1"), std::string::npos);

  std::string sealed = *Crypto::base64Decode(envelope["sealed"].get<std::string>());
  auto withSealed = [&](std::string box) {
    nlohmann::json changed = envelope;
    changed["sealed"] = Crypto::base64Encode(box);
    return changed.dump();
  };
  auto withMember = [&](const char* name, nlohmann::json value) {
    nlohmann::json changed = envelope;
    if (value.is_null()) changed.erase(name);
    else changed[name] = value;
    return changed.dump();
  };
  std::string flippedCipher = sealed, flippedNonce = sealed, flippedTag = sealed;
  flippedCipher[14] ^= 1;
  flippedNonce[0] ^= 1;
  flippedTag[sealed.size() - 1] ^= 1;
  std::string otherSalt = Crypto::randomBytes(32);

  struct Case {
    const char* name;
    std::string data;
    std::string password;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"wrong password", file, "correct horse batterz", wrongPassword},
      {"changed ciphertext byte", withSealed(flippedCipher), password, wrongPassword},
      {"changed nonce", withSealed(flippedNonce), password, wrongPassword},
      {"changed tag", withSealed(flippedTag), password, wrongPassword},
      {"changed salt", withMember("salt", Crypto::base64Encode(otherSalt)), password, wrongPassword},
      {"box too short", withSealed(sealed.substr(0, 27)), password, wrongPassword},
      {"version 2", withMember("version", 2), password, notSupported},
      {"version text", withMember("version", "1"), password, notSupported},
      {"no version", withMember("version", nullptr), password, notSupported},
      {"other format", withMember("format", "other"), password, notSupported},
      {"31-byte salt", withMember("salt", Crypto::base64Encode(otherSalt.substr(1))), password, notSupported},
      {"salt not Base64", withMember("salt", "@@@@"), password, notSupported},
      {"sealed not Base64", withMember("sealed", "@@@@"), password, notSupported},
      {"sealed with a stray character", withMember("sealed", Crypto::base64Encode(sealed) + "!"), password, notSupported},
      {"not JSON", "PK\x03\x04", password, notSupported},
      {"too large", std::string(2097153, ' '), password, notSupported},
      {"empty password", file, "", "Enter the backup password (at most 4096 UTF-8 bytes)."},
      {"password over 4096 bytes", file, std::string(4097, 'p'),
       "Enter the backup password (at most 4096 UTF-8 bytes)."},
      {"not a map of strings", sealByHand("{\"openai\":1}", password), password,
       "Invalid credential data. No API keys were imported."},
      {"a list", sealByHand("[\"openai\"]", password), password, "Invalid credential data. No API keys were imported."},
      {"not an API account", sealByHand("{\"openai\":\"a\",\"ollama\":\"b\"}", password), password, invalidKeys},
      {"empty key", sealByHand("{\"openai\":\"\"}", password), password, invalidKeys},
      {"no keys", sealByHand("{}", password), password, invalidKeys},
      {"key with a line break", sealByHand("{\"openai\":\"a\\nb\"}", password), password, invalidKeys},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vb::test::failureMessage([&] { NativeKeyBackup::decrypt(c.data, c.password, fewRounds); }), c.message);
  }
  // An 11-character password opens a file (only writing needs 12).
  std::string shortPassword = "eleven-char";
  EXPECT_EQ(NativeKeyBackup::decrypt(sealByHand("{\"fal\":\"f\"}", shortPassword), shortPassword, fewRounds),
            (NativeKeyBackup::Keys{{"fal", "f"}}));
}

TEST(NativeKeyBackup, EncryptRefusesShortPasswordsAndInvalidMaps) {
  const NativeKeyBackup::Keys keys = {{"openai", "sk"}};
  EXPECT_EQ(vb::test::failureMessage([&] { NativeKeyBackup::encrypt(keys, "eleven-char", fewRounds); }),
            "Use a password of at least 12 characters.");
  // Twelve user-perceived characters made of 24 code points are enough.
  std::string accented;
  for (int i = 0; i < 12; ++i) accented += "e\xCC\x81";
  EXPECT_NO_THROW(NativeKeyBackup::encrypt(keys, accented, fewRounds));
  std::string elevenAccented = accented.substr(0, 33);
  EXPECT_EQ(vb::test::failureMessage([&] { NativeKeyBackup::encrypt(keys, elevenAccented, fewRounds); }),
            "Use a password of at least 12 characters.");

  NativeKeyBackup::Keys tooMany;
  for (int i = 0; i < 1001; ++i) tooMany["render-server-" + std::to_string(i)] = "k";
  for (const NativeKeyBackup::Keys& bad :
       {NativeKeyBackup::Keys{}, NativeKeyBackup::Keys{{"mongodb", "mongodb://x"}},
        NativeKeyBackup::Keys{{"render-server-" + std::string(243, 'x'), "k"}},
        NativeKeyBackup::Keys{{"openai", std::string(16385, 'k')}}, tooMany}) {
    EXPECT_EQ(vb::test::failureMessage([&] { NativeKeyBackup::encrypt(bad, password, fewRounds); }), invalidKeys);
  }
  EXPECT_NO_THROW(NativeKeyBackup::encrypt({{"render-server-" + std::string(242, 'x'), "k"}}, password, fewRounds));
}

TEST(NativeKeyBackup, KnowsWhichAccountsAreAPIAccounts) {
  for (const char* account : {"vast", "xai", "openai", "fal", "higgsfield", "heygen", "dezezeriv", "elevenlabs",
                              "gemini", "anthropic", "comfy", "render-server-", "render-server-abc", "vast-bridge-42"}) {
    EXPECT_TRUE(NativeKeyBackup::isAPIAccount(account)) << account;
  }
  for (const char* account : {"mongodb", "ollama", "OpenAI", "render-server", "x-render-server-1", ""}) {
    EXPECT_FALSE(NativeKeyBackup::isAPIAccount(account)) << account;
  }
}

using NativeKeyBackupKeyring = vb::test::KeyringTest;

TEST_F(NativeKeyBackupKeyring, ExportOpensInAnotherProgramAndItsFilesImport) {
  if (!pythonHasCryptography()) GTEST_SKIP() << "python3 with the cryptography package is not installed";
  NativeSecrets::save("sk-openai", "openai");
  NativeSecrets::save("bridge-abc", "render-server-abc");
  NativeSecrets::save("mongodb://localhost", "mongodb");
  vb::test::TempDir dir;
  vb::test::writeFile(dir / "check.py", pythonScript);
  vb::test::writeFile(dir / "export.vbkeys", NativeSecrets::exportAPIKeys(password));

  int status = -1;
  std::string opened = run(python() + " '" + (dir / "check.py").string() + "' open '" + (dir / "export.vbkeys").string() +
                               "' '" + password + "'",
                           &status);
  ASSERT_EQ(status, 0) << opened;
  EXPECT_EQ(nlohmann::json::parse(opened), nlohmann::json({{"openai", "sk-openai"}, {"render-server-abc", "bridge-abc"}}));

  run(python() + " '" + (dir / "check.py").string() + "' seal '" + (dir / "python.vbkeys").string() + "' '" + password + "'",
      &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(NativeSecrets::importAPIKeys(vb::test::readFile(dir / "python.vbkeys"), password, false), 1);
  EXPECT_EQ(NativeSecrets::read("openai"), "sk-openai") << "an existing key is kept";
  EXPECT_EQ(NativeSecrets::read("fal"), "fal-python");
}

TEST_F(NativeKeyBackupKeyring, ImportMergesWithOneWriteOrNone) {
  NativeSecrets::save("sk-mine", "openai");
  NativeSecrets::save("", "xai");
  std::string file = NativeKeyBackup::encrypt(
      {{"openai", "sk-backup"}, {"xai", "xai-backup"}, {"vast-bridge-7", "vb7"}}, password, fewRounds);

  EXPECT_EQ(NativeSecrets::importAPIKeys(file, password, false, fewRounds), 2) << "an empty value is not saved";
  EXPECT_EQ(NativeSecrets::read("openai"), "sk-mine");
  EXPECT_EQ(NativeSecrets::read("xai"), "xai-backup");
  EXPECT_EQ(NativeSecrets::importAPIKeys(file, password, false, fewRounds), 0);
  EXPECT_EQ(NativeSecrets::importAPIKeys(file, password, true, fewRounds), 3);
  EXPECT_EQ(NativeSecrets::read("openai"), "sk-backup");
  restart();
  EXPECT_EQ(NativeSecrets::read("vast-bridge-7"), "vb7") << "the keyring holds the merge";

  // An older item counts as saved unless a tombstone hides it.
  putLegacy("fal", "fal-old");
  putLegacy("heygen", "hey-old");
  NativeSecrets::save("", "heygen");
  std::string more = NativeKeyBackup::encrypt({{"fal", "fal-new"}, {"heygen", "hey-new"}}, password, fewRounds);
  EXPECT_EQ(NativeSecrets::importAPIKeys(more, password, false, fewRounds), 1);
  EXPECT_EQ(NativeSecrets::read("fal"), "fal-old");
  EXPECT_EQ(NativeSecrets::read("heygen"), "hey-new");

  // Failures store nothing.
  const std::string before = vaultData().value();
  std::string ollama = sealByHand("{\"openai\":\"x\",\"ollama\":\"y\"}", password);
  struct Case {
    std::string data, password, message;
  };
  nlohmann::json v2 = nlohmann::json::parse(file);
  v2["version"] = 2;
  for (const Case& c : std::vector<Case>{{file, "wrong password!", wrongPassword},
                                         {ollama, password, invalidKeys},
                                         {v2.dump(), password, notSupported},
                                         {std::string(2097153, ' '), password, notSupported}}) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(vb::test::failureMessage([&] { NativeSecrets::importAPIKeys(c.data, c.password, true, fewRounds); }),
              c.message);
  }
  EXPECT_EQ(vaultData(), before);
  restart();
  EXPECT_EQ(NativeSecrets::read("openai"), "sk-backup");
}

TEST_F(NativeKeyBackupKeyring, ExportCarriesVaultAndOlderKeysButNotHiddenOrOtherAccounts) {
  putLegacy("anthropic", "sk-ant-old");
  putLegacy("gemini", "gem-old");
  putLegacy("mongodb", "mongodb://old");
  NativeSecrets::save("", "gemini");  // tombstone over the older item
  NativeSecrets::save("hf:secret", "higgsfield");
  std::string file = NativeSecrets::exportAPIKeys(password, fewRounds);
  EXPECT_EQ(NativeKeyBackup::decrypt(file, password, fewRounds),
            (NativeKeyBackup::Keys{{"anthropic", "sk-ant-old"}, {"higgsfield", "hf:secret"}}));

  EXPECT_EQ(vb::test::failureMessage([] { NativeSecrets::exportAPIKeys("eleven-char", fewRounds); }),
            "Use a password of at least 12 characters.");
  NativeSecrets::save("", "higgsfield");
  NativeSecrets::save("", "anthropic");
  EXPECT_EQ(vb::test::failureMessage([] { NativeSecrets::exportAPIKeys(password, fewRounds); }), invalidKeys);
}
