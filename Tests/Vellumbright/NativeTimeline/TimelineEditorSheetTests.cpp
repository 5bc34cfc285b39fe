// The timeline's take editor sheets in the real window over a real 60-take chapter: the position
// text, previous and next across page edges with the timeline following, one move at a time, and
// a move that ends after its sheet closed. A stub editor records what it was made for.
#include "Vellumbright/NativeTimeline/TimelineEditorSheet.hpp"

#include <optional>

#include <QAction>
#include <QDialog>
#include <QPointer>

#include "../PoolHold.hpp"
#include "../StudioTasks.hpp"
#include "TimelineWindowFixture.hpp"
#include "Vellumbright/NativeTimeline/TimelineKeyframeEditor.hpp"
#include "Vellumbright/NativeTimeline/TimelineSelectionMenu.hpp"
#include "Vellumbright/NativeTimeline/TimelineTakeAudioEditor.hpp"
#include "Vellumbright/NativeTimeline/TimelineTakeOperations.hpp"

namespace vb {
namespace {

using test::chapterA;
using test::eventually;

// Numbers count from one and ids from zero, so take 50 has the id "take-49".
std::string idOf(int number) { return "take-" + std::to_string(number - 1); }

// What the stub editors were made for and what they were told since.
struct StubEditor {
  // The id is kept here and not read from the dialog, so a record still says which take it was for
  // once its widget has been deleted.
  std::string takeID;
  // A QPointer turns null when Qt deletes the dialog, which is how a test sees that the sheet let
  // go of an old editor.
  QPointer<QDialog> widget;
  std::vector<KeyframeTakeNavigation> navigations;  // the first is the one it was made with
  // The newest navigation is the one in force. The list is not empty by then, because makeStub
  // adds the first entry before it logs the record.
  const KeyframeTakeNavigation& now() const { return navigations.back(); }
};

// One entry per editor made, in order. Its length tells a test whether a move built a new editor
// or left the old one in place.
struct StubLog {
  std::vector<std::shared_ptr<StubEditor>> made;
  std::shared_ptr<StubEditor> last() const { return made.back(); }
};

// Stands in for both editor factories. It logs the record before it returns, so a test can read
// last() as soon as the sheet has opened.
TimelineTakeEditorPane makeStub(const std::shared_ptr<StubLog>& log, const std::string& takeID,
                                const KeyframeTakeNavigation& navigation) {
  auto made = std::make_shared<StubEditor>();
  made->takeID = takeID;
  made->navigations.push_back(navigation);
  // Made without a parent: the sheet has to adopt it, and the page edge test checks that it does.
  auto* editor = new QDialog;
  made->widget = editor;
  log->made.push_back(made);
  // The callback holds the record by shared pointer, so navigation told late, even after the
  // dialog is gone, still has somewhere to go.
  return TimelineTakeEditorPane{editor, [made](const KeyframeTakeNavigation& told) { made->navigations.push_back(told); }};
}

class TimelineEditorSheetTest : public test::TimelineWindowFixture {
 protected:
  void SetUp() override {
    test::TimelineWindowFixture::SetUp();
    // The factories are static, so they reach every sheet the window makes later. Each lambda
    // holds its own copy of the log pointer instead of the fixture.
    TimelineKeyframeEditor::setEditorFactory(
        [log = log](StudioModel&, const Take& take, const KeyframeTakeNavigation& navigation) {
          return makeStub(log, take.id, navigation);
        });
    TimelineTakeAudioEditor::setEditorFactory(
        [log = log](StudioModel&, const std::string& takeID, const KeyframeTakeNavigation& navigation) {
          return makeStub(log, takeID, navigation);
        });
  }
  void TearDown() override {
    // Cleared before the base fixture goes down, so that no stub stays behind for the next test in
    // this process.
    TimelineKeyframeEditor::setEditorFactory({});
    TimelineTakeAudioEditor::setEditorFactory({});
    test::TimelineWindowFixture::TearDown();
  }

  // The 60-take chapter in the window, on the page of take `number`.
  void open(std::int64_t number) {
    openLibrary(test::chapterDocument(chapterA, 60));
    openWindow(number);
  }

  // Looks only through the page that is loaded and throws for a take outside it. The result refers
  // into the model's items, so use it before another page loads.
  const Take& take(int number) const {
    for (const auto& item : model->items()) {
      if (item.take.number == number) return item.take;
    }
    throw std::runtime_error("take " + std::to_string(number) + " is not on the page");
  }
  TimelineKeyframeEditor* keyframeSheet() const {
    return qobject_cast<TimelineKeyframeEditor*>(window->sheets().sheet(TimelineSheet::keyframe));
  }
  TimelineTakeAudioEditor* audioSheet() const {
    return qobject_cast<TimelineTakeAudioEditor*>(window->sheets().sheet(TimelineSheet::audioEdit));
  }
  // Gives -1 when no take is current, which cannot be mistaken for a take because numbers start at
  // 1.
  int current() const { return model->selected() ? static_cast<int>(model->selected()->take.number) : -1; }
  // A move ends in two places, the sheet and the model's load, so both are awaited before
  // settling. The sheet is read on every poll and must outlive the wait; tests that close it poll
  // for its absence instead.
  bool idle(TimelineEditorSheet* sheet) {
    return eventually([&] { return !sheet->moving() && !model->loading(); }) && settle();
  }

  std::shared_ptr<StubLog> log = std::make_shared<StubLog>();
};

// Take 50 is the last of the first page, at offset 0, and take 51 the first of the page at offset
// 50. One step each way therefore needs a load, and the step from 50 to 49 does not.
TEST_F(TimelineEditorSheetTest, NextAndPreviousCrossThePageEdgeWithTheTimeline) {
  open(50);
  ASSERT_EQ(model->offset(), 0);
  window->state().setKeyframe(take(50));
  auto* sheet = keyframeSheet();
  ASSERT_TRUE(sheet);
  EXPECT_TRUE(sheet->isVisible());
  ASSERT_EQ(log->made.size(), 1u);
  EXPECT_EQ(log->last()->takeID, idOf(50));
  EXPECT_EQ(log->last()->widget->parentWidget(), sheet);
  EXPECT_EQ(log->last()->now().position, "Take 50 of 60");
  EXPECT_TRUE(log->last()->now().hasPrevious);
  EXPECT_TRUE(log->last()->now().hasNext);

  const auto first = log->last();
  const int before = pages();
  // Holding the pool keeps the page load from finishing, so the state in between can be checked.
  // The optional lets the test release it halfway through.
  std::optional<test::PoolHold> held;
  held.emplace(&pool);
  first->now().next();
  // While the next page loads the editor offers neither way, and a second press is ignored.
  ASSERT_TRUE(sheet->moving());
  EXPECT_FALSE(first->now().hasPrevious);
  EXPECT_FALSE(first->now().hasNext);
  // Both calls come while the move runs: one through a callback handed out before it, one through
  // the sheet itself. Had either counted, the page count or the final take would differ below.
  first->navigations.front().next();
  sheet->navigation().previous();
  held.reset();
  ASSERT_TRUE(idle(sheet));
  // One load in total, for three presses.
  EXPECT_EQ(pages(), before + 1);
  EXPECT_EQ(model->offset(), 50);
  EXPECT_EQ(current(), 51);
  EXPECT_EQ(sheet->take().number, 51);
  // Each take gets an editor of its own; the first one is not told to show another take.
  ASSERT_EQ(log->made.size(), 2u);
  EXPECT_EQ(log->last()->takeID, idOf(51));
  EXPECT_EQ(log->last()->now().position, "Take 51 of 60");
  EXPECT_EQ(sheet->editor(), log->last()->widget.data());
  // The editor of take 50 went: nothing of it reaches take 51.
  ASSERT_TRUE(eventually([&] { return first->widget.isNull(); }));

  log->last()->now().previous();
  ASSERT_TRUE(idle(sheet));
  EXPECT_EQ(model->offset(), 0);
  EXPECT_EQ(current(), 50);
  ASSERT_EQ(log->made.size(), 3u);
  EXPECT_EQ(log->last()->takeID, idOf(50));
  EXPECT_EQ(log->last()->now().position, "Take 50 of 60");

  // Inside the page a move needs no load.
  const int loaded = pages();
  log->last()->now().previous();
  ASSERT_TRUE(idle(sheet));
  EXPECT_EQ(pages(), loaded);
  EXPECT_EQ(current(), 49);
  EXPECT_EQ(log->last()->takeID, idOf(49));
  EXPECT_TRUE(window->sheets().sheet(TimelineSheet::keyframe));
}

// The callbacks exist even where hasPrevious or hasNext is false, so the test calls them anyway
// and expects the sheet to stay put.
TEST_F(TimelineEditorSheetTest, TheChaptersEndsAndATakeOffThePageOfferNoMove) {
  open(1);
  struct Case {
    int number;
    std::string position;
    bool previous;
    bool next;
  };
  const std::vector<Case> cases = {{1, "Take 1 of 60", false, true}, {60, "Take 60 of 60", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    // Loads by take number, which brings the page holding that take. Further down the load goes by
    // offset instead, to get the first page whatever is on it.
    ASSERT_TRUE(test::tasks::finish(model->load(std::nullopt, c.number)).value);
    ASSERT_TRUE(settle());
    // The log grows over the cases, so each one counts from here.
    const std::size_t made = log->made.size();
    window->state().setKeyframe(take(c.number));
    auto* sheet = keyframeSheet();
    ASSERT_TRUE(sheet);
    ASSERT_EQ(log->made.size(), made + 1);
    const auto editor = log->last();
    EXPECT_EQ(editor->now().position, c.position);
    EXPECT_EQ(editor->now().hasPrevious, c.previous);
    EXPECT_EQ(editor->now().hasNext, c.next);
    // Past the end the sheet stays on its take.
    (c.next ? editor->now().previous : editor->now().next)();
    ASSERT_TRUE(idle(sheet));
    EXPECT_EQ(log->made.size(), made + 1);
    EXPECT_EQ(sheet->take().number, c.number);
    EXPECT_EQ(sheet->navigation().position, c.position);
    // The next case needs a new sheet, so this one must be gone first.
    sheet->reject();
    ASSERT_TRUE(eventually([&] { return !keyframeSheet() && !model->loading(); }));
  }

  // Take 55 is not on the first page.
  ASSERT_TRUE(test::tasks::finish(model->load(0, std::nullopt)).value);
  ASSERT_TRUE(settle());
  // The audio sheet is asked for by id alone, so it can open on a take that the page does not
  // hold. With no place on the page there is no position text and no way to move.
  window->state().setAudioEdit(TimelineTakeSet::make({idOf(55)}));
  auto* sheet = audioSheet();
  ASSERT_TRUE(sheet);
  EXPECT_EQ(log->last()->takeID, idOf(55));
  EXPECT_EQ(log->last()->now().position, "");
  EXPECT_FALSE(log->last()->now().hasPrevious);
  EXPECT_FALSE(log->last()->now().hasNext);
  log->last()->now().next();
  ASSERT_TRUE(idle(sheet));
  EXPECT_EQ(sheet->takeID(), idOf(55));
}

// The load is held, the sheet closed, and only then is the load let go, so the move is sure to end
// without its sheet.
TEST_F(TimelineEditorSheetTest, AMoveThatEndsAfterTheSheetClosedChangesNothing) {
  open(50);
  window->state().setKeyframe(take(50));
  // Closing deletes the sheet while the test still refers to it, hence a QPointer.
  QPointer<TimelineKeyframeEditor> sheet = keyframeSheet();
  ASSERT_TRUE(sheet);
  std::optional<test::PoolHold> held;
  held.emplace(&pool);
  log->last()->now().next();
  ASSERT_TRUE(sheet->moving());
  sheet->reject();
  held.reset();
  ASSERT_TRUE(eventually([&] { return sheet.isNull() && !model->loading(); }));
  ASSERT_TRUE(settle());
  // Still the one editor made at the start: the late page neither built an editor for take 51 nor
  // opened the sheet again.
  EXPECT_EQ(log->made.size(), 1u);
  EXPECT_FALSE(window->state().keyframe());
  EXPECT_FALSE(window->sheets().sheet(TimelineSheet::keyframe));
}

TEST_F(TimelineEditorSheetTest, TheMenusAudioEntryOpensTheAudioSheetWhichStepsAndClosesFromItsEditor) {
  open(3);
  auto& menu = window->selectionMenu();
  QAction* edit = menu.action(TimelineSelectionMenu::editAudio);
  ASSERT_TRUE(edit->isEnabled());
  edit->trigger();
  auto* sheet = audioSheet();
  ASSERT_TRUE(sheet);
  EXPECT_EQ(sheet->takeID(), idOf(3));
  EXPECT_EQ(log->last()->now().position, "Take 3 of 60");
  log->last()->now().next();
  ASSERT_TRUE(idle(sheet));
  EXPECT_EQ(current(), 4);
  EXPECT_EQ(log->last()->takeID, idOf(4));
  // The editor's own closing ends the sheet and clears its request.
  log->last()->widget->accept();
  ASSERT_TRUE(eventually([&] { return !audioSheet() && !model->loading(); }));
  EXPECT_FALSE(window->state().audioEdit());
}

}  // namespace
}  // namespace vb
