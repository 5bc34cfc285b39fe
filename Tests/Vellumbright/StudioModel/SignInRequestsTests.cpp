#include "Vellumbright/StudioModel/SignInRequests.hpp"

#include <thread>

#include <QSignalSpy>

#include "../StudioFixture.hpp"
#include "TestSupport/LoopbackHttpServer.hpp"
#include "VellumbrightCore/CloudProviders/NativeDezeZeriv.hpp"

namespace vb {
namespace {

const char* const fallback =
    "Rendering with DezeZeriv needs you to sign in to DezeZeriv. Open Settings → Connections, choose DezeZeriv and "
    "click Sign In to DezeZeriv.";

class SignInRequestsTest : public test::StudioFixture {
 protected:
  SignInRequests& requests() { return studio->signIn(); }

  // The core posts from a worker thread; the request is taken on the main thread.
  void notify(const std::string& reason) {
    std::thread poster([&] { platform::NotificationCenter::defaultCenter().post({NativeDezeZeriv::signInNeeded, reason}); });
    poster.join();
    test::processPendingEvents();
  }
};

TEST_F(SignInRequestsTest, ACloseWithoutSignInSnoozesCoreRequestsForTenMinutes) {
  QSignalSpy asked(&requests(), &SignInRequests::dezeZerivSignInRequested);
  notify("Images with DezeZeriv need a sign-in.");
  EXPECT_EQ(requests().dezeZerivSignInRequests(), 1);
  EXPECT_EQ(requests().dezeZerivSignInReason(), std::optional<std::string>("Images with DezeZeriv need a sign-in."));

  requests().closeDezeZerivSignIn(false);
  EXPECT_FALSE(requests().dezeZerivSignInReason());
  timers->advance(5);
  notify("first");
  notify("second");
  EXPECT_EQ(requests().dezeZerivSignInRequests(), 1);
  EXPECT_FALSE(requests().dezeZerivSignInReason());
  EXPECT_EQ(asked.count(), 1);

  // The render review forces its request through; the snooze still holds afterwards.
  requests().askDezeZerivSignIn(fallback, true);
  EXPECT_EQ(requests().dezeZerivSignInRequests(), 2);
  EXPECT_EQ(requests().dezeZerivSignInReason(), std::optional<std::string>(fallback));
  EXPECT_EQ(asked.count(), 2);
  requests().askDezeZerivSignIn(fallback, true);
  EXPECT_EQ(requests().dezeZerivSignInRequests(), 3);
  notify("third");
  EXPECT_EQ(requests().dezeZerivSignInRequests(), 3);
  EXPECT_EQ(requests().dezeZerivSignInReason(), std::optional<std::string>(fallback));

  struct Case {
    double at;  // seconds after the close
    bool accepted;
  };
  double elapsed = 5;
  for (const Case& c : {Case{599, false}, Case{600, true}}) {
    SCOPED_TRACE(c.at);
    timers->advance(c.at - elapsed);
    elapsed = c.at;
    const auto before = requests().dezeZerivSignInRequests();
    notify("later");
    EXPECT_EQ(requests().dezeZerivSignInRequests(), before + (c.accepted ? 1 : 0));
  }
  EXPECT_EQ(requests().dezeZerivSignInReason(), std::optional<std::string>("later"));
}

TEST_F(SignInRequestsTest, EachCloseWithoutSignInRestartsTheSnooze) {
  requests().closeDezeZerivSignIn(false);
  timers->advance(500);
  requests().closeDezeZerivSignIn(false);
  timers->advance(500);
  notify("reason");
  EXPECT_EQ(requests().dezeZerivSignInRequests(), 0);
  timers->advance(100);
  notify("reason");
  EXPECT_EQ(requests().dezeZerivSignInRequests(), 1);
}

TEST_F(SignInRequestsTest, ACloseWithSignInLeavesTheNextRequestThrough) {
  QSignalSpy changes(&requests(), &SignInRequests::changed);
  requests().closeDezeZerivSignIn(true);
  EXPECT_EQ(changes.count(), 0);  // nothing was asked: nothing to tell
  notify("first");
  requests().closeDezeZerivSignIn(true);
  EXPECT_EQ(changes.count(), 2);
  EXPECT_FALSE(requests().dezeZerivSignInReason());
  notify("second");
  EXPECT_EQ(requests().dezeZerivSignInRequests(), 2);
  EXPECT_EQ(requests().dezeZerivSignInReason(), std::optional<std::string>("second"));
}

TEST_F(SignInRequestsTest, ARequestWithoutAReasonAsksWithTheMissingSignInSentence) {
  notify("");
  EXPECT_EQ(requests().dezeZerivSignInReason(), std::optional<std::string>(fallback));
  // The same reason twice still counts twice, so the window comes forward again.
  notify("");
  EXPECT_EQ(requests().dezeZerivSignInRequests(), 2);
}

TEST_F(SignInRequestsTest, RequestsAfterTheModelIsGoneAreDropped) {
  std::thread poster([] { platform::NotificationCenter::defaultCenter().post({NativeDezeZeriv::signInNeeded, "late"}); });
  poster.join();
  studio.reset();
  test::processPendingEvents();
  SUCCEED();
}

TEST_F(SignInRequestsTest, TheSignInFetchPassesRequestsThroughUnchanged) {
  test::LoopbackHttpServer server;
  std::string seenBody, seenType;
  server.server().Post("/oauth/device", [&](const httplib::Request& request, httplib::Response& response) {
    seenBody = request.body;
    seenType = request.get_header_value("Content-Type");
    response.status = 428;
    response.set_content(R"({"error":"authorization_pending"})", "application/json");
  });
  server.start();
  platform::HttpRequest request;
  request.method = "POST";
  request.url = server.url("/oauth/device");
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = "client_id=abc&device_code=x%20y";
  const auto response = SignInRequests::signInFetch()(request);
  EXPECT_EQ(response.status, 428);
  EXPECT_EQ(response.body, R"({"error":"authorization_pending"})");
  EXPECT_EQ(seenBody, "client_id=abc&device_code=x%20y");
  EXPECT_EQ(seenType, "application/x-www-form-urlencoded");
}

}  // namespace
}  // namespace vb
