#include "Platform/ByteCount.hpp"

#include <clocale>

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

}  // namespace
}  // namespace vb::platform
