#include "VellumbrightCore/Library/DocumentFields.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport/FailureMessage.hpp"
#include "VellumbrightCore/Billing/NativeBudgets.hpp"
#include "VellumbrightCore/Billing/NativeCostRecords.hpp"
#include "VellumbrightCore/Services/NativeRenderConfiguration.hpp"
#include "VellumbrightCore/Vast/VastRental.hpp"

namespace vb {
namespace {

using nlohmann::json;

TEST(DocumentFields, LenientReadsTakeOnlyTheirOwnType) {
  const json object = {{"text", "a"}, {"whole", 6}, {"real", 6.0}, {"flag", true}, {"huge", 18446744073709551615u},
                       {"list", {1}}, {"null", nullptr}};
  EXPECT_EQ(fields::text(object, "text"), "a");
  EXPECT_EQ(fields::text(object, "whole"), std::nullopt);
  EXPECT_EQ(fields::textView(object, "text"), "a");
  EXPECT_TRUE(fields::textIs(object, "text", "a"));
  EXPECT_FALSE(fields::textIs(object, "missing", ""));
  EXPECT_EQ(fields::integer(object, "whole"), 6);
  EXPECT_EQ(fields::integer(object, "real"), std::nullopt);
  EXPECT_EQ(fields::integer(object, "huge"), std::nullopt);
  EXPECT_EQ(fields::number(object, "real"), 6.0);
  EXPECT_EQ(fields::number(object, "flag"), std::nullopt);
  EXPECT_EQ(fields::flag(object, "flag"), true);
  EXPECT_EQ(fields::member(object, "null"), &object["null"]);
  EXPECT_EQ(fields::member(object, "missing"), nullptr);
  EXPECT_EQ(&fields::valueOf(object, "null"), &object["null"]);
  EXPECT_TRUE(fields::valueOf(object, "missing").is_null());
  EXPECT_EQ(fields::listOf(object, "text"), json::array());
  for (const json& notAnObject : {json(nullptr), json::array({1}), json("text")}) {
    SCOPED_TRACE(notAnObject.dump());
    EXPECT_EQ(fields::member(notAnObject, "text"), nullptr);
    EXPECT_TRUE(fields::valueOf(notAnObject, "text").is_null());
    EXPECT_EQ(fields::text(notAnObject, "text"), std::nullopt);
    EXPECT_FALSE(fields::isTrue(notAnObject, "flag"));
  }
}

TEST(DocumentFields, StrictReadsNameTheRecordAndTheField) {
  struct Case {
    const char* name;
    json object;
    std::function<void(const fields::Record&)> read;
    std::string message;  // empty when the read passes
  };
  const std::vector<Case> cases = {
      {"missing", json::object(), [](const fields::Record& r) { r.text("id"); }, R"(Can't read the thing: "id" is missing.)"},
      {"null", {{"id", nullptr}}, [](const fields::Record& r) { r.text("id"); }, R"(Can't read the thing: "id" is missing.)"},
      {"null optional", {{"id", nullptr}}, [](const fields::Record& r) { EXPECT_EQ(r.optionalText("id"), std::nullopt); }, ""},
      {"text a number", {{"id", 7}}, [](const fields::Record& r) { r.optionalText("id"); }, R"(Can't read the thing: "id" is not text.)"},
      {"Boolean as number", {{"n", true}}, [](const fields::Record& r) { r.number("n"); }, R"(Can't read the thing: "n" is not a number.)"},
      {"whole real", {{"n", 3.0}}, [](const fields::Record& r) { EXPECT_EQ(r.integer("n"), 3); }, ""},
      {"fraction", {{"n", 3.5}}, [](const fields::Record& r) { r.integer("n"); }, R"(Can't read the thing: "n" is not a whole number.)"},
      {"beyond 64 bits", {{"n", 9223372036854775808u}}, [](const fields::Record& r) { r.integer("n"); },
       R"(Can't read the thing: "n" is too large.)"},
      {"int at its top", {{"n", 2147483647}}, [](const fields::Record& r) { EXPECT_EQ(r.integer<int>("n"), 2147483647); }, ""},
      {"int at its bottom", {{"n", -2147483648.0}}, [](const fields::Record& r) { EXPECT_EQ(r.integer<int>("n"), -2147483647 - 1); }, ""},
      {"int above its top", {{"n", 2147483648}}, [](const fields::Record& r) { r.integer<int>("n"); },
       R"(Can't read the thing: "n" is not a whole number from -2147483648 to 2147483647.)"},
      {"int fraction", {{"n", 1.5}}, [](const fields::Record& r) { r.integer<int>("n"); },
       R"(Can't read the thing: "n" is not a whole number from -2147483648 to 2147483647.)"},
      {"unsigned 32 negative", {{"n", -1}}, [](const fields::Record& r) { r.optionalInteger<std::uint32_t>("n"); },
       R"(Can't read the thing: "n" is not a whole number from 0 to 4294967295.)"},
      {"unsigned 32 real top", {{"n", 4294967295.0}},
       [](const fields::Record& r) { EXPECT_EQ(r.optionalInteger<std::uint32_t>("n"), 4294967295u); }, ""},
      {"list of texts", {{"l", {"a", 1}}}, [](const fields::Record& r) { r.texts("l"); }, R"(Can't read the thing: "l" is not a list of texts.)"},
      {"list", {{"l", "a"}}, [](const fields::Record& r) { r.list("l"); }, R"(Can't read the thing: "l" is not a list.)"},
      {"flag", {{"f", 1}}, [](const fields::Record& r) { r.flag("f"); }, R"(Can't read the thing: "f" is not true or false.)"},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    const std::string failure = test::failureMessage([&] { item.read(fields::Record(item.object, "thing")); });
    EXPECT_EQ(failure, item.message.empty() ? "(no failure)" : item.message);
  }
  EXPECT_EQ(test::failureMessage([] { fields::Record(json::array(), "thing"); }),
            "Can't read the thing: it is not a JSON object.");
}

json billingEntry() {
  return NativeBillingEntry("e1", 1'700'000'000, "s", NativeCostStep::writing, NativeDataLocation::cloud, "OpenAI",
                            "gpt", 10, "tokens", 0.1, 1.0);
}

json renderConfiguration() { return NativeRenderConfiguration(); }

// The stored records that had their own reading rules now fail like every other record.
TEST(DocumentFields, StoredRecordsFailWithTheirOwnName) {
  struct Case {
    const char* name;
    std::function<void()> read;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"billing entry with a text amount",
       [] {
         json entry = billingEntry();
         entry["units"] = "2.5";
         entry.get<NativeBillingEntry>();
       },
       R"(Can't read the billing entry: "units" is not a number.)"},
      {"billing entry with an unknown step",
       [] {
         json entry = billingEntry();
         entry["step"] = "dance";
         entry.get<NativeBillingEntry>();
       },
       R"(Can't read the billing entry: "step" is not a cost step.)"},
      {"render configuration without servers",
       [] {
         json configuration = renderConfiguration();
         configuration.erase("servers");
         configuration.get<NativeRenderConfiguration>();
       },
       R"(Can't read the render configuration: "servers" is missing.)"},
      {"render server with a real job limit",
       [] {
         json configuration = renderConfiguration();
         configuration["servers"] = json::array(
             {{{"id", "a"}, {"name", "A"}, {"group", ""}, {"address", "http://127.0.0.1:1"}, {"enabled", true}, {"maxJobs", 1.5}}});
         configuration.get<NativeRenderConfiguration>();
       },
       R"(Can't read the render server: "maxJobs" is not a whole number from -2147483648 to 2147483647.)"},
      {"budget without chapters", [] { json{{"keepLocal", true}}.get<NativeBudget>(); },
       R"(Can't read the budget: "chapters" is missing.)"},
      {"rental journal that is not a list", [] { rentalsFromJSON(R"({"id":"a","message":"m"})"); },
       "Can't read the rental journal: it is not a JSON list."},
      {"rental journal that is not JSON", [] { rentalsFromJSON("[{"); }, "Can't read the rental journal: it is not JSON."},
      {"rental record with a text instance", [] { rentalsFromJSON(R"([{"id":"a","message":"m","instanceID":"12"}])"); },
       R"(Can't read the rental record: "instanceID" is not a whole number.)"},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    EXPECT_EQ(test::failureMessage(item.read), item.message);
  }
}

std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Stored fields are read in one place; a private reader elsewhere would drift from it.
TEST(DocumentFields, AreReadOnlyThroughTheOneReader) {
  const std::filesystem::path sources = std::filesystem::path(VB_TEST_SOURCE_DIR) / ".." / "Sources";
  ASSERT_TRUE(std::filesystem::is_directory(sources));
  const std::vector<std::string> markers = {
      "JSONFieldError", "NativeJSONFields", "jsonfields::",
      "text(const Document", "text(const nlohmann::json", "text(const json",
  };
  // A marker counts where it starts a name: "localContext(const Document&" is no reader.
  auto occurs = [](const std::string& text, const std::string& marker) {
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
      const char before = at == 0 ? ' ' : text[at - 1];
      if (!std::isalnum(static_cast<unsigned char>(before)) && before != '_') return true;
    }
    return false;
  };
  std::vector<std::string> found;
  std::size_t files = 0;
  for (const auto& item : std::filesystem::recursive_directory_iterator(sources)) {
    const auto extension = item.path().extension();
    if (!item.is_regular_file() || (extension != ".cpp" && extension != ".hpp")) continue;
    ++files;
    const std::string relative = std::filesystem::relative(item.path(), sources).string();
    if (relative == "VellumbrightCore/Library/DocumentFields.hpp") continue;
    const std::string text = readAll(item.path());
    for (const std::string& marker : markers) {
      if (occurs(text, marker)) found.push_back(relative + ": " + marker);
    }
  }
  EXPECT_GT(files, 100u);
  EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
}

}  // namespace
}  // namespace vb
