#pragma once
// Narrows the selected chapter's take list to the takes of chosen characters and objects. The
// sheet lists the chapter's cast in two ticked columns with a search, counts the matching takes
// a moment after the choice last changed, and on confirmation stores the choice as the studio's
// cast filter; the take toolbar applies it. The match mode and the speaking-only rule are the
// user's settings and are saved as soon as they change. Main thread only.
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <QDialog>
#include <QCoro/QCoroTask>

#include "VellumbrightCore/Storyboards/NativeLinkedTakes.hpp"

class QButtonGroup;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QStackedWidget;
class QVBoxLayout;

namespace vb {

class NativeEngine;
class StudioModel;
struct NativeCastCharacter;
struct NativeCastObject;
class TakeSheetRegistry;
class TaskControl;

class CastFilterSheet : public QDialog {
  Q_OBJECT
 public:
  struct Row {
    std::string name;
    std::string detail;
    bool operator==(const Row&) const = default;
  };
  // The engine's take match; tests count the calls. Empty: the engine's own.
  using LinkedTakes = std::function<std::vector<std::string>(NativeEngine&, const std::string&,
                                                             const std::vector<NativeLinkedAsset>&, bool, bool)>;

  static constexpr const char* matchAllKey = "native.selectByCast.matchAll";
  static constexpr const char* speakingOnlyKey = "native.selectByCast.speakingOnly";
  static constexpr double countPause = 0.15;

  static constexpr const char* searchID = "c_8ca4ab0244afab84";
  static constexpr const char* clearChoicesID = "c_d5c9767c56c26f14";
  static constexpr const char* headerButtonID = "c_b028ecc07ec07c64";
  static constexpr const char* rowCheckboxID = "c_76d35d959e9ae5f";
  static constexpr const char* pickerID = "c_72964ba6e92752e1";
  static constexpr const char* speakingOnlyID = "c_12727ad78648aa4d";
  static constexpr const char* cancelID = "c_df82af3fd1f5a4a4";
  static constexpr const char* clearFilterID = "c_b75c529f46865d0e";
  static constexpr const char* confirmID = "c_133036dfdf23c487";

  explicit CastFilterSheet(StudioModel& studio, QWidget* parent = nullptr);
  ~CastFilterSheet() override;

  // Makes this sheet the registry's cast filter sheet.
  static void registerIn(TakeSheetRegistry& registry);

  // Set before the sheet is shown.
  LinkedTakes linkedTakes;

  // ---- State
  bool matchAll() const { return matchAll_; }
  bool speakingOnly() const { return speakingOnly_; }
  const std::vector<Row>& characters() const { return characters_; }
  const std::vector<Row>& objects() const { return objects_; }
  const std::set<std::string>& chosenCharacters() const { return chosenCharacters_; }
  const std::set<std::string>& chosenObjects() const { return chosenObjects_; }
  const std::vector<std::string>& matches() const { return matches_; }
  bool loading() const { return loading_; }
  const std::optional<std::string>& error() const { return error_; }

  std::size_t chosenCount() const { return chosenCharacters_.size() + chosenObjects_.size(); }
  // The chosen characters, then the chosen objects, each in row order; names without a row are
  // left out.
  std::vector<NativeLinkedAsset> assets() const;
  // The rows the search lets through, in their order.
  std::vector<Row> visible(const std::vector<Row>& rows) const;

  // Rows as the engine's cast gives them, sorted as a file browser sorts names.
  static std::vector<Row> characterRows(const std::vector<NativeCastCharacter>& cast);
  static std::vector<Row> objectRows(const std::vector<NativeCastObject>& cast);

 signals:
  void stateChanged();

 protected:
  void showEvent(QShowEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  using CountKey = std::tuple<std::vector<std::string>, std::vector<std::string>, bool, bool>;
  struct Column {
    std::vector<Row>* rows = nullptr;
    std::set<std::string>* chosen = nullptr;
    QWidget* widget = nullptr;
    QPushButton* header = nullptr;
    QWidget* list = nullptr;
    QVBoxLayout* listLayout = nullptr;
    QLabel* empty = nullptr;
    std::vector<QCheckBox*> boxes;
  };

  QWidget* column(const QString& title, Column& column, const char* name);
  QCoro::Task<> loadCast();
  QCoro::Task<> count(std::shared_ptr<TaskControl> control);
  QCoro::Task<> query(std::shared_ptr<TaskControl> control);
  void followKey();
  CountKey countKey() const;
  void rebuild(Column& column);
  void toggleShown(Column& column);
  void setMatchAll(bool on);
  void setSpeakingOnly(bool on);
  void confirm();
  void refresh();

  StudioModel& studio_;
  bool matchAll_ = false;
  bool speakingOnly_ = false;
  std::vector<Row> characters_;
  std::vector<Row> objects_;
  std::set<std::string> chosenCharacters_;
  std::set<std::string> chosenObjects_;
  std::string search_;
  std::vector<std::string> matches_;
  bool loading_ = true;
  std::optional<std::string> error_;

  bool started_ = false;
  std::optional<CountKey> countedKey_;
  std::shared_ptr<TaskControl> pass_;
  // A pass whose pause ended before the cast arrived: it asks once the rows are there.
  std::shared_ptr<TaskControl> waitingForCast_;

  Column characterColumn_;
  Column objectColumn_;
  QLineEdit* searchField_ = nullptr;
  QPushButton* clearChoices_ = nullptr;
  QStackedWidget* area_ = nullptr;
  QWidget* picker_ = nullptr;
  QRadioButton* matchAny_ = nullptr;
  QRadioButton* matchEvery_ = nullptr;
  QCheckBox* speakingToggle_ = nullptr;
  QLabel* errorLabel_ = nullptr;
  QLabel* countLabel_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QPushButton* clearFilter_ = nullptr;
  QPushButton* confirm_ = nullptr;
};

}  // namespace vb
