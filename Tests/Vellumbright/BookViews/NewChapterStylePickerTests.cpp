// "Add from Another Chapter…" of the new chapter form: the picker it opens and what the chapter
// made from the form keeps of the chosen images.
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <gtest/gtest.h>

#include "NewChapterSectionTestSupport.hpp"
#include "TestSupport/RunProgram.hpp"
#include "Vellumbright/BookViews/BookViewControls.hpp"
#include "Vellumbright/BookViews/ChapterStylePicker.hpp"
#include "Vellumbright/StudioModel/LibraryActions.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"

namespace vb {
namespace {

using test::eventually;
using test::processPendingEvents;
namespace fs = std::filesystem;
namespace ids = chapterStylePickerControls;

constexpr const char* addFromAnotherChapter = "c_228933b07efe4b81";
constexpr const char* addStyleReference = "c_b9928a985c243142";
constexpr const char* styleName = "c_ec02b1f0f88a0ebd";
constexpr const char* styleDescription = "c_62dbc8cca67c539";

using Stored = std::vector<std::tuple<std::string, std::string, std::string>>;

class NewChapterStylePickerTest : public test::NewChapterSectionTest {
 protected:
  fs::path image(const std::string& name) {
    const fs::path file = folder.path() / name;
    test::runProgram({"vips", "black", file.string(), "8", "8"});
    return file;
  }
  void chooseFiles(std::vector<fs::path> files) {
    chosenFiles = std::move(files);
    press(in<QPushButton>(addStyleReference));
    processPendingEvents();
  }
  QWidget* rowOf(const std::string& id) {
    for (auto* row : shown->findChildren<QWidget*>("styleRow")) {
      if (row->isVisibleTo(shown) && row->property("styleID").toString().toStdString() == id) return row;
    }
    return nullptr;
  }
  ChapterStylePicker* picker() { return shown->findChild<ChapterStylePicker*>(); }
  Stored storedStyles() {
    const Document project = load(*studio->session().engine(), *studio->selectedChapterID()).project;
    Stored stored;
    for (const auto& reference : project["references"]) {
      stored.emplace_back(reference["kind"].get<std::string>(), reference["name"].get<std::string>(),
                          reference["description"].get<std::string>());
    }
    return stored;
  }
  // An earlier chapter of "Harbour Lights" with two style images, named and described.
  std::string bookWithStyledChapter() {
    open();
    form().setBookTitle("Harbour Lights");
    EXPECT_TRUE(form().setAudio(recording("rec.wav")));
    chooseFiles({image("harbour.png"), image("ink.png")});
    const auto entries = form().draft().styleReferences;
    EXPECT_EQ(entries.size(), 2u);
    if (entries.size() != 2u) return {};
    type(rowOf(entries[0].id)->findChild<QLineEdit*>(styleName), "Harbour at dusk");
    type(rowOf(entries[0].id)->findChild<QLineEdit*>(styleDescription), "violet haze");
    EXPECT_EQ(create(), std::nullopt);
    EXPECT_EQ(studio->books().size(), 1u);
    return studio->books().empty() ? std::string() : studio->books().front().id;
  }
};

TEST_F(NewChapterStylePickerTest, ChosenImagesOfAnEarlierChapterJoinTheNewChapter) {
  ASSERT_TRUE(startEngine());
  const std::string bookID = bookWithStyledChapter();
  ASSERT_FALSE(bookID.empty());

  open(bookID);
  ASSERT_TRUE(eventually([&] { return !form().bookStyles().empty(); }));
  ASSERT_TRUE(form().setAudio(recording("rec2.wav")));
  chooseFiles({image("mine.png")});
  ASSERT_EQ(form().draft().styleReferences.size(), 1u);

  press(in<QPushButton>(addFromAnotherChapter));
  ASSERT_TRUE(picker());
  EXPECT_TRUE(picker()->isVisible());
  EXPECT_TRUE(form().choosingChapterStyle());
  EXPECT_EQ(picker()->room(), 15);
  EXPECT_EQ(picker()->offered().size(), 2u);
  picker()->findChild<QPushButton*>(ids::selectAll)->click();
  auto* add = picker()->findChild<QPushButton*>(ids::add);
  EXPECT_EQ(add->text(), "Add 2 Images");
  add->click();
  processPendingEvents();
  EXPECT_FALSE(picker());
  EXPECT_FALSE(form().choosingChapterStyle());

  // Appended after the row already there, with the earlier chapter's names and descriptions.
  const auto& references = form().draft().styleReferences;
  ASSERT_EQ(references.size(), 3u);
  EXPECT_EQ(references[0].name, "mine");
  EXPECT_EQ(references[1].name, "Harbour at dusk");
  EXPECT_EQ(references[1].description, "violet haze");
  EXPECT_EQ(references[2].name, "ink");

  // Opened again, the picker offers nothing the form holds now.
  press(in<QPushButton>(addFromAnotherChapter));
  ASSERT_TRUE(picker());
  EXPECT_EQ(picker()->room(), 13);
  EXPECT_TRUE(picker()->offered().empty());
  EXPECT_TRUE(picker()->findChild<QLabel*>("stylePickerEmpty")->isVisible());
  picker()->findChild<QPushButton*>(ids::cancel)->click();
  processPendingEvents();
  EXPECT_EQ(form().draft().styleReferences.size(), 3u);

  ASSERT_EQ(create(), std::nullopt);
  EXPECT_EQ(storedStyles(), (Stored{{"style", "mine", ""}, {"style", "Harbour at dusk", "violet haze"}, {"style", "ink", ""}}));
}

}  // namespace
}  // namespace vb
