#include <algorithm>
#include <string>
#include <vector>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPlainTextEdit>
#include <QToolButton>
#include <gtest/gtest.h>

#include "NewChapterSectionTestSupport.hpp"
#include "Vellumbright/BookViews/NewChapterTakesSection.hpp"

namespace vb {
namespace {

using test::eventually;
using test::processPendingEvents;

const char* const hintsPlaceholder =
    "For example: start a new take when the narration moves to a different place, person, concept or example.";
const char* const directionPlaceholder = "e.g. Hand-painted fantasy, soft natural light, muted earth tones, 16:9\u2026";
const char* const recordingFooter =
    "After you create the chapter, the script model transcribes the recording, splits it into takes, finds characters "
    "and objects, then refines directions and character links.";
const char* const scriptFooter =
    "After you create the chapter, the script model breaks down the script into characters, objects, who speaks each "
    "line and the direction, transcribes the dialog track, splits it into takes, then refines directions and "
    "character links.";

class NewChapterTakesSectionTest : public test::NewChapterSectionTest {
 protected:
  QToolButton* arrow(const char* name) { return in("c_e5f8b672c5fa2190")->findChild<QToolButton*>(name); }
};

TEST_F(NewChapterTakesSectionTest, ANewFormShowsTheDefaultsPlaceholdersAndTheFooterOfItsType) {
  open();
  auto* split = in<QComboBox>("c_207b19cae9f6d728");
  ASSERT_EQ(split->count(), 2);
  EXPECT_EQ(split->itemText(1), "Subject changes \u00b7 100% voice-over");
  EXPECT_EQ(split->currentText(), "Speaker changes and action");
  EXPECT_EQ(in<QLineEdit>("c_c238cf7344a93d7c")->text(), "15");
  auto* hints = in<QPlainTextEdit>("c_ab528f6b849421b2");
  auto* direction = in<QPlainTextEdit>("c_9974a73fb5b3ec2");
  EXPECT_EQ(hints->placeholderText(), hintsPlaceholder);
  EXPECT_EQ(direction->placeholderText(), directionPlaceholder);
  EXPECT_TRUE(hints->toPlainText().isEmpty());
  EXPECT_TRUE(direction->toPlainText().isEmpty());
  auto* footer = in<QLabel>("takesFooter");
  EXPECT_EQ(footer->text(), recordingFooter);
  form().setChapterType("script");
  EXPECT_EQ(footer->text(), scriptFooter);
  form().setChapterType("normal");
  EXPECT_EQ(footer->text(), recordingFooter);

  pick(split, "subject");
  EXPECT_EQ(form().draft().splitMode, "subject");
  type(hints, "New place, new take.");
  type(direction, "Ink and wash");
  EXPECT_EQ(form().draft().segmentationHints, "New place, new take.");
  EXPECT_EQ(form().draft().style, "Ink and wash");
}

TEST_F(NewChapterTakesSectionTest, TheFieldKeepsATyped20WhileTheStepperStaysWithin1To15) {
  ASSERT_TRUE(startEngine());
  open();
  auto* length = in<QLineEdit>("c_c238cf7344a93d7c");
  EXPECT_FALSE(arrow("stepUp")->isEnabled());
  press(arrow("stepDown"));
  EXPECT_EQ(length->text(), "14.5");
  EXPECT_EQ(form().draft().maxTakeSeconds, 14.5);
  press(arrow("stepUp"));
  EXPECT_EQ(length->text(), "15");

  type(length, "20");
  EXPECT_EQ(form().draft().maxTakeSeconds, 20);
  EXPECT_FALSE(arrow("stepUp")->isEnabled()) << "the stepper goes no higher than 15";
  makeCreatable();
  EXPECT_EQ(create(), "Maximum take length must be between 1 and 15 seconds.");
  EXPECT_EQ(length->text(), "20");
  EXPECT_EQ(form().draft().bookTitle, "The Salt Road");
  press(arrow("stepDown"));
  EXPECT_EQ(form().draft().maxTakeSeconds, 15) << "a step from outside comes back to the nearer bound";

  type(length, "1");
  EXPECT_FALSE(arrow("stepDown")->isEnabled());
  press(arrow("stepUp"));
  EXPECT_EQ(length->text(), "1.5");
}

TEST_F(NewChapterTakesSectionTest, TheLengthReadsAndWritesTheUsersDecimalSeparator) {
  struct Case {
    QLocale locale;
    double seconds;
    const char* text;
  };
  const std::vector<Case> cases = {{QLocale(QLocale::English, QLocale::UnitedStates), 7.5, "7.5"},
                                   {QLocale(QLocale::English, QLocale::UnitedStates), 8, "8"},
                                   {QLocale(QLocale::German, QLocale::Germany), 7.5, "7,5"},
                                   {QLocale(QLocale::German, QLocale::Germany), 8, "8"},
                                   {QLocale(QLocale::German, QLocale::Germany), 20, "20"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(NewChapterTakesSection::secondsText(c.seconds, c.locale), c.text);
    EXPECT_EQ(NewChapterTakesSection::typedSeconds(c.text, c.locale), c.seconds);
  }
  EXPECT_EQ(NewChapterTakesSection::typedSeconds("seven", QLocale::c()), std::nullopt);

  const QLocale before;
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  open();
  auto* length = in<QLineEdit>("c_c238cf7344a93d7c");
  type(length, "7,5");
  EXPECT_EQ(form().draft().maxTakeSeconds, 7.5);
  EXPECT_EQ(length->text(), "7,5");
  press(arrow("stepDown"));
  EXPECT_EQ(length->text(), "7");
  QLocale::setDefault(before);
}

TEST_F(NewChapterTakesSectionTest, HintsPassAt4000CharactersAndFailAt4001) {
  ASSERT_TRUE(startEngine());
  open();
  makeCreatable();
  auto* hints = in<QPlainTextEdit>("c_ab528f6b849421b2");
  type(hints, QString(4001, QChar('h')));
  EXPECT_EQ(create(), "Use up to 4,000 characters of take-splitting hints.");
  EXPECT_EQ(hints->toPlainText().size(), 4001);
  type(hints, QString(4000, QChar('h')));
  EXPECT_EQ(create(), std::nullopt);
  EXPECT_EQ(storedChapters(), 1u);
}

TEST_F(NewChapterTakesSectionTest, EveryControlRecordsItsEvent) {
  open();
  events.clear();
  pick(in<QComboBox>("c_207b19cae9f6d728"), "subject");
  press(arrow("stepDown"));
  type(in<QLineEdit>("c_c238cf7344a93d7c"), "9");
  type(in<QPlainTextEdit>("c_ab528f6b849421b2"), "secret hint");
  type(in<QPlainTextEdit>("c_9974a73fb5b3ec2"), "secret look");
  const std::vector<test::SectionEvent> atOnce = {
      {"change_split_takes_by", "new_chapter_sheet", "c_207b19cae9f6d728", "picker", "subject"},
      {"change_draft_max_take_seconds", "new_chapter_sheet", "c_e5f8b672c5fa2190", "stepper", std::nullopt},
  };
  EXPECT_EQ(events, atOnce);
  timers->advance(0.9);
  ASSERT_TRUE(eventually([&] { return events.size() == 5; }));
  std::vector<test::SectionEvent> typed(events.begin() + 2, events.end());
  std::sort(typed.begin(), typed.end(), [](const auto& a, const auto& b) { return a.control < b.control; });
  EXPECT_EQ(typed,
            (std::vector<test::SectionEvent>{
                {"edit_draft_style", "new_chapter_sheet", "c_9974a73fb5b3ec2", "text_editor", std::nullopt},
                {"edit_draft_segmentation_hints", "new_chapter_sheet", "c_ab528f6b849421b2", "text_editor",
                 std::nullopt},
                {"edit_draft_max_take_seconds", "new_chapter_sheet", "c_c238cf7344a93d7c", "text_field", std::nullopt},
            }));
}

}  // namespace
}  // namespace vb
