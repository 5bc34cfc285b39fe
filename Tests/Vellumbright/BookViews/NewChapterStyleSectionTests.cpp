#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QToolButton>
#include <gtest/gtest.h>

#include "NewChapterSectionTestSupport.hpp"
#include "TestSupport/RunProgram.hpp"
#include "Vellumbright/BookViews/NewChapterStyleSection.hpp"
#include "Vellumbright/StudioModel/LibraryActions.hpp"
#include "Vellumbright/TakeCard/TakeThumbnail.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"

namespace vb {
namespace {

using test::eventually;
using test::processPendingEvents;
namespace fs = std::filesystem;

class NewChapterStyleSectionTest : public test::NewChapterSectionTest {
 protected:
  // A small image made by vips, in the format of the name's extension; padded with zeros to
  // `bytes` when given.
  fs::path image(const std::string& name, std::optional<std::uintmax_t> bytes = std::nullopt) {
    const fs::path file = folder.path() / name;
    test::runProgram({"vips", "black", file.string(), "8", "8"});
    if (bytes) fs::resize_file(file, *bytes);
    return file;
  }
  std::vector<fs::path> images(int count, const std::string& prefix = "look") {
    std::vector<fs::path> made;
    for (int i = 0; i < count; ++i) made.push_back(image(prefix + std::to_string(i) + ".png"));
    return made;
  }
  void choose(std::vector<fs::path> files) {
    chosenFiles = std::move(files);
    press(in<QPushButton>("c_b9928a985c243142"));
    processPendingEvents();
  }
  std::vector<QWidget*> rows() {
    std::vector<QWidget*> visible;
    for (auto* row : shown->findChildren<QWidget*>("styleRow")) {
      if (row->isVisibleTo(shown)) visible.push_back(row);
    }
    return visible;
  }
  QLineEdit* nameField(const std::string& id) {
    for (auto* row : rows()) {
      if (row->property("styleID").toString().toStdString() == id) {
        return row->findChild<QLineEdit*>("c_ec02b1f0f88a0ebd");
      }
    }
    return nullptr;
  }
  QWidget* rowOf(const std::string& id) {
    for (auto* row : rows()) {
      if (row->property("styleID").toString().toStdString() == id) return row;
    }
    return nullptr;
  }
  std::string status() { return in<QLabel>("statusLine")->text().toStdString(); }
};

TEST_F(NewChapterStyleSectionTest, ANewFormShowsNoRowsTheFooterAndTheOpenPanelsTypes) {
  open();
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(in<QPushButton>("c_b9928a985c243142")->isEnabled());
  auto* other = in<QPushButton>("c_228933b07efe4b81");
  EXPECT_FALSE(other->isEnabled());
  EXPECT_EQ(other->toolTip(), NewChapterStyleSection::noStylesHelp);
  EXPECT_TRUE(in<QLabel>("styleFooter")->text().startsWith("Add an image to guide the whole chapter\u2019s visual"));

  events.clear();
  choose({});
  ASSERT_EQ(filePanels.size(), 1u);
  EXPECT_EQ(filePanels[0].title, "Add Style References");
  EXPECT_EQ(filePanels[0].extensions, (std::vector<std::string>{"png", "jpg", "jpeg", "webp"}));
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(events, (std::vector<test::SectionEvent>{
                        {"open_add_style_reference_dialog", "new_chapter_sheet", "c_b9928a985c243142", "button",
                         std::nullopt},
                        {"respond_to_native_dialog", "new_chapter_sheet", "c_535d353aa048ad96", "native_dialog",
                         "cancel"},
                    }));
  EXPECT_EQ(form().error(), std::nullopt);
}

TEST_F(NewChapterStyleSectionTest, TwentyChosenImagesAddTheFirstSixteenAndDisableBothButtons) {
  open();
  const auto files = images(20);
  choose(files);
  ASSERT_EQ(form().draft().styleReferences.size(), 16u);
  for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(form().draft().styleReferences[i].file, files[i]);
  EXPECT_EQ(rows().size(), 16u);
  EXPECT_EQ(status(), "Up to 16 reference images per chapter.");
  EXPECT_FALSE(in<QPushButton>("c_b9928a985c243142")->isEnabled());
  EXPECT_FALSE(in<QPushButton>("c_228933b07efe4b81")->isEnabled());
  EXPECT_EQ(events.back().selection, "confirm");
}

TEST_F(NewChapterStyleSectionTest, ATooLargeFileIsSkippedByNameAndExactlyTenMegabytesIsTaken) {
  open();
  choose(images(14));
  ASSERT_EQ(rows().size(), 14u);
  choose({image("big.png", 12'000'000), image("a.png"), image("b.png")});
  EXPECT_EQ(status(), "big.png exceeds 10 MB.");
  EXPECT_EQ(rows().size(), 16u);
  EXPECT_EQ(form().draft().styleReferences[14].name, "a");
  EXPECT_FALSE(in<QPushButton>("c_b9928a985c243142")->isEnabled());

  open();
  choose({image("edge.png", 10'485'760), image("over.png", 10'485'761), folder.path() / "missing.png"});
  ASSERT_EQ(form().draft().styleReferences.size(), 1u);
  EXPECT_EQ(form().draft().styleReferences[0].file.filename(), "edge.png");
  EXPECT_EQ(form().error(), "missing.png exceeds 10 MB.") << "the last failure is named";
}

TEST_F(NewChapterStyleSectionTest, RowsAreNamedFromTheFileAndEditOnlyTheirOwnEntry) {
  ASSERT_TRUE(startEngine());
  open();
  choose({image("dusk_over-the_sea.webp"), image("warm_dusk-light.png"), image("cold.png")});
  const auto entries = form().draft().styleReferences;
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "dusk over the sea");
  EXPECT_EQ(entries[1].name, "warm dusk light");
  EXPECT_EQ(entries[0].description, "");
  ASSERT_TRUE(nameField(entries[0].id));
  EXPECT_EQ(nameField(entries[0].id)->text(), "dusk over the sea");

  // The thumbnail is the shared one, at the row's height, decoded off the main thread.
  auto* thumbnail = rowOf(entries[1].id)->findChild<TakeThumbnail*>("styleThumbnail");
  ASSERT_TRUE(thumbnail);
  EXPECT_EQ(thumbnail->thumbnailHeight(), 64);
  EXPECT_TRUE(eventually([&] { return thumbnail->loaded() && thumbnail->image().has_value(); }));

  type(nameField(entries[1].id), "Amber");
  type(rowOf(entries[1].id)->findChild<QLineEdit*>("c_62dbc8cca67c539"), "low sun, long shadows");
  EXPECT_EQ(form().draft().styleReferences[1].name, "Amber");
  EXPECT_EQ(form().draft().styleReferences[1].description, "low sun, long shadows");

  // Removed while its name field has the focus: only that entry goes, and a late write is dropped.
  QLineEdit* focused = nameField(entries[0].id);
  sheet->activateWindow();
  focused->setFocus();
  press(rowOf(entries[0].id)->findChild<QToolButton*>("c_812286b746ce6182"));
  processPendingEvents();
  ASSERT_EQ(form().draft().styleReferences.size(), 2u);
  EXPECT_EQ(form().draft().styleReferences[0].id, entries[1].id);
  EXPECT_EQ(form().draft().styleReferences[1].id, entries[2].id);
  EXPECT_EQ(rows().size(), 2u);
  form().setStyleName(entries[0].id, "late");
  EXPECT_EQ(form().draft().styleReferences[0].name, "Amber");
  EXPECT_EQ(form().draft().styleReferences[1].name, "cold");

  // An empty name holds Create Chapter back; one letter lets it go.
  makeCreatable();
  auto* createButton = in<QPushButton>("c_438a3d8750489d69");
  EXPECT_TRUE(createButton->isEnabled());
  type(nameField(entries[2].id), "  ");
  EXPECT_FALSE(createButton->isEnabled());
  type(nameField(entries[2].id), "c");
  EXPECT_TRUE(createButton->isEnabled());
}

TEST_F(NewChapterStyleSectionTest, AGifNamedPngFailsCreationAndAGoodChapterStoresItsReferences) {
  ASSERT_TRUE(startEngine());
  open();
  makeCreatable();
  const fs::path gif = folder.path() / "moving.png";
  {
    std::ofstream out(gif, std::ios::binary);
    // A GIF by its contents: a name does not make it a PNG.
    out << "GIF89a" << std::string(32, '\x01');
  }
  choose({gif});
  EXPECT_EQ(create(), "Each reference image must be a PNG, JPEG or WebP under 10 MB.");
  EXPECT_EQ(rows().size(), 1u);
  press(rows()[0]->findChild<QToolButton*>("c_812286b746ce6182"));
  processPendingEvents();

  // A long name passes the form and is refused by the library.
  choose({image("long.png")});
  type(nameField(form().draft().styleReferences[0].id), QString(201, QChar('n')));
  EXPECT_EQ(create(), "Name every style reference.");
  press(rows()[0]->findChild<QToolButton*>("c_812286b746ce6182"));
  processPendingEvents();

  choose({image("dusk.webp"), image("ink.png")});
  const auto entries = form().draft().styleReferences;
  ASSERT_EQ(entries.size(), 2u);
  type(rowOf(entries[0].id)->findChild<QLineEdit*>("c_62dbc8cca67c539"), "violet haze");
  type(nameField(entries[1].id), "Ink wash");
  ASSERT_EQ(create(), std::nullopt);
  const Document project = load(*studio->session().engine(), *studio->selectedChapterID()).project;
  std::vector<std::tuple<std::string, std::string, std::string>> stored;
  for (const auto& reference : project["references"]) {
    stored.emplace_back(reference["kind"].get<std::string>(), reference["name"].get<std::string>(),
                        reference["description"].get<std::string>());
  }
  EXPECT_EQ(stored, (std::vector<std::tuple<std::string, std::string, std::string>>{
                        {"style", "dusk", "violet haze"}, {"style", "Ink wash", ""}}));
}

TEST_F(NewChapterStyleSectionTest, AnotherChaptersImagesChangeTheHelpAndThePickerIsAskedFor) {
  ASSERT_TRUE(startEngine());
  open();
  form().setBookTitle("Harbour Lights");
  ASSERT_TRUE(form().setAudio(recording("rec.wav")));
  choose({image("harbour.png")});
  ASSERT_EQ(create(), std::nullopt);
  ASSERT_EQ(studio->books().size(), 1u);
  const std::string bookID = studio->books().front().id;

  open(bookID);
  auto* other = in<QPushButton>("c_228933b07efe4b81");
  ASSERT_TRUE(eventually([&] { return !form().bookStyles().empty(); }));
  EXPECT_EQ(other->toolTip(), NewChapterStyleSection::reuseHelp);
  EXPECT_TRUE(sheet->styleSection().pickerAvailable());
  EXPECT_TRUE(other->isEnabled());
  QSignalSpy asked(&sheet->styleSection(), &NewChapterStyleSection::anotherChapterRequested);
  events.clear();
  press(other);
  EXPECT_EQ(asked.count(), 1);
  EXPECT_TRUE(form().choosingChapterStyle());
  EXPECT_EQ(events, (std::vector<test::SectionEvent>{{"open_add_style_reference_dialog", "new_chapter_sheet",
                                                      "c_228933b07efe4b81", "button", std::nullopt}}));
  // The picker the sheet shows for it goes without choosing; the form takes nothing from it.
  auto* picker = shown->findChild<QDialog*>("chapterStylePicker");
  ASSERT_TRUE(picker);
  picker->reject();
  processPendingEvents();
  EXPECT_FALSE(form().choosingChapterStyle());
  EXPECT_TRUE(form().draft().styleReferences.empty());
  // What the picker is given and hands back.
  choose(images(10, "mine"));
  EXPECT_EQ(form().styleRoom(), 6u);
  EXPECT_EQ(form().styleFiles().size(), 10u);
  form().addStyleReferences(form().bookStyles().front().styles);
  EXPECT_EQ(form().draft().styleReferences.back().name, "harbour");
  processPendingEvents();
  EXPECT_EQ(rows().size(), 11u);
}

TEST_F(NewChapterStyleSectionTest, RowEditsAndRemovalRecordTheirEventsWithoutText) {
  open();
  choose({image("a.png")});
  const std::string id = form().draft().styleReferences[0].id;
  events.clear();
  type(nameField(id), "secret");
  type(rowOf(id)->findChild<QLineEdit*>("c_62dbc8cca67c539"), "secret too");
  EXPECT_TRUE(events.empty());
  timers->advance(0.9);
  ASSERT_TRUE(eventually([&] { return events.size() == 2; }));
  press(rowOf(id)->findChild<QToolButton*>("c_812286b746ce6182"));
  std::sort(events.begin(), events.begin() + 2, [](const auto& a, const auto& b) { return a.control < b.control; });
  EXPECT_EQ(events, (std::vector<test::SectionEvent>{
                        {"edit_lighting_palette_texture_m_dc08b345", "new_chapter_sheet", "c_62dbc8cca67c539",
                         "text_field", std::nullopt},
                        {"edit_style_reference_name", "new_chapter_sheet", "c_ec02b1f0f88a0ebd", "text_field",
                         std::nullopt},
                        {"remove_style_reference", "new_chapter_sheet", "c_812286b746ce6182", "button", std::nullopt},
                    }));
}

// A new user's way through the sections, from the main window's "Add Chapter…": the choices
// that are remembered come back when the form is opened again.
TEST_F(NewChapterStyleSectionTest, AChapterMadeWithLocalOllamaAndChainedFramesIsRememberedForTheNextForm) {
  StudioView view(*studio);
  view.show();
  ASSERT_TRUE(startEngine());
  ASSERT_TRUE(openFrom(view));
  pick(in<QComboBox>("c_6aedb75e18633508"), "ollama");
  press(in<QToolButton>("c_d95b6d3a1eb187c6"));
  type(in<QLineEdit>("c_19a2dcd129b6c0c6"), "http://127.0.0.1:11500");
  type(in<QLineEdit>("c_3c34dffe114b7892"), "llama4:8b");
  type(in<QLineEdit>("c_495ccdc9507bd0e4"), "32768");
  pick(in<QComboBox>("c_6988d7a5a7124814"), "firstLast");
  press(in<QCheckBox>("c_38147fec8c80d808"));
  choose({image("dawn.png"), image("dusk.png")});
  const auto entries = form().draft().styleReferences;
  ASSERT_EQ(entries.size(), 2u);
  type(nameField(entries[0].id), "Dawn light");
  type(nameField(entries[1].id), "Dusk light");
  if (auto* grab = std::getenv("VB_SHEET_PICTURE")) {
    shown->findChild<QScrollArea*>("newChapterScroll")->widget()->grab().save(grab);
  }
  makeCreatable();
  ASSERT_EQ(create(), std::nullopt);
  ASSERT_TRUE(eventually([&] { return !view.findChild<NewChapterSheet*>(); }));
  const Document project = load(*studio->session().engine(), *studio->selectedChapterID()).project;
  EXPECT_EQ(project["scriptModel"], "ollama");
  EXPECT_EQ(project["ollamaUrl"], "http://127.0.0.1:11500");
  EXPECT_EQ(project["frameMode"], "firstLast");
  EXPECT_EQ(project["chainFrames"], true);
  EXPECT_EQ(project["references"].size(), 2u);

  ASSERT_TRUE(openFrom(view));
  EXPECT_EQ(in<QComboBox>("c_6aedb75e18633508")->currentText(), "Local Ollama");
  EXPECT_EQ(in<QLineEdit>("c_19a2dcd129b6c0c6")->text(), "http://127.0.0.1:11500");
  EXPECT_EQ(in<QLineEdit>("c_3c34dffe114b7892")->text(), "llama4:8b");
  EXPECT_EQ(form().ollamaContext(), 32768);
  EXPECT_FALSE(in("ollamaGroup")->isVisible()) << "the group opens collapsed";
  EXPECT_EQ(in<QComboBox>("c_6988d7a5a7124814")->currentText(), "First and last frames");
  EXPECT_TRUE(in<QCheckBox>("c_38147fec8c80d808")->isChecked());
  EXPECT_TRUE(rows().empty()) << "style images belong to one chapter";
  shown = nullptr;
}

}  // namespace
}  // namespace vb
