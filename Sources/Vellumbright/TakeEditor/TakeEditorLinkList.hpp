#pragma once
// One link list of the take editor: a row per name of the chapter (characters or objects), each
// with its sheet thumbnail and a checkbox, filtered and ordered by the sheet's filter and sort.
// A row is made once per name and only moved when the order changes, so a click keeps its focus.
// The list edits nothing itself: it tells the sheet what the user asked for.
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QWidget>

class QCheckBox;
class QLabel;
class QVBoxLayout;

namespace vb {

class TakeEditorLinkList : public QWidget {
  Q_OBJECT
 public:
  static constexpr const char* checkboxID = "c_9874c77c69996dc0";
  static constexpr const char* thumbnailID = "c_e4ec0627475c4e5a";

  // `kind` is "character" or "object"; `images` maps image keys ("character:anna") to pictures.
  TakeEditorLinkList(std::string kind, std::vector<std::string> names,
                     const std::map<std::string, std::filesystem::path>& images, QWidget* parent = nullptr);

  // Shows the rows `filter` and `sort` keep, ticked as `selection` says; `disabled` names the
  // row that can't be ticked (the speaker seen on screen).
  void display(const std::set<std::string>& selection, const std::string& filter, const std::string& sort,
            const std::optional<std::string>& disabled);
  // The names shown, in order (for the sheet's tests and screenshots).
  std::vector<std::string> shownNames() const { return order_; }
  // The row of `name`, if the chapter lists it.
  QWidget* row(const std::string& name) const;

 signals:
  void toggled(const std::string& name, bool on);
  void previewRequested(const std::string& name, const std::filesystem::path& picture);

 private:
  struct Row {
    QWidget* widget = nullptr;
    QCheckBox* box = nullptr;
    QLabel* note = nullptr;
  };

  std::string kind_;
  std::vector<std::string> names_;
  std::map<std::string, Row> rows_;
  std::vector<std::string> order_;
  QVBoxLayout* layout_ = nullptr;
  QLabel* empty_ = nullptr;
};

}  // namespace vb
