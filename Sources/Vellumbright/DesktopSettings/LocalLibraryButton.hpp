#pragma once
// "Local Library & Previous Mac Import…": opens the Local Library window, or brings the open one
// forward. Always enabled; records its usage event before it acts.
#include <functional>
#include <string>

#include <QPushButton>

namespace vb {

class LocalLibraryButton : public QPushButton {
  Q_OBJECT
 public:
  using OpenWindow = std::function<void(const std::string& id)>;

  static constexpr const char* controlID = "c_be614a5c9bd21b78";
  static constexpr const char* title = "Local Library & Previous Mac Import…";

  explicit LocalLibraryButton(OpenWindow openWindow, QWidget* parent = nullptr);

  // Gives a button that another view made in its place this button's title, id and action.
  static void adopt(QPushButton* button, OpenWindow openWindow);
  // What a press does.
  static void act(const OpenWindow& openWindow);
};

}  // namespace vb
