/*
 * Runs a studio whose cloud and local model requests end at a loopback server, and helps tests
 * find, click and wait for cost prompts. SetUp starts the server, writes the chapters through a
 * short-lived engine, then starts the studio's engine and looks up the book id that context,
 * charge and setCosting rely on. Requests go out on the long-job pool while the test's own thread
 * stays free to answer a prompt, and the outcome comes back in a shared Sent. RecordedEvents is
 * independent of the studio and listens through one static sink, so two of them cannot record at
 * the same time.
 */
#pragma once
// A studio on a real library with one book ("Moby", chapter "c1"), an OpenAI stand-in on
// loopback that counts what reaches it, and paid requests sent as paid work sends them: through
// the provider sender, from a long-job thread, under a bound meter context.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QApplication>
#include <QPushButton>
#include <QtConcurrent/QtConcurrentRun>
#include <nlohmann/json.hpp>

#include "../StudioFixture.hpp"
#include "Platform/TaskContext.hpp"
#include "Platform/UserDefaults.hpp"
#include "TestSupport/LoopbackHttpServer.hpp"
#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/Costs/CostAnchors.hpp"
#include "VellumbrightCore/Billing/NativeBillingLedger.hpp"
#include "VellumbrightCore/Billing/NativeBudgets.hpp"
#include "VellumbrightCore/Books/Books.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Services/NativeHTTP.hpp"

namespace vb::test {

// What one paid request came to: the reply's body, or the failure's sentence.
struct Sent {
  // The worker sets this last. Being atomic, it also makes failure, which is not atomic, readable
  // by a thread that has seen true.
  std::atomic<bool> done{false};
  // Stays empty when the request went through; the reply's body is not kept.
  std::optional<std::string> failure;
};

// Events the usage-analytics layer recorded while sharing is on.
struct RecordedEvents {
  RecordedEvents() {
    platform::UserDefaults::standard().set(VellumbrightAnalytics::consentKey, true);
    VellumbrightAnalytics::sink = [this](const std::string& event, const VellumbrightAnalytics::Parameters& p) {
      // Assumes the event carries a text control_id: at throws when the key is missing, and get
      // throws when the value has another type.
      events.push_back(event + " " + std::get<std::string>(p.at("control_id")));
    };
  }
  ~RecordedEvents() {
    // The sink holds a pointer to this object, so it is cleared here, before the events vector is
    // destroyed.
    VellumbrightAnalytics::sink = nullptr;
    platform::UserDefaults::standard().remove(VellumbrightAnalytics::consentKey);
  }
  std::vector<std::string> events;
};

// Visible top-level windows with this object name.
inline std::vector<QWidget*> windowsNamed(const char* name) {
  std::vector<QWidget*> found;
  for (auto* widget : QApplication::topLevelWidgets()) {
    // A window that was closed but not deleted is still in the top-level list, so visibility
    // decides whether it counts.
    if (widget->objectName() == name && widget->isVisible()) found.push_back(widget);
  }
  return found;
}

// Null when no panel is visible; click turns that null into a failed assertion.
inline QWidget* promptPanel() {
  const auto panels = windowsNamed("costPromptPanel");
  return panels.empty() ? nullptr : panels.back();
}

// A failed ASSERT leaves only this function. The calling test runs on, so it must check the effect
// of the click itself.
inline void click(QWidget* panel, const char* control) {
  ASSERT_TRUE(panel);
  auto* button = panel->findChild<QPushButton*>(control);
  ASSERT_TRUE(button) << control;
  ASSERT_TRUE(button->isEnabled()) << control;
  QTest::mouseClick(button, Qt::LeftButton);
}

// Runs a main-thread coroutine to its end.
template <class T>
std::optional<T> finish(QCoro::Task<T> task, const std::function<void()>& meanwhile = {}) {
  auto result = std::make_shared<std::optional<T>>();
  auto done = std::make_shared<bool>(false);
  // The lambda captures nothing and takes what it needs by value. Those parameters live in the
  // coroutine's frame, so they stay valid if the wait below gives up and finish returns before the
  // task ends.
  auto runner = [](QCoro::Task<T> inner, std::shared_ptr<std::optional<T>> into,
                   std::shared_ptr<bool> finished) -> QCoro::Task<> {
    *into = co_await inner;
    *finished = true;
  };
  runner(std::move(task), result, done);
  // The task has already run to its first suspension here, so this callback can answer a prompt
  // the task is waiting on.
  if (meanwhile) meanwhile();
  EXPECT_TRUE(eventually([&] { return *done; }));
  return *result;
}

class CostStudioTest : public StudioFixture {
 protected:
  void SetUp() override {
    server.server().Post("/v1/chat/completions", [this](const httplib::Request&, httplib::Response& response) {
      // Handlers run on the server's threads, hence the atomic counter. Using the incremented
      // value gives each reply its own id: reply-1, then reply-2.
      const int n = ++cloudRequests;
      response.set_content(nlohmann::json{{"id", "reply-" + std::to_string(n)}, {"choices", nlohmann::json::array()}}.dump(),
                           "application/json");
    });
    server.server().Post("/api/chat", [this](const httplib::Request&, httplib::Response& response) {
      ++localRequests;
      response.set_content(R"({"message":{"content":"{}"}})", "application/json");
    });
    server.start();
    StudioFixture::SetUp();
    std::filesystem::create_directories(mediaRoot());
    {
      // This engine lives only in this block and is closed before startEngine runs, so the
      // chapters are already stored when the studio's engine opens.
      NativeEngine writer("vellumbright_desktop", mediaRoot());
      writer.connect();
      for (const char* id : {"c1", "c2"}) {
        save(writer,
             {{"_id", id}, {"title", "Moby"}, {"chapter", std::string("Chapter ") + id}, {"shots", Document::array()}},
             0);
      }
      writer.close();
    }
    ASSERT_TRUE(startEngine());
    engine = studio->session().engine();
    books(*engine);
    // The id is looked up through chapter c1. If none is found, the empty string trips the
    // assertion below, and a fatal failure in SetUp keeps the test body from running.
    book = bookID(*engine, "c1").value_or("");
    ASSERT_FALSE(book.empty());
    CostAnchors::clear();
  }

  void TearDown() override {
    for (auto* widget : QApplication::topLevelWidgets()) {
      // Windows such as costPromptPanel that a test left open go before the base class tears down
      // the studio.
      if (widget->objectName().startsWith("cost")) delete widget;
    }
    platform::UserDefaults::standard().remove("costs.alwaysAsk");
    platform::UserDefaults::standard().remove("costs.confirmAbove");
    StudioFixture::TearDown();
  }

  // Passing nullopt leaves the chapter or the run unset, for work that belongs to the book alone.
  NativeMeterContext context(std::optional<std::string> chapter = std::string("c1"),
                             std::optional<std::string> run = std::string("r1")) const {
    NativeMeterContext bound;
    bound.bookID = book;
    bound.chapterID = std::move(chapter);
    bound.runID = std::move(run);
    return bound;
  }

  platform::HttpRequest cloudRequest() const {
    platform::HttpRequest request;
    request.method = "POST";
    request.url = "http://api.openai.com/v1/chat/completions";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = R"({"model":"gpt-6.1-sol","messages":[{"role":"user","content":"Write the chapter."}]})";
    // The URL keeps the provider's host name while this entry leads the connection to the loopback
    // server. It reads host, port, new host, new port; the first port is 80 because the URL is
    // plain http without a port of its own.
    request.connectTo = {"api.openai.com:80:127.0.0.1:" + std::to_string(server.port())};
    return request;
  }

  platform::HttpRequest localRequest() const {
    platform::HttpRequest request;
    request.method = "POST";
    request.url = server.url("/api/chat");
    request.headers = {{"Content-Type", "application/json"}};
    request.body = R"({"model":"llama3","messages":[]})";
    return request;
  }

  // Sends `request` from a long-job thread under `bound`; the caller watches `done`.
  std::shared_ptr<Sent> send(platform::HttpRequest request, NativeMeterContext bound) {
    // Shared by the caller and the worker, so either may finish with it first.
    auto sent = std::make_shared<Sent>();
    // The meter context is bound on the calling thread and carried along with the work, since the
    // job runs on a pool thread.
    auto work = TaskContext::current().with(bound).carry([request, sent] {
      try {
        NativeHTTP::send(request);
      } catch (const NativeFailure& failure) {
        sent->failure = failure.message;
      } catch (const std::exception& error) {
        sent->failure = error.what();
      }
      sent->done = true;
    });
    pending.push_back(QtConcurrent::run(studio->pools().longJobs, std::move(work)));
    return sent;
  }

  // Sends and waits for the answer, answering nothing.
  std::optional<std::string> sendAndWait(platform::HttpRequest request, NativeMeterContext bound) {
    auto sent = send(std::move(request), std::move(bound));
    EXPECT_TRUE(eventually([&] { return sent->done.load(); }));
    return sent->failure;
  }

  // Adds spending to the ledger as a finished provider call would.
  void charge(const std::string& id, double usd, const std::optional<std::string>& chapter,
              const std::optional<std::string>& run) {
    // The same amount fills both money fields. Without a chapter or run, the entry is tied only to
    // the book.
    NativeBillingEntry entry(id, 1000, "earlier", NativeCostStep::writing, NativeDataLocation::cloud, "OpenAI",
                             "gpt-6.1-sol", 1, "call", usd, usd);
    entry.bookID = book;
    entry.chapterID = chapter;
    entry.runID = run;
    recordBilling(*engine, entry);
  }

  void setCosting(const NativeBudget& budget) { saveBookCosting(*engine, book, {budget, {}}); }

  LoopbackHttpServer server;
  std::atomic<int> cloudRequests{0};
  std::atomic<int> localRequests{0};
  std::shared_ptr<NativeEngine> engine;
  std::string book;
  std::vector<QFuture<void>> pending;
};

}  // namespace vb::test
