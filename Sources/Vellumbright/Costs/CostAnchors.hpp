#pragma once
// Cards that paid steps act on, by key ("take:<id>", "character:<name>", "object:<name>"), so a
// cost question opens beside what the step acts on. Views are held weakly and their frames read
// at lookup. Main thread only.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QPointer>
#include <QRect>

class QWidget;

namespace vb {

class CostAnchors {
 public:
  // Registers `widget` under `key` (with "#card" appended when `card` is set), dropping older
  // entries of the same widget and entries whose widget is gone; the widget registers again
  // whenever it is shown.
  static void registerAnchor(QWidget* widget, const std::string& key, bool card = false);

  // The screen rectangle of the newest view of `key` that is visible in a visible window and
  // more than 4 px wide and high.
  static std::optional<QRect> frame(const std::string& key);
  // The window of the newest view of `key` whose window is visible.
  static QWidget* window(const std::string& key);
  // The frame of the first of (at most 200) keys, plain then "#card", that lies at least half
  // (or 40 px) inside its window, and in `window` when one is given.
  static std::optional<QRect> rect(const std::vector<std::string>& keys, QWidget* window = nullptr);
  // rect() in the key window (or the window a window-modal dialog belongs to), else a 20 x 20
  // square centred on the pointer.
  static QRect anchor(const std::vector<std::string>& keys);

  // Forgets every registration (tests).
  static void clear();

 private:
  struct Entry {
    QPointer<QWidget> view;
  };
  static std::map<std::string, std::vector<Entry>>& views();
};

// Lets a card register itself: `registerCostAnchor(card, "take:" + id, false)`.
inline void registerCostAnchor(QWidget* widget, const std::string& key, bool card = false) {
  CostAnchors::registerAnchor(widget, key, card);
}

}  // namespace vb
