#include "Vellumbright/Shared/ScriptModelAccount.hpp"

#include <gtest/gtest.h>

namespace vb {
namespace {

TEST(ScriptModelAccount, EachModelNeedsItsProvidersKey) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"ollama", ""},
      {"gemini-3-pro", "gemini"},
      {"gemini-", "gemini"},
      {"claude-opus-5", "anthropic"},  // mapped to its successor first
      {"gpt-6-sol", "openai"},
      {"gpt-6.1-sol", "openai"},
      {"Ollama", "openai"},
      {"Gemini-3-pro", "openai"},
      {"ollama ", "openai"},
      {"", "openai"},
  };
  for (const auto& [id, account] : cases) {
    SCOPED_TRACE(id);
    EXPECT_EQ(scriptModelAccount(id), account);
  }
}

}  // namespace
}  // namespace vb
