/*
 * Checks the list of providers, the sentences shown when a provider's key is absent, and the
 * notification that goes with one of those failures. missingMessage builds text and posts nothing,
 * while missing wraps the same text in a NativeFailure and, for dezezeriv, also posts it to the
 * default notification center. The expected addresses and steps are read back from the catalogue,
 * so a changed entry does not break the sentence checks.
 */
#include <gtest/gtest.h>

#include "Platform/Notifications.hpp"
#include "VellumbrightCore/CloudProviders/NativeDezeZeriv.hpp"
#include "VellumbrightCore/Services/NativeProviderKey.hpp"

using vb::NativeProviderKey;

namespace {
bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }
bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}
}  // namespace

TEST(NativeProviderKey, TheCatalogueListsTenProvidersInOrder) {
  std::vector<std::string> ids;
  for (const auto& entry : NativeProviderKey::all()) {
    ids.push_back(entry.id);
    EXPECT_TRUE(startsWith(entry.url, "https://")) << entry.id;
    EXPECT_FALSE(entry.steps.empty());
  }
  // Vectors compare element by element, so moving an entry fails here just as adding or dropping
  // one does.
  EXPECT_EQ(ids, (std::vector<std::string>{"openai", "anthropic", "gemini", "xai", "elevenlabs", "vast", "fal",
                                           "higgsfield", "heygen", "dezezeriv"}));
  EXPECT_TRUE(NativeProviderKey::provider("openai"));
  // Ids match with their case, so "OpenAI" finds no entry; missingMessage then falls back to its
  // general sentence, as checked further down.
  EXPECT_FALSE(NativeProviderKey::provider("OpenAI"));
}

TEST(NativeProviderKey, MissingMessagesSayWhereToGetTheKey) {
  const std::string higgsfield = NativeProviderKey::missingMessage("higgsfield", "Rendering with Higgsfield");
  EXPECT_TRUE(startsWith(higgsfield,
                         "Rendering with Higgsfield needs a Higgsfield API key, and none is saved. Get one at "))
      << higgsfield;
  EXPECT_TRUE(endsWith(higgsfield, " Then add it in Settings → Connections.")) << higgsfield;
  EXPECT_NE(higgsfield.find(NativeProviderKey::provider("higgsfield")->url + ": Sign in at "), std::string::npos);

  struct Case {
    const char* provider;
    const char* article;
  };
  // The article follows the first letter of the display name: "an" before OpenAI, Anthropic and
  // ElevenLabs, "a" before the rest, xAI included.
  for (const Case& c : {Case{"openai", "needs an OpenAI API key"}, Case{"anthropic", "needs an Anthropic (Claude) API key"},
                        Case{"elevenlabs", "needs an ElevenLabs API key"}, Case{"xai", "needs a xAI (Grok) API key"},
                        Case{"fal", "needs a fal API key"}, Case{"vast", "needs a Vast.ai API key"},
                        Case{"gemini", "needs a Gemini API key"}}) {
    SCOPED_TRACE(c.provider);
    EXPECT_TRUE(startsWith(NativeProviderKey::missingMessage(c.provider, "X"), std::string("X ") + c.article));
  }
  const auto openai = *NativeProviderKey::provider("openai");
  EXPECT_EQ(NativeProviderKey::missingMessage("openai", "Writing scripts"),
            "Writing scripts needs an OpenAI API key, and none is saved. Get one at " + openai.url + ": " +
                openai.steps + " Then add it in Settings → Connections.");
  EXPECT_EQ(NativeProviderKey::missingMessage("OpenAI", "X"), "X needs an API key. Add it in Settings → Connections.");
  // DezeZeriv is signed in to and has no key to fetch, so its sentence names a button and carries
  // no web address.
  EXPECT_EQ(NativeProviderKey::missingMessage("dezezeriv", "Rendering with DezeZeriv"),
            "Rendering with DezeZeriv needs you to sign in to DezeZeriv. Open Settings → Connections, choose DezeZeriv "
            "and click Sign In to DezeZeriv.");
  EXPECT_EQ(NativeProviderKey::missing("fal", "Rendering with fal").message,
            NativeProviderKey::missingMessage("fal", "Rendering with fal"));
}

TEST(NativeProviderKey, OnlyTheDezeZerivFailurePostsTheSignInNotification) {
  std::vector<std::string> posted;
  // The observer lives as long as its token. It writes to posted by reference, so posted is
  // declared first and outlives it.
  auto token = vb::platform::NotificationCenter::defaultCenter().observe(
      vb::NativeDezeZeriv::signInNeeded, [&](const vb::platform::Notification& n) { posted.push_back(n.object); });
  EXPECT_EQ(std::string(vb::NativeDezeZeriv::signInNeeded), "NativeDezeZerivSignInNeeded");

  vb::NativeFailure failure = NativeProviderKey::missing("dezezeriv", "Generating images");
  EXPECT_EQ(failure.message, vb::NativeDezeZeriv::missingMessage("Generating images"));
  // The notification's object carries the very text of the returned failure.
  EXPECT_EQ(posted, std::vector<std::string>{failure.message});
  EXPECT_EQ(NativeProviderKey::missingMessage("dezezeriv", "X").find("http"), std::string::npos);
  NativeProviderKey::missingMessage("dezezeriv", "Y");  // a message alone posts nothing
  NativeProviderKey::missing("openai", "Z");
  EXPECT_EQ(posted.size(), 1u);

  token.reset();
  vb::NativeDezeZeriv::missing("After");
  EXPECT_EQ(posted.size(), 1u) << "a removed observer hears nothing";
}
