#include <gtest/gtest.h>

#include "Platform/Crypto.hpp"
#include "TestSupport/TempDir.hpp"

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
}  // namespace

TEST(Crypto, MatchesPublishedVectors) {
  EXPECT_EQ(Crypto::sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 7914, section 11 (PBKDF2-HMAC-SHA256).
  EXPECT_EQ(hex(Crypto::pbkdf2SHA256("passwd", "salt", 1, 64)),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
            "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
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

// Every byte value at every position of a group of three, with and without a tail.
TEST(Crypto, Base64AppendedBehindAPrefixRoundTripsEveryByte) {
  std::string bytes;
  for (int round = 0; round < 3; ++round)
    for (int b = 0; b < 256; ++b) bytes += static_cast<char>((b * 7 + round * 85) & 0xff);
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, bytes.size() - 1, bytes.size()}) {
    SCOPED_TRACE(size);
    const std::string data = bytes.substr(0, size);
    std::string text = "data:image/png;base64,";
    Crypto::appendBase64(text, data);
    ASSERT_EQ(text.size(), 22 + Crypto::base64Size(size));
    EXPECT_EQ(text.substr(0, 22), "data:image/png;base64,");
    EXPECT_EQ(Crypto::base64Decode(text.substr(22)), data);
    EXPECT_EQ(text.substr(22), Crypto::base64Encode(data));
  }
}

TEST(Crypto, HashesAFileInPiecesAsItsWholeBytes) {
  vb::test::TempDir dir;
  // Sizes around the 1 MiB piece: a file that fills pieces exactly and one that does not.
  const std::vector<std::size_t> sizes = {0, 1, (1u << 20) - 1, 1u << 20, (1u << 20) + 1, (5u << 20) / 2};
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    const auto file = dir / ("file-" + std::to_string(size));
    vb::test::writeFile(file, bytes);
    EXPECT_EQ(Crypto::sha256File(file), Crypto::sha256(bytes));
  }
}

TEST(Crypto, FileHashNamesAFileItCannotRead) {
  vb::test::TempDir dir;
  for (const auto& path : {dir / "missing", dir.path()}) {
    SCOPED_TRACE(path.string());
    try {
      Crypto::sha256File(path);
      ADD_FAILURE() << "no failure";
    } catch (const std::filesystem::filesystem_error& failure) {
      EXPECT_NE(std::string(failure.what()).find("Cannot read file"), std::string::npos) << failure.what();
      EXPECT_EQ(failure.path1(), path);
    }
  }
}
