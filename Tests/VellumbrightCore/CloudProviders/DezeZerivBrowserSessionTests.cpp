#include "VellumbrightCore/CloudProviders/NativeDezeZerivBrowserSession.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/Crypto.hpp"
#include "Platform/Text.hpp"
#include "Platform/UserDefaults.hpp"
#include "TestSupport/FailureMessage.hpp"
#include "TestSupport/LoopbackHttpServer.hpp"
#include "TestSupport/TempDir.hpp"
#include "VellumbrightCore/CloudProviders/NativeDezeZeriv.hpp"
#include "VellumbrightCore/Services/NativeServiceAddresses.hpp"

namespace vb {
namespace {

using nlohmann::json;
using Session = NativeDezeZerivBrowserSession;

const std::string issuer = "https://clerk.site.test";
const double start = 1'800'000'000;

std::string base64url(const std::string& bytes) {
  std::string text = platform::Crypto::base64Encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return text;
}

// A session token as the site's sign-in service issues it.
std::string jwt(const json& claims) {
  return base64url(R"({"alg":"RS256","typ":"JWT"})") + "." + base64url(claims.dump()) + "." + base64url("signature");
}
std::string jwt(double expires, const std::string& user = "user_123", const std::string& from = issuer) {
  return jwt(json{{"iss", from}, {"sub", user}, {"exp", expires}});
}

// The addresses of the site for one test.
class SiteAddresses {
 public:
  explicit SiteAddresses(const std::string& origin) {
    NativeServiceAddresses::set(NativeService::dezeZerivWeb, origin);
    NativeServiceAddresses::set(NativeService::dezeZerivSignIn, issuer);
    NativeServiceAddresses::set(NativeService::dezeZeriv, "https://api.site.test");
  }
  ~SiteAddresses() {
    for (auto service : {NativeService::dezeZerivWeb, NativeService::dezeZerivSignIn, NativeService::dezeZeriv})
      NativeServiceAddresses::set(service, std::nullopt);
  }
};

std::optional<std::string> header(const platform::HttpRequest& request, const std::string& name) {
  for (const auto& [key, value] : request.headers)
    if (key == name) return value;
  return std::nullopt;
}

TEST(DezeZerivBrowserClaims, TheTokenMustComeFromTheSiteNameAUserAndStillLast) {
  SiteAddresses site("https://site.test");
  const auto claims = Session::claims(jwt(start + 60), start);
  EXPECT_EQ(claims.user, "user_123");
  EXPECT_EQ(claims.expires, start + 60);
  // Empty pieces are dropped before they are counted.
  EXPECT_EQ(Session::claims(".." + jwt(start + 60) + ".", start).user, "user_123");

  struct Case {
    const char* name;
    std::string token;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"two pieces", "a.b", Session::noSession},
      {"four pieces", jwt(start + 60) + ".d", Session::noSession},
      {"no token", "", Session::noSession},
      {"only dots", "...", Session::noSession},
      {"a payload one character past a whole group", "a.abcde.c", Session::expired},
      {"another issuer", jwt(start + 60, "user_123", "https://elsewhere.test"), Session::expired},
      {"expired", jwt(start - 1), Session::expired},
      {"expiring now", jwt(start), Session::expired},
      {"no user", jwt(json{{"iss", issuer}, {"exp", start + 60}}), Session::expired},
      {"an expiry that is text", jwt(json{{"iss", issuer}, {"sub", "u"}, {"exp", "later"}}), Session::expired},
      {"a payload that is not base64", "a.b*c.d", Session::expired},
      {"a payload that is a list", "a." + base64url("[1]") + ".c", Session::expired},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    EXPECT_EQ(test::failureMessage([&] { Session::claims(item.token, start); }), item.expected);
  }
  EXPECT_EQ(test::failureMessage([&] { Session::claims("a." + base64url("not json") + ".c", start); }).rfind("other: ", 0), 0u);

  // A whole-second expiry an hour ahead, as the sign-in service writes it.
  const auto hour = Session::claims(jwt(json{{"iss", issuer}, {"sub", "user_9"}, {"exp", 1'800'003'600}}), start);
  EXPECT_EQ(hour.user, "user_9");
  EXPECT_EQ(hour.expires, 1'800'003'600.0);
}

class DezeZerivBrowserSubmissionTest : public ::testing::Test {
 protected:
  json plan(int pictures, std::optional<bool> useAudio) {
    json references = json::array();
    for (int i = 0; i < pictures; ++i)
      references.push_back({{"kind", "character"}, {"name", "P" + std::to_string(i)}, {"file", "p" + std::to_string(i) + ".png"}});
    json made = {{"model", NativeDezeZerivBrowser::modelID},
                 {"omniRoute", NativeDezeZerivBrowser::route},
                 {"references", references}};
    if (useAudio) made["useAudio"] = *useAudio;
    return made;
  }
  std::vector<std::string> urls(int count) {
    std::vector<std::string> made;
    for (int i = 0; i < count; ++i) made.push_back("https://cdn.site.test/p" + std::to_string(i) + ".png");
    return made;
  }

  SiteAddresses site{"https://site.test"};
  std::string token = jwt(platform::Clock::now() + 3600);
};

TEST_F(DezeZerivBrowserSubmissionTest, TheRecordedDialogueGoesFirstThenThePicturesInOrder) {
  json job = plan(3, true);
  job["billedSeconds"] = 10;
  job["prompt"] = "@Image 1 walks in.";
  const auto request = NativeDezeZerivBrowser::submission(job, urls(3), "https://cdn.site.test/take.wav", token, "req-1");
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.url, "https://api.site.test/send-to-workflow");
  EXPECT_EQ(request.timeout, 180);
  EXPECT_EQ(header(request, "Origin"), "https://site.test");
  EXPECT_EQ(header(request, "Authorization"), "Bearer " + token);
  EXPECT_EQ(header(request, "Accept"), "application/json");
  EXPECT_EQ(header(request, "Content-Type"), "application/json");

  const json body = json::parse(request.body);
  EXPECT_EQ(body.size(), 19u);
  const json references = body["references"];
  ASSERT_EQ(references.size(), 4u);
  EXPECT_EQ(references[0], (json{{"kind", "audio"}, {"role", "soundtrack"}, {"index", 0}, {"url", "https://cdn.site.test/take.wav"}}));
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(references[i + 1], (json{{"kind", "image"}, {"role", "reference"}, {"index", i}, {"url", urls(3)[i]}}));
  EXPECT_EQ(body["audio_urls"], json::array({"https://cdn.site.test/take.wav"}));
  EXPECT_EQ(body["audioUrls"], body["audio_urls"]);
  EXPECT_EQ(body["image_urls"], json(urls(3)));
  EXPECT_EQ(body["user"], "user_123");
  EXPECT_EQ(body["requestId"], "req-1");
  EXPECT_EQ(body["sessionId"], "req-1");
  EXPECT_EQ(body["text"], "@Image 1 walks in.");
  EXPECT_EQ(body["duration"], 10);
  EXPECT_EQ(body["generationParams"]["references"], references);
  EXPECT_EQ(body["generationParams"]["inputValues"]["duration"], "10");
  EXPECT_EQ(body["useCreditsForParallel"], false);
}

TEST_F(DezeZerivBrowserSubmissionTest, APlanWithoutItsOptionsTakesTheDefaults) {
  const auto request = NativeDezeZerivBrowser::submission(plan(3, std::nullopt), urls(3), std::nullopt, token, "req-2");
  const json body = json::parse(request.body);
  EXPECT_EQ(body["duration"], 5);
  EXPECT_EQ(body["resolution"], "720p");
  EXPECT_EQ(body["aspectRatio"], "16:9");
  EXPECT_EQ(body["text"], "");
  EXPECT_EQ(body["audio_urls"], json::array());
  EXPECT_EQ(body["audioUrls"], json::array());
  EXPECT_EQ(body["generationParams"]["inputValues"],
            (json{{"aspectRatio", "16:9"}, {"aspect_ratio", "16:9"}, {"duration", "5"}, {"resolution", "720p"}, {"mode", "t2v"}}));
}

TEST_F(DezeZerivBrowserSubmissionTest, UploadsThatDoNotMatchThePlanAreRefused) {
  const std::string uploads = "Seedance uploads do not match the render plan.";
  const std::string audio = "Seedance recorded audio is missing or unexpected.";
  json apiModel = plan(3, false);
  apiModel["model"] = "dezezeriv/seedance-2-5";
  json offRoute = plan(3, false);
  offRoute.erase("omniRoute");
  struct Case {
    const char* name;
    json plan;
    int urls;
    std::optional<std::string> audio;
    std::string token;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"eleven pictures", plan(11, false), 11, std::nullopt, token, uploads},
      {"three pictures and two uploads", plan(3, false), 2, std::nullopt, token, uploads},
      {"a plan off the browser route", offRoute, 3, std::nullopt, token, uploads},
      {"the API model on the route", apiModel, 3, std::nullopt, token, "(no failure)"},
      {"audio the plan does not send", plan(3, false), 3, "https://cdn.site.test/take.wav", token, audio},
      {"audio without the plan saying", plan(3, std::nullopt), 3, "https://cdn.site.test/take.wav", token, audio},
      {"no audio for a plan that sends it", plan(3, true), 3, std::nullopt, token, audio},
      {"a token of another issuer", plan(3, false), 3, std::nullopt,
       jwt(platform::Clock::now() + 3600, "user_123", "https://elsewhere.test"), Session::expired},
      {"an expired token", plan(3, false), 3, std::nullopt, jwt(platform::Clock::now() - 10), Session::expired},
      {"a token of two pieces", plan(3, false), 3, std::nullopt, "header.payload", Session::noSession},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    EXPECT_EQ(test::failureMessage([&] {
                NativeDezeZerivBrowser::submission(item.plan, urls(item.urls), item.audio, item.token, "req");
              }),
              item.expected);
  }
}

TEST_F(DezeZerivBrowserSubmissionTest, ARequestWithoutABodyIsAPlainGet) {
  const auto request = NativeDezeZerivBrowser::request("/api/user/generations", token, std::nullopt);
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.url, "https://api.site.test/api/user/generations");
  EXPECT_EQ(request.headers, (platform::HttpHeaders{{"Authorization", "Bearer " + token},
                                                    {"Origin", "https://site.test"},
                                                    {"Accept", "application/json"}}));
  EXPECT_TRUE(request.body.empty());
  EXPECT_FALSE(NativeDezeZerivBrowser::supports("dezezeriv/seedance-2-5"));
  EXPECT_FALSE(NativeDezeZerivBrowser::supports(std::nullopt));
  EXPECT_TRUE(NativeDezeZerivBrowser::supports(NativeDezeZerivBrowser::modelID));
}

// A session whose page is played by the test: each script is recorded and answered in turn.
class DezeZerivBrowserSessionTest : public ::testing::Test {
 protected:
  Session::Options options() {
    Session::Options made;
    made.javascript = [this](const std::string& source, std::stop_token) {
      scripts.push_back(source);
      if (answers.empty()) return std::string();
      std::string next = answers.front();
      answers.erase(answers.begin());
      return next;
    };
    made.wait = [this](double seconds, std::stop_token) { waits.push_back(seconds); };
    made.now = [this] { return now; };
    made.defaults = &defaults;
    return made;
  }

  SiteAddresses site{"https://site.test"};
  test::TempDir home;
  platform::UserDefaults defaults{"com.vellumbright.test", home.path()};
  std::vector<std::string> scripts;
  std::vector<std::string> answers;
  std::vector<double> waits;
  double now = start;
};

TEST_F(DezeZerivBrowserSessionTest, WithoutASignedInPageConnectingAsksTenTimesThenCleansUp) {
  Session session(options());
  EXPECT_EQ(test::failureMessage([&] { session.connect(); }),
            "Open site.test in the browser, sign in, and keep that tab open while rendering. Then click Connect "
            "Browser Login.");
  ASSERT_EQ(scripts.size(), 12u);
  const std::string request = scripts[0];
  ASSERT_EQ(request.rfind("window.__vellumbright_", 0), 0u);
  const std::string name = request.substr(7, request.find(' ') - 7);
  ASSERT_EQ(name.size(), 15u + 32u);
  EXPECT_EQ(name.substr(15).find_first_not_of("0123456789ABCDEF"), std::string::npos) << name;
  EXPECT_EQ(request, "window." + name + " = ''; window.Clerk?.session?.getToken().then(t => { window." + name +
                         " = t; }).catch(() => {}); 'requested'");
  for (int i = 1; i <= 10; ++i)
    EXPECT_EQ(scripts[i], "(() => { const t = window." + name + " || ''; if(t) delete window." + name + "; return t; })()");
  EXPECT_EQ(scripts[11], "delete window." + name + "; ''");
  EXPECT_EQ(waits, std::vector<double>(10, 0.3));
  EXPECT_FALSE(defaults.value(Session::enabledKey).has_value());
  EXPECT_FALSE(session.cached());

  // A second read uses a name of its own.
  scripts.clear();
  EXPECT_NE(test::failureMessage([&] { session.connect(); }), "(no failure)");
  EXPECT_NE(scripts[0], request);
}

TEST_F(DezeZerivBrowserSessionTest, AFreshCachedTokenIsHandedOutWithoutAskingThePage) {
  const std::string first = jwt(start + 60);
  answers = {"requested", "", "  " + first + "\n"};
  Session session(options());
  session.connect();
  EXPECT_EQ(defaults.boolean(Session::enabledKey), true);
  EXPECT_EQ(scripts.size(), 3u);
  EXPECT_EQ(session.cached(), first);

  scripts.clear();
  EXPECT_EQ(session.token(), first);
  EXPECT_TRUE(scripts.empty()) << "60 seconds left";

  now = start + 50;
  const std::string second = jwt(start + 3600);
  answers = {"requested", second};
  EXPECT_EQ(session.token(), second);
  EXPECT_EQ(scripts.size(), 2u) << "10 seconds left: read again";
  EXPECT_EQ(session.cached(), second);

  session.disconnect();
  EXPECT_EQ(defaults.boolean(Session::enabledKey), false);
  EXPECT_FALSE(session.cached());
  scripts.clear();
  EXPECT_EQ(test::failureMessage([&] { session.token(); }),
            "Connect DezeZeriv Seedance 2.5 to your browser login in Settings → Connections.");
  EXPECT_TRUE(scripts.empty());
}

TEST_F(DezeZerivBrowserSessionTest, ATokenThatFailsItsCheckIsNotKept) {
  answers = {"requested", jwt(start + 60, "user_123", "https://elsewhere.test")};
  Session session(options());
  EXPECT_EQ(test::failureMessage([&] { session.connect(); }), Session::expired);
  EXPECT_FALSE(session.cached());
  EXPECT_FALSE(defaults.value(Session::enabledKey).has_value());
}

// The program's own Chromium, headless, against a page on this computer.
class DezeZerivRealBrowserTest : public ::testing::Test {
 protected:
  void serve(const std::string& page) {
    server.server().Get("/", [page](const httplib::Request&, httplib::Response& response) {
      response.set_content(page, "text/html");
    });
    server.start();
    site.emplace(server.base());
  }

  Session::Options options() {
    defaults.set(Session::argumentsKey, json::array({"--headless", "--no-sandbox", "--disable-gpu",
                                                     "--disable-background-networking", "--disable-component-update",
                                                     "--disable-sync", "--disable-dev-shm-usage"}));
    Session::Options made;
    made.wait = [](double, std::stop_token) {};
    made.defaults = &defaults;
    return made;
  }

  // The command line of the browser running on `profile`, when one runs. The browser may rewrite
  // it as one title joined by spaces, so it is read as text.
  static std::optional<std::string> commandLine(const std::filesystem::path& profile) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::ifstream in(entry.path() / "cmdline", std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::replace(text.begin(), text.end(), '\0', ' ');
      if (text.find("chromium") != std::string::npos && text.find("--type=") == std::string::npos &&
          text.find("--user-data-dir=" + profile.string()) != std::string::npos)
        return text;
    }
    return std::nullopt;
  }

  test::TempDir home;
  test::ScopedEnv data{"XDG_DATA_HOME", (home.path() / "data").string()};
  platform::UserDefaults defaults{"com.vellumbright.test", home.path() / "config"};
  test::LoopbackHttpServer server;
  std::optional<SiteAddresses> site;
};

TEST_F(DezeZerivRealBrowserTest, ConnectingReadsTheTokenOfTheSignedInPage) {
  if (!std::filesystem::exists(Session::defaultProgram)) GTEST_SKIP() << "needs Chromium (scripts/setup installs it)";
  const std::string token = jwt(platform::Clock::now() + 3600);
  serve("<!doctype html><title>Site</title><script>window.Clerk = {session: {getToken: () => Promise.resolve('" +
        token + "')}};</script>");
  const std::filesystem::path profile = home.path() / "data" / "Vellumbright" / "Browser";
  {
    Session session(options());
    session.connect();
    const json stored = json::parse(test::readFile(defaults.file()));
    EXPECT_EQ(stored[Session::enabledKey], true);
    EXPECT_EQ(session.token(), token);

    const auto arguments = commandLine(profile);
    ASSERT_TRUE(arguments.has_value());
    EXPECT_NE(arguments->find("--remote-debugging-pipe"), std::string::npos) << *arguments;
    EXPECT_EQ(arguments->find("--remote-debugging-port"), std::string::npos) << *arguments;
    EXPECT_NE(arguments->find("--no-first-run"), std::string::npos) << *arguments;
    EXPECT_NE(arguments->find(server.base()), std::string::npos) << *arguments;
    struct stat status {};
    ASSERT_EQ(::stat(profile.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
  }
  EXPECT_FALSE(commandLine(profile).has_value()) << "the browser ends with its session";
}

TEST_F(DezeZerivRealBrowserTest, APageWithoutTheSignInLibraryAsksTheUserToSignIn) {
  if (!std::filesystem::exists(Session::defaultProgram)) GTEST_SKIP() << "needs Chromium (scripts/setup installs it)";
  serve("<!doctype html><title>Signed out</title><p>Welcome</p>");
  Session session(options());
  EXPECT_EQ(test::failureMessage([&] { session.connect(); }),
            "Open 127.0.0.1 in the browser, sign in, and keep that tab open while rendering. Then click Connect "
            "Browser Login.");
  EXPECT_FALSE(defaults.value(Session::enabledKey).has_value());
}

TEST_F(DezeZerivRealBrowserTest, AMissingBrowserProgramIsAnAccessFailure) {
  serve("<!doctype html><title>Site</title>");
  Session::Options made = options();
  defaults.set(Session::programKey, (home.path() / "no-such-browser").string());
  Session session(made);
  EXPECT_EQ(test::failureMessage([&] { session.connect(); }), Session::accessFailure);
  EXPECT_FALSE(defaults.value(Session::enabledKey).has_value());
}

}  // namespace
}  // namespace vb
