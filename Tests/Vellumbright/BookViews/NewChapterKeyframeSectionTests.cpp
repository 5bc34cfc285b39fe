#include <string>
#include <vector>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <gtest/gtest.h>

#include "NewChapterSectionTestSupport.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"

namespace vb {
namespace {

const char* const singleFooter =
    "Each take gets one opening keyframe. Any scene or take can switch to first and last frames later. Scenes are "
    "always detected so the timeline and takes show them.";
const char* const firstLastFooter =
    "Each take gets an opening and a closing keyframe, and renderers that support it end the video on the closing "
    "frame. Storyboards then hold up to 4 takes (8 frames). With chaining, a take opens on the previous take\u2019s "
    "closing frame; chaining never crosses a scene change. Any scene or take can switch modes later.";

using test::processPendingEvents;
using NewChapterKeyframeSectionTest = test::NewChapterSectionTest;

TEST_F(NewChapterKeyframeSectionTest, TheChainToggleFollowsTheModeAndKeepsItsValueForTheChapter) {
  ASSERT_TRUE(startEngine());
  open();
  auto* mode = in<QComboBox>("c_6988d7a5a7124814");
  auto* chain = in<QCheckBox>("c_38147fec8c80d808");
  auto* footer = in<QLabel>("keyframesFooter");
  EXPECT_EQ(mode->currentText(), "Opening frame");
  EXPECT_FALSE(chain->isChecked());
  EXPECT_FALSE(chain->isEnabled());
  EXPECT_EQ(footer->text(), singleFooter);

  pick(mode, "firstLast");
  EXPECT_TRUE(chain->isEnabled());
  EXPECT_EQ(footer->text(), firstLastFooter);
  press(chain);
  EXPECT_TRUE(form().chainFrames());
  pick(mode, "single");
  EXPECT_FALSE(chain->isEnabled());
  EXPECT_TRUE(chain->isChecked());
  EXPECT_EQ(footer->text(), singleFooter);
  EXPECT_EQ(platform::UserDefaults::standard().string("native.chapter.frameMode"), "single");
  EXPECT_EQ(platform::UserDefaults::standard().boolean("native.chapter.chainFrames"), true);

  // Kept while off limits: back on first and last frames it is still on, and the chapter chains.
  pick(mode, "firstLast");
  EXPECT_TRUE(chain->isEnabled());
  EXPECT_TRUE(chain->isChecked());
  makeCreatable();
  ASSERT_EQ(create(), std::nullopt);
  Document project = load(*studio->session().engine(), *studio->selectedChapterID()).project;
  EXPECT_EQ(project["frameMode"], "firstLast");
  EXPECT_EQ(project["chainFrames"], true);

  // In the single mode the draft still carries the kept value; the library stores a single-frame
  // chapter as unchained, since there is no closing frame to chain from.
  open();
  pick(in<QComboBox>("c_6988d7a5a7124814"), "single");
  EXPECT_TRUE(form().chainFrames());
  makeCreatable();
  ASSERT_EQ(create(), std::nullopt);
  project = load(*studio->session().engine(), *studio->selectedChapterID()).project;
  EXPECT_EQ(project["frameMode"], "single");
  EXPECT_EQ(project["chainFrames"], false);
}

TEST_F(NewChapterKeyframeSectionTest, TheNextFormOpensWithTheLastChoiceAndAnUnknownModeSelectsNothing) {
  open();
  pick(in<QComboBox>("c_6988d7a5a7124814"), "firstLast");
  open();
  EXPECT_EQ(in<QComboBox>("c_6988d7a5a7124814")->currentText(), "First and last frames");
  EXPECT_TRUE(in<QCheckBox>("c_38147fec8c80d808")->isEnabled());

  platform::UserDefaults::standard().set("native.chapter.frameMode", "weird");
  open();
  EXPECT_EQ(in<QComboBox>("c_6988d7a5a7124814")->currentIndex(), -1);
  EXPECT_FALSE(in<QCheckBox>("c_38147fec8c80d808")->isEnabled());
  EXPECT_EQ(in<QLabel>("keyframesFooter")->text(), singleFooter);
}

TEST_F(NewChapterKeyframeSectionTest, BothControlsRecordTheSameEventUnderTheirOwnIds) {
  open();
  events.clear();
  pick(in<QComboBox>("c_6988d7a5a7124814"), "firstLast");
  press(in<QCheckBox>("c_38147fec8c80d808"));
  press(in<QCheckBox>("c_38147fec8c80d808"));
  EXPECT_EQ(events, (std::vector<test::SectionEvent>{
                        {"change_rendering_approach", "new_chapter_sheet", "c_6988d7a5a7124814", "picker", "firstLast"},
                        {"change_rendering_approach", "new_chapter_sheet", "c_38147fec8c80d808", "toggle", "true"},
                        {"change_rendering_approach", "new_chapter_sheet", "c_38147fec8c80d808", "toggle", "false"},
                    }));
}

}  // namespace
}  // namespace vb
