#include "Vellumbright/BookViews/ChapterStylePicker.hpp"

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QComboBox>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>

#include "../StudioTestSupport.hpp"
#include "BookViewTestSupport.hpp"
#include "TestSupport/ChapterLibrary.hpp"
#include "Vellumbright/BookViews/BookViewControls.hpp"
#include "Vellumbright/TakeCard/TakeThumbnailDecoder.hpp"

namespace vb::test {
namespace {

namespace ids = chapterStylePickerControls;
namespace fs = std::filesystem;

constexpr const char* allAdded = "Every style image from this chapter is already added.";

class ChapterStylePickerTest : public BookViewFixture {
 protected:
  // A chapter of `count` real PNG style images named "<name> 1" ... with a description on even ones.
  NativeChapterStyles chapterOf(const std::string& id, const std::string& name, int count) {
    NativeChapterStyles chapter{id, name, {}};
    const fs::path media = folder.path() / id / "media";
    fs::create_directories(media);
    for (int at = 1; at <= count; ++at) {
      const fs::path file = media / ("style-" + std::to_string(at) + ".png");
      QImage picture(16, 12, QImage::Format_RGB32);
      picture.fill(QColor(40 * at % 255, 120, 200));
      picture.save(QString::fromStdString(file.string()), "PNG");
      chapter.styles.emplace_back(file, name + " " + std::to_string(at), at % 2 == 0 ? "Soft light" : "");
    }
    return chapter;
  }

  void open(std::vector<NativeChapterStyles> chapters, std::set<fs::path> already, int room) {
    picker = std::make_unique<ChapterStylePicker>(
        std::move(chapters), std::move(already), room,
        [this](std::vector<NativeStyleReferenceDraft> images) { added.push_back(std::move(images)); }, nullptr,
        &decoder);
    picker->show();
    processPendingEvents();
  }

  QComboBox* chapterPicker() const { return picker->findChild<QComboBox*>(ids::chapter); }
  QListView* grid() const { return picker->findChild<QListView*>(ids::tile); }
  QPushButton* button(const char* id) const { return picker->findChild<QPushButton*>(id); }
  QLabel* label(const char* name) const { return picker->findChild<QLabel*>(name); }
  int tiles() const { return grid()->model()->rowCount(); }
  // A click on the tile of `row` (0-based), where the user sees it.
  void clickTile(int row) {
    const QModelIndex index = grid()->model()->index(row, 0);
    grid()->scrollTo(index);
    QTest::mouseClick(grid()->viewport(), Qt::LeftButton, {}, grid()->visualRect(index).center());
  }
  void choose(int entry) {
    chapterPicker()->setCurrentIndex(entry);
    processPendingEvents();
  }

  std::atomic<int> decoded{0};
  TakeThumbnailDecoder decoder{[this](const fs::path& file, int size) {
    ++decoded;
    return TakeThumbnailDecoder::decodeFile(file, size);
  }};
  std::vector<std::vector<NativeStyleReferenceDraft>> added;
  std::unique_ptr<ChapterStylePicker> picker;
};

TEST_F(ChapterStylePickerTest, PicksWithinTheRoomAndHandsBackInTheChaptersOrder) {
  const auto a = chapterOf("chapter-a", "A", 3);
  const auto b = chapterOf("chapter-b", "B", 2);
  open({a, b}, {b.styles[0].file}, 2);

  // It opens on the chapter whose name sorts last; each entry counts all of its images.
  EXPECT_EQ(picker->chapterID(), "chapter-b");
  ASSERT_EQ(chapterPicker()->count(), 2);
  EXPECT_EQ(chapterPicker()->itemText(0), "A \u00b7 3 images");
  EXPECT_EQ(chapterPicker()->itemText(1), "B \u00b7 2 images");
  EXPECT_EQ(chapterPicker()->currentIndex(), 1);
  EXPECT_EQ(tiles(), 1);
  EXPECT_EQ(button(ids::add)->text(), "Add 0 Images");
  EXPECT_FALSE(button(ids::add)->isEnabled());

  // Switching chapters clears the ticks.
  clickTile(0);
  EXPECT_EQ(picker->chosen(), std::set<fs::path>{b.styles[1].file});
  EXPECT_EQ(button(ids::add)->text(), "Add 1 Image");
  EXPECT_TRUE(button(ids::add)->isEnabled());
  choose(0);
  EXPECT_EQ(picker->chapterID(), "chapter-a");
  EXPECT_TRUE(picker->chosen().empty());
  EXPECT_EQ(tiles(), 3);

  // Select All keeps to the room; a third tick warns and blocks the main button.
  button(ids::selectAll)->click();
  EXPECT_EQ(picker->chosen(), (std::set<fs::path>{a.styles[0].file, a.styles[1].file}));
  EXPECT_FALSE(label("stylePickerWarning")->isVisible());
  clickTile(2);
  EXPECT_EQ(picker->chosen().size(), 3u);
  EXPECT_TRUE(label("stylePickerWarning")->isVisible());
  EXPECT_EQ(label("stylePickerWarning")->text(), "A chapter can have 16 style images; choose 2 or fewer.");
  EXPECT_FALSE(button(ids::add)->isEnabled());
  clickTile(1);
  EXPECT_FALSE(label("stylePickerWarning")->isVisible());
  EXPECT_TRUE(button(ids::add)->isEnabled());

  // Ticked 3, then 1: handed back as 1 and 3, exactly as they came.
  button(ids::selectNone)->click();
  EXPECT_TRUE(picker->chosen().empty());
  clickTile(2);
  EXPECT_EQ(button(ids::add)->text(), "Add 1 Image");
  clickTile(0);
  EXPECT_EQ(button(ids::add)->text(), "Add 2 Images");
  button(ids::add)->click();
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added.front(), (std::vector<NativeStyleReferenceDraft>{a.styles[0], a.styles[2]}));
  EXPECT_FALSE(picker->isVisible());
  EXPECT_EQ(picker->result(), QDialog::Accepted);

  EXPECT_EQ(count("change_chapter", ids::chapter), 1u);
  EXPECT_EQ(count("select_reference_image", ids::tile), 5u);
  EXPECT_EQ(count("select_all", ids::selectAll), 1u);
  EXPECT_EQ(count("select_none", ids::selectNone), 1u);
  EXPECT_EQ(count("open_add_style_reference_dialog", ids::add), 1u);
}

TEST_F(ChapterStylePickerTest, WithNoChaptersNothingIsOffered) {
  open({}, {}, 16);
  EXPECT_EQ(chapterPicker()->count(), 0);
  EXPECT_EQ(picker->chapterID(), "");
  EXPECT_TRUE(label("stylePickerEmpty")->isVisible());
  EXPECT_EQ(label("stylePickerEmpty")->text(), allAdded);
  EXPECT_FALSE(button(ids::selectAll)->isVisible());
  EXPECT_FALSE(button(ids::selectNone)->isVisible());
  EXPECT_EQ(button(ids::add)->text(), "Add 0 Images");
  EXPECT_FALSE(button(ids::add)->isEnabled());
}

TEST_F(ChapterStylePickerTest, AChapterWhoseImagesAreAllAddedStillCountsThem) {
  const auto a = chapterOf("chapter-a", "A", 2);
  const auto b = chapterOf("chapter-b", "B", 2);
  open({a, b}, {b.styles[0].file, b.styles[1].file}, 14);
  EXPECT_EQ(chapterPicker()->itemText(1), "B \u00b7 2 images");
  EXPECT_TRUE(label("stylePickerEmpty")->isVisible());
  EXPECT_FALSE(button(ids::selectAll)->isVisible());
  choose(0);
  EXPECT_FALSE(label("stylePickerEmpty")->isVisible());
  EXPECT_EQ(tiles(), 2);
}

TEST_F(ChapterStylePickerTest, WithNoRoomEveryTickWarns) {
  const auto a = chapterOf("chapter-a", "A", 3);
  open({a}, {}, 0);
  clickTile(0);
  button(ids::selectAll)->click();
  EXPECT_TRUE(picker->chosen().empty());
  clickTile(1);
  EXPECT_TRUE(label("stylePickerWarning")->isVisible());
  EXPECT_EQ(label("stylePickerWarning")->text(), "A chapter can have 16 style images; choose 0 or fewer.");
  EXPECT_FALSE(button(ids::add)->isEnabled());
  QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QApplication::sendEvent(picker.get(), &enter);
  EXPECT_TRUE(added.empty());
  EXPECT_TRUE(picker->isVisible());
}

TEST_F(ChapterStylePickerTest, ReturnAddsAndEscapeCancels) {
  struct Case {
    Qt::Key key;
    bool adds;
  };
  for (const auto& item : std::vector<Case>{{Qt::Key_Return, true}, {Qt::Key_Escape, false}}) {
    SCOPED_TRACE(item.adds ? "Return" : "Escape");
    added.clear();
    open({chapterOf("chapter-a", "A", 2)}, {}, 16);
    clickTile(1);
    QKeyEvent press(QEvent::KeyPress, item.key, Qt::NoModifier);
    QApplication::sendEvent(picker.get(), &press);
    EXPECT_FALSE(picker->isVisible());
    EXPECT_EQ(added.size(), item.adds ? 1u : 0u);
    EXPECT_EQ(picker->result(), item.adds ? QDialog::Accepted : QDialog::Rejected);
  }
  EXPECT_EQ(count("cancel", ids::cancel), 1u);
}

// Tiles are laid out in columns of at least 150 points, and only those drawn ask for their
// thumbnail, which then shows.
TEST_F(ChapterStylePickerTest, ThumbnailsAreDecodedOnlyForTilesOnScreen) {
  open({chapterOf("chapter-a", "A", 60)}, {}, 16);
  EXPECT_EQ(tiles(), 60);
  EXPECT_GE(grid()->gridSize().width(), ChapterStylePicker::minimumColumnWidth + ChapterStylePicker::gap);
  EXPECT_GE(grid()->viewport()->width() / grid()->gridSize().width(), 3);
  ASSERT_TRUE(eventually([&] { return picker->thumbnailsRequested() > 0 && decoded >= picker->thumbnailsRequested(); }));
  const int first = picker->thumbnailsRequested();
  EXPECT_LT(first, 60);
  EXPECT_TRUE(eventually([&] {
    return grid()->model()->index(0, 0).data(Qt::DecorationRole).canConvert<QImage>() &&
           !grid()->model()->index(0, 0).data(Qt::DecorationRole).value<QImage>().isNull();
  }));
  grid()->verticalScrollBar()->setValue(grid()->verticalScrollBar()->maximum());
  grid()->viewport()->repaint();
  processPendingEvents();
  EXPECT_GT(picker->thumbnailsRequested(), first);
}

}  // namespace
}  // namespace vb::test
