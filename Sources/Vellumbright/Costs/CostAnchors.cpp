#include "Vellumbright/Costs/CostAnchors.hpp"

#include <algorithm>

#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QWidget>

namespace vb {
namespace {

// Registers a card again each time it is shown, so the newest shown view of a key wins.
class ShowWatcher : public QObject {
 public:
  ShowWatcher(QWidget* widget, std::string key) : QObject(widget), key_(std::move(key)) {
    widget->installEventFilter(this);
  }
  const std::string& key() const { return key_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show) CostAnchors::registerAnchor(static_cast<QWidget*>(watched), key_, false);
    return false;
  }

 private:
  std::string key_;
};

QRect globalFrame(const QWidget& view) { return QRect(view.mapToGlobal(QPoint(0, 0)), view.size()); }

}  // namespace

std::map<std::string, std::vector<CostAnchors::Entry>>& CostAnchors::views() {
  static std::map<std::string, std::vector<Entry>> shared;
  return shared;
}

void CostAnchors::registerAnchor(QWidget* widget, const std::string& key, bool card) {
  if (!widget) return;
  const std::string target = card ? key + "#card" : key;
  auto& list = views()[target];
  std::erase_if(list, [widget](const Entry& entry) { return !entry.view || entry.view.data() == widget; });
  list.push_back(Entry{QPointer<QWidget>(widget)});
  bool watched = false;
  for (auto* child : widget->children()) {
    if (auto* watcher = dynamic_cast<ShowWatcher*>(child); watcher && watcher->key() == target) watched = true;
  }
  if (!watched) new ShowWatcher(widget, target);
}

std::optional<QRect> CostAnchors::frame(const std::string& key) {
  const auto found = views().find(key);
  if (found == views().end()) return std::nullopt;
  const auto& list = found->second;
  for (auto entry = list.rbegin(); entry != list.rend(); ++entry) {
    const QWidget* view = entry->view.data();
    if (!view || !view->window()->isVisible() || !view->isVisible()) continue;
    if (view->width() <= 4 || view->height() <= 4) continue;
    return globalFrame(*view);
  }
  return std::nullopt;
}

QWidget* CostAnchors::window(const std::string& key) {
  const auto found = views().find(key);
  if (found == views().end()) return nullptr;
  const auto& list = found->second;
  for (auto entry = list.rbegin(); entry != list.rend(); ++entry) {
    QWidget* view = entry->view.data();
    if (view && view->window()->isVisible()) return view->window();
  }
  return nullptr;
}

std::optional<QRect> CostAnchors::rect(const std::vector<std::string>& keys, QWidget* window) {
  const std::size_t count = std::min<std::size_t>(keys.size(), 200);
  for (std::size_t i = 0; i < count; ++i) {
    for (const std::string& candidate : {keys[i], keys[i] + "#card"}) {
      const auto frame = CostAnchors::frame(candidate);
      if (!frame) continue;
      QWidget* owner = CostAnchors::window(candidate);
      if (!owner || (window && owner != window)) continue;
      const int inside = owner->frameGeometry().intersected(*frame).height();
      const double half = frame->height() * 0.5;
      if (half < 40 ? inside >= half : inside >= 40) return frame;
    }
  }
  return std::nullopt;
}

QRect CostAnchors::anchor(const std::vector<std::string>& keys) {
  QWidget* window = QApplication::activeWindow();
  if (window && window->windowModality() == Qt::WindowModal && window->parentWidget()) {
    window = window->parentWidget()->window();
  }
  if (auto found = rect(keys, window)) return *found;
  const QPoint pointer = QCursor::pos();
  return QRect(pointer.x() - 10, pointer.y() - 10, 20, 20);
}

void CostAnchors::clear() { views().clear(); }

}  // namespace vb
