#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/NumberText.hpp"

TEST(NumberText, LocaleNumberKeepsUpToThreeFractionDigits) {
  struct Case {
    double value;
    const char* locale;
    const char* text;
  };
  for (const Case& c : std::vector<Case>{{0.98, "en_US", "0.98"},
                                         {0.98, "de_DE", "0,98"},
                                         {2, "en_US", "2"},
                                         {1234.5, "de_DE", "1.234,5"},
                                         {1.23456, "en_US", "1.235"}}) {
    SCOPED_TRACE(c.locale);
    EXPECT_EQ(vb::platform::NumberText::localeNumber(c.value, c.locale), c.text);
  }
}
