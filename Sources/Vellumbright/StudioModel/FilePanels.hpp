#pragma once
// The one way the studio asks the user for a file or a folder: a window-modal panel that is
// opened, never run in a nested event loop, and answered later. Every answer is reported as a
// "respond_to_native_dialog" usage event under the panel's control id. Tests replace the
// presenter and answer the panels themselves.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QCoro/QCoroTask>

namespace vb {

struct FilePanel {
  // `program`: an open panel for choosing a program, in the studio program's folder.
  enum class Kind { open, save, folder, program };
  Kind kind = Kind::open;
  std::string title;
  std::string message;        // empty: none
  std::string suggestedName;  // save panels
  std::string controlID;
  bool zipOnly = false;
  // Open panels: the file name extensions offered (lower case, in this order); empty: any file.
  std::vector<std::string> extensions;
  // Open and folder panels: the folder the panel starts in; empty: the dialog's own choice.
  std::string directory;
};

class FilePanels {
 public:
  using Answer = std::function<void(std::optional<std::filesystem::path>)>;
  // Shows `panel` and calls `answer` once, later, with the chosen path or none on cancel.
  using Presenter = std::function<void(const FilePanel& panel, Answer answer)>;
  // Reports a panel's answer: control id and "confirm" or "cancel".
  using Reporter = std::function<void(const std::string& controlID, const std::string& value)>;
  // An open panel that takes several files: `answer` gets them in the panel's order, none on cancel.
  using ManyAnswer = std::function<void(std::vector<std::filesystem::path>)>;
  using ManyPresenter = std::function<void(const FilePanel& panel, ManyAnswer answer)>;

  // Empty functions take the window-modal file dialog and the usage events.
  explicit FilePanels(Presenter presenter = {}, Reporter reporter = {}, ManyPresenter many = {});

  // The chosen path, or none when the user cancelled.
  QCoro::Task<std::optional<std::filesystem::path>> ask(FilePanel panel);
  // The chosen files of an open panel that takes several at once; empty when cancelled.
  QCoro::Task<std::vector<std::filesystem::path>> askFiles(FilePanel panel);

 private:
  Presenter presenter_;
  Reporter reporter_;
  ManyPresenter many_;
};

// The file dialog `FilePanels` shows by default, parented to the active window.
void presentFileDialog(const FilePanel& panel, FilePanels::Answer answer);
// The same dialog for several existing files.
void presentFilesDialog(const FilePanel& panel, FilePanels::ManyAnswer answer);

}  // namespace vb
