/*
 * Puts cost prompt sheets of the cloud, cap and run kinds on screen, drives them with mouse and
 * key events, and checks the answers and wording that come back. The free functions build prompt
 * data; Shown wraps it in a CostPrompt, opens the sheet and gathers its replies in a vector.
 * Widgets are found by object name, so the identifiers in the tables must match the names the
 * sheet gives its controls. Tests that check analytics build a RecordedEvents before the sheet,
 * because the consent and the sink must be in place when the click comes.
 */
#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "CostTestSupport.hpp"
#include "Vellumbright/Costs/CostPromptSheet.hpp"

namespace vb {
namespace {

using Answer = CostPrompt::Answer;
using Type = CostPrompt::Answer::Type;

// The model goes into the gate as given. An empty one is a case of its own: the question then
// names the provider alone, without brackets after it.
NativeCallGate call(NativeCostStep step, std::string model = "gpt-6.1-sol") {
  NativeCallGate gate;
  gate.step = step;
  gate.provider = "OpenAI";
  gate.model = std::move(model);
  return gate;
}

// Provider, detail and both amounts are fixed, so two lines differ only in step and location.
NativeCostLine line(NativeCostStep step, NativeDataLocation where = NativeDataLocation::cloud) {
  return {step, where, "OpenAI", "detail", 0.5, 1.0};
}

CostPrompt::Run run(std::vector<NativeCostLine> unapproved, std::optional<std::string> book = std::nullopt,
                    std::optional<std::string> spending = std::nullopt) {
  // The estimate holds the same two lines whatever the caller passes. The unapproved lines are a
  // separate list, so an empty list still leaves an estimate to show.
  NativeCostEstimate estimate("Generate script", {line(NativeCostStep::writing), line(NativeCostStep::voices)},
                              std::nullopt, std::nullopt, std::nullopt);
  return {estimate, std::move(unapproved), std::move(book), std::move(spending)};
}

// One sheet in its own window, its answers collected.
struct Shown {
  explicit Shown(CostPrompt::Kind kind) {
    CostPrompt prompt;
    prompt.id = "p";
    prompt.kind = std::move(kind);
    // The reply captures this, so a Shown has to stay where it was built for as long as its sheet
    // can answer.
    prompt.reply = [this](Answer answer) { answers.push_back(answer); };
    sheet = std::make_unique<CostPromptSheet>(prompt);
    sheet->show();
    sheet->activateWindow();
    // Showing and activating a window are completed by events; running them here lets the sheet
    // settle before a test clicks or types.
    test::processPendingEvents();
  }
  // Gives null when no child has both this name and this type. With the default QWidget it matches
  // a widget of whatever class, which is how tests prove that a part is absent.
  template <class T = QWidget>
  T* find(const char* name) const {
    return sheet->findChild<T*>(name);
  }
  QString text(const char* name) const {
    // A missing label yields a readable "(none)", so the comparison in the test fails instead of
    // the program crashing.
    auto* label = find<QLabel>(name);
    return label ? label->text() : QString("(none)");
  }
  std::vector<QString> buttons() const {
    std::vector<QString> titles;
    // Titles come in the order findChildren walks the children, and CloudQuestionWording compares
    // that order as well as the words.
    for (auto* button : sheet->findChildren<QPushButton*>()) titles.push_back(button->text());
    return titles;
  }
  std::unique_ptr<CostPromptSheet> sheet;
  std::vector<Answer> answers;
};

// Each row gets a new recorder and a new sheet, and both vectors are compared whole. One click
// must therefore give exactly one answer and one event: a second reply, or an extra event on
// opening, fails the row.
TEST(CostPromptSheet, EachButtonRecordsItsEventAndSendsItsAnswer) {
  struct Case {
    std::string layout;
    CostPrompt::Kind kind;
    const char* control;
    const char* event;
    Answer answer;
  };
  // The last field is true because the switchLocal row needs its button. With false the sheet has
  // three buttons and none of them switches; with true it has four.
  const CostPrompt::Kind cloud = CostPrompt::Cloud{call(NativeCostStep::writing), std::string("Moby"), true};
  const CostPrompt::Kind cap = CostPrompt::Cap{"Spending on this run reached $10.00 of its $10.00 cap.", std::nullopt};
  const CostPrompt::Kind ask = run({line(NativeCostStep::writing)});
  const std::vector<Case> cases = {
      {"cloud", cloud, "c_18f793bc6d6f1169", "cancel", Answer::of(Type::cancel)},
      {"cloud", cloud, "c_e5ce4bdbcf89b6fb", "respond_to_native_dialog", Answer::of(Type::switchLocal)},
      {"cloud", cloud, "c_7f8c0b10678dc96f", "respond_to_native_dialog", Answer::of(Type::remember)},
      {"cloud", cloud, "c_65daddc7a50c00e", "respond_to_native_dialog", Answer::of(Type::once)},
      {"cap", cap, "c_c700dba896097017", "stop", Answer::of(Type::cancel)},
      {"cap", cap, "c_1f09ea0a3daaab75", "respond_to_native_dialog", Answer::of(Type::once)},
      {"run", ask, "c_18f792bc6d6f0fb6", "cancel", Answer::of(Type::cancel)},
      {"run", ask, "c_65daedc7a50c1c1", "respond_to_native_dialog", Answer::of(Type::once)},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.layout + " " + item.control);
    // Declared before the sheet, so it is listening when the sheet opens and is destroyed after
    // it.
    test::RecordedEvents recorded;
    Shown shown(item.kind);
    auto* button = shown.find<QPushButton>(item.control);
    ASSERT_TRUE(button);
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(shown.answers, std::vector<Answer>{item.answer});
    // The recorder joins event name and control id with a space, so the cap sheet's first row
    // expects "stop c_c700dba896097017".
    EXPECT_EQ(recorded.events, std::vector<std::string>{std::string(item.event) + " " + item.control});
  }
}

// No recorder is built here, so this test sets neither the consent key nor a sink; the click must
// deliver its answer without them.
TEST(CostPromptSheet, WithAnalyticsOffTheAnswerStillGoes) {
  Shown shown(CostPrompt::Cloud{call(NativeCostStep::writing), std::nullopt, false});
  QTest::mouseClick(shown.find<QPushButton>("c_65daddc7a50c00e"), Qt::LeftButton);
  EXPECT_EQ(shown.answers, std::vector<Answer>{Answer::of(Type::once)});
}

// The entire text has to read as a number above zero. Fractions and exponents count, so "12.5"
// sends 12.5 and "2e2" sends 200.0, while a comma, a currency sign or a space at either end makes
// the text invalid.
TEST(CostPromptSheet, NewCapMustBeAWholeNumberAboveZero) {
  struct Case {
    const char* typed;
    std::optional<double> sent;
  };
  for (const auto& [typed, sent] : std::vector<Case>{{"", {}},
                                                     {"0", {}},
                                                     {"-5", {}},
                                                     {"1,000", {}},
                                                     {"$20", {}},
                                                     {"abc", {}},
                                                     {" 5", {}},
                                                     {"5 ", {}},
                                                     {"5", 5.0},
                                                     {"12.5", 12.5},
                                                     {"2e2", 200.0}}) {
    SCOPED_TRACE(std::string("'") + typed + "'");
    test::RecordedEvents recorded;
    Shown shown(CostPrompt::Cap{"Spending on this run reached $10.00 of its $10.00 cap.", std::nullopt});
    auto* field = shown.find<QLineEdit>("c_939e5add7335b15f");
    ASSERT_TRUE(field);
    EXPECT_EQ(field->width(), 90);
    QTest::keyClicks(field, typed);
    auto* raise = shown.find<QPushButton>("c_9ddba8ed5099fc1c");
    EXPECT_EQ(raise->isEnabled(), sent.has_value());
    // The click is made for refused text too: a disabled button ignores it, which the empty
    // answers below confirm.
    QTest::mouseClick(raise, Qt::LeftButton);
    if (sent) {
      EXPECT_EQ(shown.answers, std::vector<Answer>{Answer::raise(*sent)});
      // Only the last event is compared, so whatever typing in the field may have recorded earlier
      // does not matter.
      EXPECT_EQ(recorded.events.back(), "respond_to_native_dialog c_9ddba8ed5099fc1c");
    } else {
      EXPECT_TRUE(shown.answers.empty());
    }
  }
}

// Return sends once on the cloud and run sheets, but nothing on the cap sheet. On the run sheet
// the tick box changes what Return means: ticked, the same key sends remember.
TEST(CostPromptSheet, EscapeCancelsEverywhereAndReturnAnswersOnce) {
  struct Case {
    std::string name;
    CostPrompt::Kind kind;
    bool toggle;
    std::vector<Answer> onReturn;
  };
  const std::vector<Case> cases = {
      {"cloud", CostPrompt::Cloud{call(NativeCostStep::writing), std::nullopt, true}, false, {Answer::of(Type::once)}},
      {"cap", CostPrompt::Cap{"Capped.", std::nullopt}, false, {}},
      {"run", run({line(NativeCostStep::writing)}), false, {Answer::of(Type::once)}},
      {"run remembered", run({line(NativeCostStep::writing)}), true, {Answer::of(Type::remember)}},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    {
      // Escape gets its own sheet, destroyed at the end of this block, so its cancel cannot mix
      // with the answers counted for Return.
      Shown shown(item.kind);
      QTest::keyClick(shown.sheet.get(), Qt::Key_Escape);
      EXPECT_EQ(shown.answers, std::vector<Answer>{Answer::of(Type::cancel)});
    }
    Shown shown(item.kind);
    if (item.toggle) shown.find<QCheckBox>("c_7285e360c3274626")->click();
    QTest::keyClick(shown.sheet.get(), Qt::Key_Return);
    EXPECT_EQ(shown.answers, item.onReturn);
  }
}

TEST(CostPromptSheet, CloudQuestionWording) {
  Shown withModel(CostPrompt::Cloud{call(NativeCostStep::writing), std::string("Moby"), false});
  EXPECT_EQ(withModel.text("promptQuestion"),
            "Writing and scene breakdown sends chapter text and take descriptions to OpenAI (gpt-6.1-sol). Continue?");
  EXPECT_EQ(withModel.text("promptFootnote"),
            "Asked once per book (Moby) and step. Turn this off in Settings \u2192 Data & Costs.");
  EXPECT_EQ(withModel.buttons(), (std::vector<QString>{"Cancel", "Continue and Don\u2019t Ask Again for This Book",
                                                       "Continue"}));
  EXPECT_FALSE(withModel.find("rentedNote"));

  // Leaving out the model drops the brackets from the question, and leaving out the book drops the
  // name from the footnote.
  Shown bare(CostPrompt::Cloud{call(NativeCostStep::narration, ""), std::nullopt, true});
  EXPECT_EQ(bare.text("promptQuestion"), "Narration sends chapter text to OpenAI. Continue?");
  EXPECT_EQ(bare.text("promptFootnote"), "Asked once per book and step. Turn this off in Settings \u2192 Data & Costs.");
  EXPECT_EQ(bare.buttons().size(), 4u);

  // Goes through the whole step list, so a step added there must show no rented note unless this
  // expectation is changed with it.
  for (auto step : allCostSteps) {
    SCOPED_TRACE(rawValue(step));
    Shown shown(CostPrompt::Cloud{call(step), std::nullopt, false});
    EXPECT_EQ(shown.find("rentedNote") != nullptr, step == NativeCostStep::video);
  }
  Shown video(CostPrompt::Cloud{call(NativeCostStep::video), std::nullopt, false});
  // The length is in UTF-8 bytes, where a character outside ASCII takes more than one. A missing
  // note would read "(none)" and give 6.
  EXPECT_EQ(video.text("rentedNote").toUtf8().size(), 174);
}

TEST(CostPromptSheet, RunQuestionShowsTheApprovalBlockOnlyForUnapprovedLines) {
  Shown approved(run({}, std::string("Moby"), std::string("This book has spent $3.00.")));
  EXPECT_FALSE(approved.find("unapprovedDivider"));
  EXPECT_FALSE(approved.find("unapprovedHeading"));
  EXPECT_FALSE(approved.find("c_7285e360c3274626"));
  EXPECT_EQ(approved.text("spendingSentence"), "This book has spent $3.00.");
  EXPECT_TRUE(approved.find("costEstimateView"));

  // Two video lines still have to produce a single rented note: the note belongs to the block, not
  // to each line.
  Shown asked(run({line(NativeCostStep::writing), line(NativeCostStep::video), line(NativeCostStep::video)}));
  EXPECT_TRUE(asked.find("unapprovedDivider"));
  EXPECT_EQ(asked.find("unapprovedHeading")->findChild<QLabel*>("headingText")->text(),
            "Content leaves this computer");
  EXPECT_EQ(asked.sheet->findChildren<QLabel*>("rentedNote").size(), 1);
  EXPECT_EQ(asked.find<QCheckBox>("c_7285e360c3274626")->text(), "Don\u2019t ask again for this book");
  EXPECT_FALSE(asked.find("spendingSentence"));

  // With a book name the tick box names the book; without one, as above, it says "this book".
  Shown named(run({line(NativeCostStep::writing)}, std::string("Moby")));
  EXPECT_EQ(named.find<QCheckBox>("c_7285e360c3274626")->text(), "Don\u2019t ask again for Moby");
  EXPECT_EQ(named.sheet->width(), 560);
}

}  // namespace
}  // namespace vb
