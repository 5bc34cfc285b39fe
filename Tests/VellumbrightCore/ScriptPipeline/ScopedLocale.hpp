#pragma once
// Switches the C and C++ locales for one scope, so number formatting is checked in a locale
// whose decimal separator is a comma.
#include <clocale>
#include <locale>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

struct ScopedLocale {
  std::string previous = std::setlocale(LC_ALL, nullptr);
  std::locale previousGlobal;
  explicit ScopedLocale(const char* name) {
    if (!std::setlocale(LC_ALL, name)) ADD_FAILURE() << "locale " << name << " is missing";
    try {
      std::locale::global(std::locale(name));
    } catch (const std::runtime_error&) {
      ADD_FAILURE() << "locale " << name << " is missing";
    }
  }
  ~ScopedLocale() {
    std::locale::global(previousGlobal);
    std::setlocale(LC_ALL, previous.c_str());
  }
  ScopedLocale(const ScopedLocale&) = delete;
  ScopedLocale& operator=(const ScopedLocale&) = delete;
};
