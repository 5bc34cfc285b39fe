/*
 * Sends requests through the studio's cost gate and checks, from the panel on screen and the
 * number of requests that went out, whether each was asked about, refused or let through. A test
 * first sets the book's caps and past spending, then sends. The request waits on its own while the
 * test keeps the event loop turning with `eventually`, clicks a button once the panel is up, and
 * waits for `done` before it reads the failure. Where costs.alwaysAsk is set to false, the
 * approval question is out of the way and only a cap can open a panel. The last tests check the
 * key and number functions without a studio.
 */
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QTimer>

#include "CostTestSupport.hpp"
#include "Vellumbright/Costs/CostGate.hpp"

namespace vb {
namespace {

using test::click;
using test::eventually;
using test::promptPanel;

// A missing label gives "(none)", so a wrong panel fails the comparison with readable text instead
// of crashing on a null pointer.
QString textOf(QWidget* panel, const char* name) {
  auto* label = panel->findChild<QLabel*>(name);
  return label ? label->text() : QString("(none)");
}

class CostGateTest : public test::CostStudioTest {};

// ---- Questions and approvals

TEST_F(CostGateTest, LocalRequestGoesWhileACloudQuestionIsOpen) {
  // This request is left at its unanswered panel while the local one is sent, so the local one can
  // finish only if it does not queue behind the open question.
  auto cloud = send(cloudRequest(), context());
  ASSERT_TRUE(eventually([] { return promptPanel() != nullptr; }));
  EXPECT_EQ(textOf(promptPanel(), "headingText"), "Send to the cloud?");

  auto local = send(localRequest(), context());
  ASSERT_TRUE(eventually([&] { return local->done.load(); }));
  EXPECT_FALSE(local->failure);
  EXPECT_EQ(localRequests, 1);
  EXPECT_FALSE(cloud->done);
  EXPECT_EQ(cloudRequests, 0);

  click(promptPanel(), "c_18f793bc6d6f1169");
  ASSERT_TRUE(eventually([&] { return cloud->done.load(); }));
  EXPECT_EQ(cloud->failure, "Cancelled. Writing and scene breakdown was not sent to OpenAI.");
  EXPECT_EQ(cloudRequests, 0);
}

// Both requests give the same approval key, so they share one question and one click must release
// both.
TEST_F(CostGateTest, OneQuestionServesTwoRequestsOfTheSameBookStepAndProvider) {
  int panelsOpened = 0;
  QTimer watch;
  QWidget* last = nullptr;
  // The zero-interval timer looks for a panel on each pass of the event loop and counts one when
  // its pointer differs from the last seen. This catches a second panel that opens after the first
  // has closed, which the single window count further down would miss.
  QObject::connect(&watch, &QTimer::timeout, [&] {
    if (auto* panel = promptPanel(); panel && panel != last) {
      last = panel;
      ++panelsOpened;
    }
  });
  watch.start(0);
  auto first = send(cloudRequest(), context());
  auto second = send(cloudRequest(), context());
  ASSERT_TRUE(eventually([] { return promptPanel() != nullptr; }));
  EXPECT_EQ(test::windowsNamed("costPromptPanel").size(), 1u);
  click(promptPanel(), "c_65daddc7a50c00e");
  ASSERT_TRUE(eventually([&] { return first->done && second->done; }));
  EXPECT_FALSE(first->failure);
  EXPECT_FALSE(second->failure);
  EXPECT_EQ(cloudRequests, 2);
  EXPECT_EQ(panelsOpened, 1);
  EXPECT_TRUE(studio->costs.sessionApprovals.count(book + "|writing|OpenAI"));
  // "Continue" approves for this session only; the book's record says so.
  const auto costing = bookCosting(*engine, book);
  ASSERT_EQ(costing.approvals.size(), 1u);
  EXPECT_FALSE(costing.approvals[0].remember);
}

TEST_F(CostGateTest, ContinueAndDontAskAgainIsRememberedInTheBook) {
  auto sent = send(cloudRequest(), context());
  ASSERT_TRUE(eventually([] { return promptPanel() != nullptr; }));
  click(promptPanel(), "c_7f8c0b10678dc96f");
  ASSERT_TRUE(eventually([&] { return sent->done.load(); }));
  EXPECT_FALSE(sent->failure);
  const auto costing = bookCosting(*engine, book);
  ASSERT_EQ(costing.approvals.size(), 1u);
  // The record lives inside the book's own costing, so its ID leaves the book out. The session key
  // for the same approval starts with the book: book|writing|OpenAI.
  EXPECT_EQ(costing.approvals[0].id(), "writing|OpenAI");
  EXPECT_TRUE(costing.approvals[0].remember);
  EXPECT_TRUE(costing.approved(NativeCostStep::writing, "OpenAI"));
}

TEST_F(CostGateTest, WithoutAlwaysAskNothingIsAskedButCapsHold) {
  platform::UserDefaults::standard().set("costs.alwaysAsk", false);
  EXPECT_FALSE(sendAndWait(cloudRequest(), context()));
  EXPECT_EQ(cloudRequests, 1);

  // The third value is the cap for one run. Spending of exactly $10.00 against a $10.00 cap
  // already stops the next request: reaching the cap is enough, it need not be passed.
  setCosting({std::nullopt, {}, 10.0, false});
  charge("spent", 10.0, "c1", "r1");
  auto capped = send(cloudRequest(), context());
  ASSERT_TRUE(eventually([] { return promptPanel() != nullptr; }));
  EXPECT_EQ(textOf(promptPanel(), "headingText"), "Budget cap reached");
  click(promptPanel(), "c_c700dba896097017");
  ASSERT_TRUE(eventually([&] { return capped->done.load(); }));
  EXPECT_TRUE(capped->failure);
  EXPECT_EQ(cloudRequests, 1);
}

TEST_F(CostGateTest, WithoutABookTheApprovalIsTheLibrarysAndNoCapIsChecked) {
  setCosting({1.0, {}, 1.0, false});
  charge("spent", 50.0, "c1", "r1");
  // The context names a run but no book. The $50.00 spent is far over both $1.00 caps set above,
  // yet only the approval question appears, because caps are looked up through the book. The
  // approval key then has "library" in the book's place.
  NativeMeterContext bound;
  bound.runID = "r1";
  auto sent = send(cloudRequest(), bound);
  ASSERT_TRUE(eventually([] { return promptPanel() != nullptr; }));
  click(promptPanel(), "c_65daddc7a50c00e");
  ASSERT_TRUE(eventually([&] { return sent->done.load(); }));
  EXPECT_FALSE(sent->failure);
  EXPECT_EQ(cloudRequests, 1);
  EXPECT_EQ(studio->costs.sessionApprovals, (std::set<std::string>{"library|writing|OpenAI"}));
}

// ---- Refusals: nothing reaches the provider

TEST_F(CostGateTest, RefusalsSendNothing) {
  // The outer optional tells whether the callback ran at all, the inner one is the book ID it was
  // given. A single optional could not tell "not called" from "called without a book".
  std::optional<std::optional<std::string>> opened;
  studio->costs.openBookSettings = [&](const std::optional<std::string>& id) { opened = id; };

  // The last value keeps the book local. The refusal comes before any question, so no panel may
  // appear.
  setCosting({std::nullopt, {}, std::nullopt, true});
  EXPECT_EQ(sendAndWait(cloudRequest(), context()),
            "Moby is set to stay on this computer. Writing and scene breakdown would send chapter text and take "
            "descriptions to OpenAI, so nothing was sent. Choose a local option, or turn off \u201cKeep this book "
            "local\u201d in the book\u2019s Data & Cost settings.");
  EXPECT_FALSE(promptPanel());
  // Back to default costing, otherwise the sends below would be refused as local-only before their
  // questions open.
  setCosting({});

  auto cancelled = send(cloudRequest(), context());
  ASSERT_TRUE(eventually([] { return promptPanel() != nullptr; }));
  click(promptPanel(), "c_18f793bc6d6f1169");
  ASSERT_TRUE(eventually([&] { return cancelled->done.load(); }));
  EXPECT_EQ(cancelled->failure, "Cancelled. Writing and scene breakdown was not sent to OpenAI.");

  // Cancelling stores no approval, so the same request has to ask again here.
  auto switched = send(cloudRequest(), context());
  ASSERT_TRUE(eventually([] { return promptPanel() != nullptr; }));
  click(promptPanel(), "c_e5ce4bdbcf89b6fb");
  ASSERT_TRUE(eventually([&] { return switched->done.load(); }));
  EXPECT_EQ(switched->failure,
            "Stopped before sending to OpenAI. Choose Ollama as the writing model in the chapter\u2019s settings to "
            "keep this step on your machine, then run it again.");
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, book);

  // Replaces the stored costing with "{", which is not valid JSON. The gate must refuse, not treat
  // unreadable settings as a book without caps. This step comes last because the settings stay
  // broken afterwards.
  engine->command({{"update", "native_settings"},
                   {"updates", Document::array({{{"q", {{"_id", "costing:" + book}}},
                                                 {"u", {{"_id", "costing:" + book}, {"value", "{"}}},
                                                 {"upsert", true}}})}});
  EXPECT_EQ(sendAndWait(cloudRequest(), context()),
            "This book\u2019s cost settings could not be read. Save them again in the book\u2019s Data & Cost "
            "settings.");
  EXPECT_EQ(cloudRequests, 0);
}

TEST_F(CostGateTest, SwitchingToLocalOpensTheBooksCostSettings) {
  // openBookSettings is not replaced here, so this follows the studio's own handling from the book
  // ID to the book whose settings are shown.
  auto switched = send(cloudRequest(), context());
  ASSERT_TRUE(eventually([] { return promptPanel() != nullptr; }));
  click(promptPanel(), "c_e5ce4bdbcf89b6fb");
  ASSERT_TRUE(eventually([&] { return switched->done.load(); }));
  ASSERT_TRUE(studio->costSettingsBook());
  EXPECT_EQ(studio->costSettingsBook()->id, book);
  EXPECT_EQ(studio->costSettingsBook()->title, "Moby");
}

// ---- Caps

TEST_F(CostGateTest, RunCapWarnsOnceThenAsks) {
  platform::UserDefaults::standard().set("costs.alwaysAsk", false);
  setCosting({std::nullopt, {}, 10.0, false});
  // $8.50 of $10.00 is 85%: over the 80% mark but under the cap, so the request goes out and only
  // a notice is set.
  charge("a", 8.5, "c1", "r1");
  EXPECT_FALSE(sendAndWait(cloudRequest(), context()));
  EXPECT_EQ(studio->costs.notice(), "Spending on this run is $8.50, over 80% of its $10.00 cap.");
  // Cleared so that the check after the next send can tell a new notice from this one.
  studio->costs.setNotice(std::nullopt);
  // Spending is added up per run. Taken together the two runs would stand at $17.00, over the cap,
  // and this request would open a question instead of going through.
  charge("b", 8.5, "c1", "r2");
  EXPECT_FALSE(sendAndWait(cloudRequest(), context("c1", "r2")));
  EXPECT_FALSE(studio->costs.notice());  // once per session, whichever run

  // Brings r1 to 8.50 + 1.50 = $10.00, exactly its cap.
  charge("c", 1.5, "c1", "r1");
  auto first = send(cloudRequest(), context());
  ASSERT_TRUE(eventually([] { return promptPanel() != nullptr; }));
  EXPECT_EQ(textOf(promptPanel(), "capMessage"), "Spending on this run reached $10.00 of its $10.00 cap.");
  click(promptPanel(), "c_1f09ea0a3daaab75");
  ASSERT_TRUE(eventually([&] { return first->done.load(); }));
  EXPECT_FALSE(first->failure);
  EXPECT_FALSE(sendAndWait(cloudRequest(), context()));  // the same run passes without asking
  // Four sends so far: r1 with the warning, r2, r1 after the answer, and r1 again without a
  // question.
  EXPECT_EQ(cloudRequests, 4);

  // The earlier answer was given for r1. Another run at its cap has to ask again.
  charge("d", 10.0, "c1", "r3");
  auto raised = send(cloudRequest(), context("c1", "r3"));
  ASSERT_TRUE(eventually([] { return promptPanel() != nullptr; }));
  QTest::keyClicks(promptPanel()->findChild<QLineEdit*>("c_939e5add7335b15f"), "20");
  click(promptPanel(), "c_9ddba8ed5099fc1c");
  ASSERT_TRUE(eventually([&] { return raised->done.load(); }));
  EXPECT_FALSE(raised->failure);
  EXPECT_EQ(cloudRequests, 5);
  // Raising writes the new cap into the book's stored budget, so it applies to later runs too,
  // unlike the one-time answer above.
  EXPECT_EQ(bookCosting(*engine, book).budget, (NativeBudget{std::nullopt, {}, 20.0, false}));
}

TEST_F(CostGateTest, RaisingAChapterCapChangesThatChapterOnly) {
  platform::UserDefaults::standard().set("costs.alwaysAsk", false);
  setCosting({100.0, {{"c1", 10.0}, {"c2", 10.0}}, std::nullopt, false});
  // Charged to run r0 while the request belongs to r1: a chapter's spending counts whichever run
  // caused it.
  charge("a", 10.0, "c1", "r0");
  auto sent = send(cloudRequest(), context());
  ASSERT_TRUE(eventually([] { return promptPanel() != nullptr; }));
  EXPECT_EQ(textOf(promptPanel(), "capMessage"), "Spending on this chapter reached $10.00 of its $10.00 cap.");
  QTest::keyClicks(promptPanel()->findChild<QLineEdit*>("c_939e5add7335b15f"), "15");
  click(promptPanel(), "c_9ddba8ed5099fc1c");
  ASSERT_TRUE(eventually([&] { return sent->done.load(); }));
  EXPECT_FALSE(sent->failure);
  // The whole budget is compared, because saving one chapter's cap must leave the $100.00 cap and
  // the other chapter's entry as they were.
  EXPECT_EQ(bookCosting(*engine, book).budget, (NativeBudget{100.0, {{"c1", 15.0}, {"c2", 10.0}}, std::nullopt, false}));
}

TEST_F(CostGateTest, StoppingAtTheCapSendsNothing) {
  platform::UserDefaults::standard().set("costs.alwaysAsk", false);
  setCosting({std::nullopt, {}, 10.0, false});
  charge("a", 10.0, "c1", "r1");
  auto sent = send(cloudRequest(), context());
  ASSERT_TRUE(eventually([] { return promptPanel() != nullptr; }));
  click(promptPanel(), "c_c700dba896097017");
  ASSERT_TRUE(eventually([&] { return sent->done.load(); }));
  EXPECT_EQ(sent->failure,
            "Paused at your budget cap. Spending on this run reached $10.00 of its $10.00 cap. Finished work is kept; "
            "raise the cap in the book\u2019s Data & Cost settings to continue.");
  EXPECT_EQ(cloudRequests, 0);
  EXPECT_EQ(bookCosting(*engine, book).budget.run, 10.0);
}

// ---- The main thread keeps running while a request waits

TEST_F(CostGateTest, MainThreadKeepsRunningWhileARequestWaits) {
  // $1.00 of $10.00 is far from both the warning and the cap, so the panel below is the approval
  // question.
  setCosting({std::nullopt, {}, 10.0, false});
  charge("a", 1.0, "c1", "r1");
  int ticks = 0;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
  timer.start(0);
  auto sent = send(cloudRequest(), context());
  ASSERT_TRUE(eventually([] { return promptPanel() != nullptr; }));
  const int before = ticks;
  // The timer fires only when the event loop runs. More than 20 further ticks with the panel open
  // show that the waiting request does not block the main thread.
  ASSERT_TRUE(eventually([&] { return ticks > before + 20; }));
  EXPECT_FALSE(sent->done);
  click(promptPanel(), "c_65daddc7a50c00e");
  ASSERT_TRUE(eventually([&] { return sent->done.load(); }));
  EXPECT_FALSE(sent->failure);
  EXPECT_EQ(cloudRequests, 1);
}

TEST_F(CostGateTest, ARequestStillWaitingWhenTheStudioGoesIsRefused) {
  auto sent = send(cloudRequest(), context());
  ASSERT_TRUE(eventually([] { return promptPanel() != nullptr; }));
  // Ends the wait without a click. The request has to come back as a failure, since an unanswered
  // question is not an approval.
  studio->costs.refuseWaiting();
  ASSERT_TRUE(eventually([&] { return sent->done.load(); }));
  EXPECT_TRUE(sent->failure);
  EXPECT_EQ(cloudRequests, 0);
}

// ---- Keys and typed caps

TEST(CostGateKeys, NewCapsAreWholeCLocaleNumbersAboveZero) {
  struct Case {
    const char* typed;
    std::optional<double> value;
  };
  // The whole text has to be a number: spaces, separators and currency signs are refused, not
  // skipped, so "1,000" does not become 1. "inf" and "nan" are refused although common number
  // parsers accept them. An exponent or a leading plus is fine: "2e2" gives 200. Empty braces mean
  // no value.
  for (const auto& [typed, value] : std::vector<Case>{{"", {}},
                                                      {"0", {}},
                                                      {"-5", {}},
                                                      {"1,000", {}},
                                                      {"$20", {}},
                                                      {"abc", {}},
                                                      {" 5", {}},
                                                      {"5 ", {}},
                                                      {"inf", {}},
                                                      {"nan", {}},
                                                      {"+", {}},
                                                      {"5", 5.0},
                                                      {"12.5", 12.5},
                                                      {"2e2", 200.0},
                                                      {"+7", 7.0}}) {
    SCOPED_TRACE(typed);
    EXPECT_EQ(newCapValue(typed), value);
  }
}

TEST(CostGateKeys, KeysNameBookStepAndProvider) {
  EXPECT_EQ(approvalKey(std::nullopt, NativeCostStep::soundEffects, "OpenAI"), "library|soundEffects|OpenAI");
  EXPECT_EQ(approvalKey(std::string("b"), NativeCostStep::video, "fal"), "b|video|fal");
  NativeMeterContext context;
  context.runID = "r";
  // The chapter is not set, so its place between the bars stays empty. Keeping the place stops a
  // run ID from being read as a chapter ID.
  EXPECT_EQ(capOverrideKey("b", context), "b||r");
  // The key is the text before " is ", without the amounts, so the same kind of warning at $9.00
  // has the same key and is not shown twice in a session. Text without that word is its own key.
  EXPECT_EQ(warningKey("Spending on this run is $8.50, over 80% of its $10.00 cap."), "Spending on this run");
  EXPECT_EQ(warningKey("no verb here"), "no verb here");
}

}  // namespace
}  // namespace vb
