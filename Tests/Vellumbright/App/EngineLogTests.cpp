#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>

#include "../StudioTestSupport.hpp"
#include "TestSupport/TempDir.hpp"
#include "Vellumbright/App/EngineLog.hpp"

namespace vb {
namespace {

class EngineLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EngineLog::drain();
    std::filesystem::remove(EngineLog::file());
    std::filesystem::remove(EngineLog::previousFile());
  }
  static std::string current() {
    EngineLog::drain();
    return test::readFile(EngineLog::file());
  }
};

TEST_F(EngineLogTest, FirstMessageCreatesTheFolderAndOneStampedLine) {
  std::filesystem::remove_all(EngineLog::file().parent_path());
  EngineLog::write("hello");
  EXPECT_TRUE(std::regex_match(current(), std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z hello\n")));
  EXPECT_EQ(EngineLog::file().parent_path().filename(), "Logs");
}

TEST_F(EngineLogTest, LinesKeepTheirOrderAndLineBreaksAreNotEscaped) {
  for (int i = 0; i < 50; ++i) EngineLog::write("line " + std::to_string(i));
  EngineLog::write("two\nlines");
  const std::string text = current();
  std::size_t at = 0;
  for (int i = 0; i < 50; ++i) {
    const auto found = text.find("Z line " + std::to_string(i) + "\n", at);
    ASSERT_NE(found, std::string::npos) << i;
    at = found;
  }
  EXPECT_NE(text.find("Z two\nlines\n"), std::string::npos);
  EXPECT_NE(text.find("\nlines\n"), std::string::npos);
}

TEST_F(EngineLogTest, RotatesOnlyPastFiveMillionBytes) {
  struct Case {
    std::size_t size;
    bool rotates;
  };
  for (const auto& [size, rotates] : std::vector<Case>{{5'000'000, false}, {5'000'001, true}}) {
    SCOPED_TRACE(size);
    test::writeFile(EngineLog::previousFile(), "older\n");
    test::writeFile(EngineLog::file(), std::string(size, 'x'));
    EngineLog::write("next");
    const std::string text = current();
    if (rotates) {
      EXPECT_EQ(text.size(), text.find(" next\n") + 6);
      EXPECT_EQ(std::filesystem::file_size(EngineLog::previousFile()), size);
    } else {
      EXPECT_GT(text.size(), size);
      EXPECT_EQ(test::readFile(EngineLog::previousFile()), "older\n");
    }
  }
}

}  // namespace
}  // namespace vb
