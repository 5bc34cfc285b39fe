#pragma once
// What the book page and new-book sheet tests share: a studio over a real library, books and
// chapters written by another engine before the studio opens it, every usage event the views
// record (in order), and the file panels answered by the test.
#include <algorithm>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QApplication>
#include <QMenu>
#include <nlohmann/json.hpp>

#include "NewChapterTestSupport.hpp"
#include "Platform/UserDefaults.hpp"
#include "TestSupport/ChapterLibrary.hpp"
#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/StudioModel/FilePanels.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"
#include "VellumbrightCore/Books/Books.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"

namespace vb::test {

struct SeenEvent {
  std::string name;
  std::string view;
  std::string control;
  std::string kind;
  bool operator==(const SeenEvent&) const = default;
};

// A chapter as another engine stored it: its name, its number of takes and its status line
// ("" for none, which the library lists as "complete").
struct StoredChapter {
  std::string name;
  int takes = 0;
  std::string status;
};

class BookViewFixture : public NewChapterFixture {
 protected:
  void SetUp() override {
    presentPanel = [this](const FilePanel& panel, FilePanels::Answer answer) {
      panels.push_back(panel);
      eventsAtPanel.push_back(events.size());
      std::optional<std::filesystem::path> next;
      if (!panelAnswers.empty()) {
        next = panelAnswers.front();
        panelAnswers.pop_front();
      }
      answer(next);
    };
    NewChapterFixture::SetUp();
    platform::UserDefaults::standard().set(VellumbrightAnalytics::consentKey, true);
    VellumbrightAnalytics::sink = [this](const std::string& event, const VellumbrightAnalytics::Parameters& p) {
      events.push_back({event, std::get<std::string>(p.at("view_name")), std::get<std::string>(p.at("control_id")),
                        std::get<std::string>(p.at("control_type"))});
    };
  }
  void TearDown() override {
    for (auto* widget : QApplication::topLevelWidgets()) {
      if (qobject_cast<QMenu*>(widget) && widget->isVisible()) widget->close();
    }
    NewChapterFixture::TearDown();
    VellumbrightAnalytics::sink = nullptr;
    platform::UserDefaults::standard().remove(VellumbrightAnalytics::consentKey);
  }

  // Books with their chapters, and chapters of no book (titled `looseTitle`), written by another
  // engine before the studio opens the library. Answers each book's id by title.
  std::map<std::string, std::string> writeLibrary(const std::vector<std::pair<std::string, std::vector<StoredChapter>>>& books,
                                                  const std::vector<StoredChapter>& loose = {},
                                                  const std::string& looseTitle = "Loose Leaves") {
    std::filesystem::create_directories(mediaRoot());
    NativeEngine writer("vellumbright_desktop", mediaRoot());
    writer.connect();
    std::map<std::string, std::string> ids;
    auto store = [&](const std::optional<std::string>& bookID, const std::string& title, const StoredChapter& chapter) {
      Document shots = Document::array();
      for (int i = 0; i < chapter.takes; ++i) {
        shots.push_back(takeObject(i));
      }
      Document project = {{"_id", nextChapterID()}, {"title", title}, {"chapter", chapter.name}, {"shots", shots}};
      if (bookID) project["bookId"] = *bookID;
      if (!chapter.status.empty()) project["job"] = {{"message", chapter.status}};
      save(writer, project, 0);
      chapterIDs[chapter.name] = project["_id"].get<std::string>();
    };
    for (const auto& [title, chapters] : books) {
      const Book book = createBook(writer, title);
      ids[title] = book.id;
      for (const auto& chapter : chapters) store(book.id, title, chapter);
    }
    for (const auto& chapter : loose) store(std::nullopt, looseTitle, chapter);
    writer.close();
    return ids;
  }

  std::string nextChapterID() {
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", ++chapterCounter);
    return id;
  }

  std::optional<Book> listedBook(const std::string& title) const {
    for (const auto& book : studio->books()) {
      if (book.title == title) return book;
    }
    return std::nullopt;
  }

  std::size_t count(const std::string& event, const std::string& control = {}) const {
    return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](const SeenEvent& seen) {
      return seen.name == event && (control.empty() || seen.control == control);
    }));
  }

  std::size_t activityLines(const std::string& line) const {
    const auto& activity = studio->activity();
    return static_cast<std::size_t>(std::count(activity.begin(), activity.end(), line));
  }

  std::vector<Document> storedBooks() { return studio->session().engine()->find("native_books", Document::object()); }

  std::vector<SeenEvent> events;
  std::vector<FilePanel> panels;
  // How many events had been recorded when each panel was shown.
  std::vector<std::size_t> eventsAtPanel;
  std::deque<std::optional<std::filesystem::path>> panelAnswers;
  std::map<std::string, std::string> chapterIDs;  // by chapter name
  int chapterCounter = 0;
};

}  // namespace vb::test
