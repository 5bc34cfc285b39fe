#include "Platform/ByteCount.hpp"

#include <clocale>
#include <string>

#include <gtest/gtest.h>

namespace vb::platform {
namespace {

TEST(ByteCount, FileSizesInDecimalUnits) {
  struct Case {
    std::int64_t bytes;
    const char* text;
  };
  const Case cases[] = {
      {0, "0 bytes"},
      {1, "1 byte"},
      {999, "999 bytes"},
      {1'000, "1 kB"},
      {1'499, "1 kB"},
      {999'499, "999 kB"},
      {999'500, "1 MB"},  // would round to 1000 kB
      {209'715'201, "209.7 MB"},
      {1'283'457'024, "1.28 GB"},
      {20'400'000'000, "20.4 GB"},
      {2'000'000'000, "2 GB"},
      {1'500'000'000'000, "1.5 TB"},
      {-5, "0 bytes"},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.bytes);
    EXPECT_EQ(fileSizeText(item.bytes), item.text);
  }
}

TEST(ByteCount, DecimalMarkDoesNotFollowTheProcessLocale) {
  const char* previous = std::setlocale(LC_NUMERIC, nullptr);
  const std::string saved = previous ? previous : "C";
  if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) GTEST_SKIP() << "de_DE.UTF-8 is not installed";
  EXPECT_EQ(fileSizeText(209'715'201), "209.7 MB");
  std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST(ByteCount, FileBrowserSizesFollowTheLocale) {
  struct Case {
    std::int64_t bytes;
    const char* locale;
    const char* text;
  };
  const Case cases[] = {
      {0, "en_US", "Zero KB"},
      {1, "en_US", "1 byte"},
      {999, "en_US", "999 bytes"},
      {1'000, "en_US", "1 KB"},
      {1'499, "en_US", "1 KB"},
      {999'500, "en_US", "1 MB"},
      {38'200'000, "en_US", "38.2 MB"},
      {300'000'000, "en_US", "300 MB"},
      {314'572'800, "en_US", "314.6 MB"},
      {314'572'800, "de_DE", "314,6 MB"},
      {1'283'457'024, "de_DE", "1,28 GB"},
      {144'078, "de_DE", "144 KB"},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(std::to_string(item.bytes) + " " + item.locale);
    EXPECT_EQ(fileByteCount(item.bytes, item.locale), item.text);
  }
}

}  // namespace
}  // namespace vb::platform
