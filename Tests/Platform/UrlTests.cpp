/*
 * Checks how a URL is parsed, taken apart, validated and resolved against a base. A shared table
 * drives the main test, where each row states whether the text parses under a scheme policy and
 * what each accessor then returns. Parsing gives an optional, so a refused text has no parts to
 * read. The remaining tests cover host folding, query and fragment, and relative references.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Platform/Url.hpp"

// The case tables name only the fields a case is about; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vb::platform {
namespace {

using Schemes = Url::Schemes;

// One row of the table. When parses is false the test stops after the parse result, so the part
// fields of such a row are not compared.
struct UrlCase {
  std::string name;
  std::string text;
  Schemes schemes = Schemes::known;
  bool parses = true;
  std::string scheme;
  // An empty optional means the part is absent, which is not the same as an empty text.
  std::optional<std::string> host;
  std::optional<std::string> port;
  // Differs from port when the URL names none: https then gives 443, file gives 0, and a scheme
  // without a known default gives nothing.
  std::optional<std::string> portOrDefault;
  std::string path;
  std::optional<std::string> user;
  std::optional<std::string> password;
  bool valid = false;  // absolute, with a host that is not empty
};

const std::vector<UrlCase>& urlCases() {
  // Built on the first call and shared afterwards, so the returned reference stays good until the
  // program ends.
  static const std::vector<UrlCase> cases = {
      {"upper-case scheme reads in lower case, host as written", "HTTPS://Example.COM/a", Schemes::known, true,
       "https", "Example.COM", std::nullopt, "443", "/a", std::nullopt, std::nullopt, true},
      {"user info and port", "http://user:pw@host:8080/p", Schemes::known, true, "http", "host", "8080", "8080",
       "/p", "user", "pw", true},
      {"IPv6 host with port keeps its brackets", "http://[::1]:11434/api", Schemes::known, true, "http", "[::1]",
       "11434", "11434", "/api", std::nullopt, std::nullopt, true},
      {"no path reads as the root", "http://[::1]", Schemes::known, true, "http", "[::1]", std::nullopt, "80", "/",
       std::nullopt, std::nullopt, true},
      {"percent escapes in the path stay escaped", "https://h/a%20b/c%2Fd?q=1#f", Schemes::known, true, "https",
       "h", std::nullopt, "443", "/a%20b/c%2Fd", std::nullopt, std::nullopt, true},
      {"a raw space is refused", "https://h/a b", Schemes::known, false},
      {"file URL has no host", "file:///tmp/x.wav", Schemes::known, true, "file", std::nullopt, std::nullopt, "0",
       "/tmp/x.wav", std::nullopt, std::nullopt, false},
      {"unsupported scheme is refused", "foo://h/x", Schemes::known, false},
      {"unsupported scheme is read when any scheme is allowed", "foo://h/x", Schemes::any, true, "foo", "h",
       std::nullopt, std::nullopt, "/x", std::nullopt, std::nullopt, true},
      {"empty host is refused", "http://", Schemes::known, false},
      {"empty host before a port is refused", "https://:443/x", Schemes::any, false},
      {"no scheme is refused", "example.com/a", Schemes::known, false},
      {"empty text is refused", "", Schemes::any, false},
  };
  return cases;
}

TEST(Url, ReadsEachPartAsTheParserReportsIt) {
  for (const UrlCase& item : urlCases()) {
    SCOPED_TRACE(item.name);
    const std::optional<Url> url = Url::parse(item.text, item.schemes);
    // Runs before the parse result is asserted, so refused texts are covered too. A file URL shows
    // that the two answers differ: it parses but is not valid, having no host.
    EXPECT_EQ(Url::isValid(item.text, item.schemes), item.valid);
    ASSERT_EQ(url.has_value(), item.parses);
    if (!url) continue;
    EXPECT_EQ(url->scheme(), item.scheme);
    EXPECT_EQ(url->host(), item.host);
    EXPECT_EQ(url->port(), item.port);
    EXPECT_EQ(url->portOrDefault(), item.portOrDefault);
    EXPECT_EQ(url->path(), item.path);
    EXPECT_EQ(url->user(), item.user);
    EXPECT_EQ(url->password(), item.password);
    EXPECT_EQ(url->hasUserInfo(), item.user.has_value());
  }
}

TEST(Url, LowerHostFoldsOnlyAsciiLetters) {
  EXPECT_EQ(Url::parse("https://API.Example.COM:8443/v1")->lowerHost(), "api.example.com");
  // A missing host reads as empty text here, while host() reports it as absent.
  EXPECT_EQ(Url::parse("file:///tmp/x")->lowerHost(), "");
}

TEST(Url, KeepsQueryFragmentAndTheWholeText) {
  const auto url = Url::parse("HTTPS://h/p?a=1#top");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->query(), "a=1");
  EXPECT_EQ(url->fragment(), "top");
  // The text is the parsed form and not the input: the scheme comes back in lower case.
  EXPECT_EQ(url->text(), "https://h/p?a=1#top");
  const auto bare = Url::parse("https://h/p");
  EXPECT_FALSE(bare->query());
  EXPECT_FALSE(bare->fragment());
}

TEST(Url, ResolvesReferencesAgainstTheBase) {
  struct Case {
    std::string base, reference;
    std::optional<std::string> result;
  };
  // For "../up" the last segment "b" is dropped from the base path, then ".." leaves "/a/", which
  // gives "/up". The query of the base does not carry over. The last row shows that the scheme
  // check applies to the resolved URL as well.
  const std::vector<Case> cases = {
      {"https://h/a/b", "c", "https://h/a/c"},
      {"https://h/a/b", "/root", "https://h/root"},
      {"https://h/a/b", "https://other/x", "https://other/x"},
      {"https://h/a/b?q=1", "../up", "https://h/up"},
      {"https://h/a/b", "foo://elsewhere/x", std::nullopt},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.base + " + " + item.reference);
    const auto resolved = Url::parse(item.base)->resolved(item.reference);
    // Has to stop the test on a mismatch, because the expected result is dereferenced below.
    ASSERT_EQ(resolved.has_value(), item.result.has_value());
    if (resolved) {
      EXPECT_EQ(resolved->text(), *item.result);
    }
  }
}

}  // namespace
}  // namespace vb::platform
