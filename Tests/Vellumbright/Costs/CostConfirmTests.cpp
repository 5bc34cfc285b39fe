/*
 * These tests check when a paid run may start without a question. CostModel::confirm weighs an
 * estimate against the confirmation threshold, the approvals given in this session, the credits it
 * may spend and the book's keep-local setting, then returns at once, opens a prompt or shows a
 * refusal. It is a coroutine, so a test passes finish() a callback that answers the window while
 * the run waits. The result is doubly optional: the outer level says that the coroutine finished,
 * the inner one whether the run may go ahead.
 */
#include <regex>

#include <QLabel>
#include <QMessageBox>

#include "CostTestSupport.hpp"
#include "Vellumbright/Costs/CostModel.hpp"

namespace vb {
namespace {

using test::click;
using test::eventually;
using test::finish;
using test::promptPanel;

class CostConfirmTest : public test::CostStudioTest {
 protected:
  // The low end is half the high one, so a test that compared the wrong end with the threshold
  // would show: estimate(1.0) has a low of 0.50.
  NativeCostEstimate estimate(double high, NativeCostStep step = NativeCostStep::writing) const {
    NativeCostLine line{step, NativeDataLocation::cloud, "OpenAI", "\u22483,550 tokens \u00b7 gpt-6.1-sol", high / 2, high};
    return NativeCostEstimate("Generate script", {line}, std::nullopt, std::string("c1"), std::nullopt);
  }
  // A cloud step not yet approved for its provider can raise the question by itself. Approving
  // writing and video first leaves the amount or the credits as the sole reason to ask.
  void approveWriting() {
    studio->costs.sessionApprovals.insert(book + "|writing|OpenAI");
    studio->costs.sessionApprovals.insert(book + "|video|OpenAI");
  }
  QCoro::Task<std::optional<NativeMeterContext>> confirm(NativeCostEstimate run, bool notify = false) {
    return studio->costs.confirm(std::move(run), notify, QRect(100, 100, 40, 40));
  }
};

// The threshold is inclusive: a high total of 1.00 asks, while 0.99 in the next test does not.
TEST_F(CostConfirmTest, AHighTotalEqualToTheThresholdAsks) {
  approveWriting();
  auto cancelled = finish(confirm(estimate(1.0)), [] {
    ASSERT_TRUE(eventually([] { return promptPanel() != nullptr; }));
    EXPECT_EQ(promptPanel()->findChild<QLabel*>("headingText")->text(), "Generate script");
    click(promptPanel(), "c_18f792bc6d6f0fb6");
  });
  ASSERT_TRUE(cancelled);
  // The coroutine finished, but without a context, which is how a caller learns that the run must
  // not start.
  EXPECT_FALSE(*cancelled);

  auto confirmed = finish(confirm(estimate(1.0)), [] {
    ASSERT_TRUE(eventually([] { return promptPanel() != nullptr; }));
    click(promptPanel(), "c_65daedc7a50c1c1");
  });
  ASSERT_TRUE(confirmed && *confirmed);
  EXPECT_EQ((*confirmed)->bookID, book);
}

TEST_F(CostConfirmTest, JustBelowTheThresholdNotifiesForTwelveSecondsAndReturnsTheRun) {
  approveWriting();
  // The second argument asks for a notice in place of the question, since the run starts without
  // one.
  auto first = finish(confirm(estimate(0.99), true));
  ASSERT_TRUE(first && *first);
  const NativeMeterContext context = **first;
  EXPECT_EQ(context.bookID, book);
  EXPECT_EQ(context.chapterID, "c1");
  EXPECT_FALSE(context.takeID);
  EXPECT_FALSE(context.step);
  ASSERT_TRUE(context.runID);
  EXPECT_TRUE(std::regex_match(*context.runID, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")));
  EXPECT_FALSE(promptPanel());

  ASSERT_EQ(test::windowsNamed("costNoticePanel").size(), 1u);
  EXPECT_EQ(test::windowsNamed("costNoticePanel")[0]->windowTitle(), "Cost Estimate");
  // Just short of the limit the notice must still stand; the further 0.1 brings the clock to 12
  // seconds and closes it.
  timers->advance(11.9);
  test::processPendingEvents();
  EXPECT_EQ(test::windowsNamed("costNoticePanel").size(), 1u);
  timers->advance(0.1);
  ASSERT_TRUE(eventually([] { return test::windowsNamed("costNoticePanel").empty(); }));

  auto second = finish(confirm(estimate(0.99)));
  ASSERT_TRUE(second && *second);
  // Each confirmed run gets an id of its own, even for an equal estimate, so charges of two runs
  // can be told apart.
  EXPECT_NE((*second)->runID, context.runID);
  EXPECT_TRUE(test::windowsNamed("costNoticePanel").empty());  // no notice without `notify`
}

TEST_F(CostConfirmTest, ACreditQuoteAsksOnlyWhenItCanSpendCredits) {
  approveWriting();
  NativeCostEstimate video = estimate(0.5, NativeCostStep::video);
  // The money total of 0.50 is under the threshold and video is approved, so only the credits can
  // matter. A quote whose maximum is 0 spends nothing and stays quiet.
  video.credits = NativeCreditQuote{"fal", 0, 0, std::nullopt, "Quoted."};
  auto quiet = finish(confirm(video));
  ASSERT_TRUE(quiet && *quiet);
  EXPECT_FALSE(promptPanel());

  // One possible credit is enough to ask, although the money total has not changed and the
  // expected number is still 0.
  video.credits->maximum = 1;
  auto asked = finish(confirm(video), [] {
    ASSERT_TRUE(eventually([] { return promptPanel() != nullptr; }));
    click(promptPanel(), "c_18f792bc6d6f0fb6");
  });
  ASSERT_TRUE(asked);
  EXPECT_FALSE(*asked);
}

TEST_F(CostConfirmTest, TheQuestionNamesWhatTheBookHasSpent) {
  setCosting({10.0, {{"c1", 5.0}}, 2.0, false});
  // The two charges add up to the book's $3.00, but only the second belongs to chapter c1, the
  // estimate's own, hence $1.00 of $5.00 in the sentence.
  charge("a", 2.0, "c2", "r0");
  charge("b", 1.0, "c1", "r0");
  auto answered = finish(confirm(estimate(3.0)), [] {
    ASSERT_TRUE(eventually([] { return promptPanel() != nullptr; }));
    EXPECT_EQ(promptPanel()->findChild<QLabel*>("spendingSentence")->text(),
              "This book has spent $3.00 of its $10.00 cap; this chapter $1.00 of $5.00; each run is capped at $2.00.");
    // The cloud line is not approved yet.
    EXPECT_EQ(promptPanel()->findChild<QLabel*>("unapprovedLine")->text(),
              "Writing and scene breakdown sends chapter text and take descriptions to OpenAI.");
    click(promptPanel(), "c_65daedc7a50c1c1");
  });
  ASSERT_TRUE(answered && *answered);
  // Confirming also records the approval for this book, step and provider, the same key that
  // approveWriting() inserts by hand.
  EXPECT_TRUE(studio->costs.sessionApprovals.count(book + "|writing|OpenAI"));
}

TEST_F(CostConfirmTest, AKeepLocalBookRefusesACloudRunAfterTheUserReadsWhy) {
  // The last value keeps the book local and no caps are set. The 0.50 estimate is below the
  // threshold as well, so the refusal does not depend on the amount.
  setCosting({std::nullopt, {}, std::nullopt, true});
  auto refused = finish(confirm(estimate(0.5)), [] {
    ASSERT_TRUE(eventually([] { return !test::windowsNamed("costRefusal").empty(); }));
    auto* box = static_cast<QMessageBox*>(test::windowsNamed("costRefusal")[0]);
    EXPECT_EQ(box->text(),
              "Moby is set to stay on this computer, but writing and scene breakdown uses OpenAI. Choose a local "
              "option, or turn off \u201cKeep this book local\u201d in the book\u2019s Data & Cost settings.");
    ASSERT_EQ(box->buttons().size(), 1);
    EXPECT_EQ(box->buttons().at(0)->text(), "OK");
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    box->buttons().at(0)->click();
  });
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
  // The refusal replaces the question: there is no prompt through which the user could still
  // approve the cloud run.
  EXPECT_FALSE(promptPanel());
}

}  // namespace
}  // namespace vb
