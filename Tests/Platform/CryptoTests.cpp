#include <gtest/gtest.h>

#include "Platform/Crypto.hpp"

using vb::platform::Crypto;

namespace {
std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (unsigned char c : bytes) {
    text += digits[c >> 4];
    text += digits[c & 15];
  }
  return text;
}
std::string unhex(const std::string& text) {
  std::string bytes;
  for (size_t i = 0; i < text.size(); i += 2) bytes += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  return bytes;
}
}  // namespace

TEST(Crypto, MatchesPublishedVectors) {
  EXPECT_EQ(Crypto::sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 7914, section 11 (PBKDF2-HMAC-SHA256).
  EXPECT_EQ(hex(Crypto::pbkdf2SHA256("passwd", "salt", 1, 64)),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
            "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
  // RFC 8032, test 1 (Ed25519, empty message).
  const std::string publicKey = unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const std::string signature = unhex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe"
      "24655141438e7a100b");
  EXPECT_TRUE(Crypto::ed25519Verify(publicKey, "", signature));
  EXPECT_FALSE(Crypto::ed25519Verify(publicKey, "x", signature));
}

TEST(Crypto, SealsAndOpensOnlyWithTheSameKeyAndAssociatedData) {
  const std::string key = Crypto::randomBytes(32);
  const std::string box = Crypto::aesGCMSeal(key, "secret text", "context");
  EXPECT_EQ(box.size(), 12 + 11 + 16u);
  EXPECT_EQ(Crypto::aesGCMOpen(key, box, "context"), "secret text");
  EXPECT_NE(Crypto::aesGCMSeal(key, "secret text", "context").substr(0, 12), box.substr(0, 12)) << "fresh nonces";
  EXPECT_FALSE(Crypto::aesGCMOpen(key, box, "other"));
  EXPECT_FALSE(Crypto::aesGCMOpen(Crypto::randomBytes(32), box, "context"));
  EXPECT_FALSE(Crypto::aesGCMOpen(key, box.substr(0, 27), "context"));
  for (size_t i = 0; i < box.size(); ++i) {
    std::string changed = box;
    changed[i] ^= 0x40;
    EXPECT_FALSE(Crypto::aesGCMOpen(key, changed, "context")) << "byte " << i;
  }
  EXPECT_EQ(Crypto::aesGCMOpen(key, Crypto::aesGCMSeal(key, "", ""), ""), "");
  EXPECT_THROW(Crypto::aesGCMSeal("short", "x", ""), vb::platform::CryptoError);
}

TEST(Crypto, Base64IsStrictStandardBase64) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe", "//4="}};
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(Crypto::base64Encode(plain), encoded);
    EXPECT_EQ(Crypto::base64Decode(encoded), plain);
  }
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v\n", "Zm-v", "Zh==", "=Zm9", "Zm=v"}) {
    EXPECT_FALSE(Crypto::base64Decode(bad)) << bad;
  }
}
