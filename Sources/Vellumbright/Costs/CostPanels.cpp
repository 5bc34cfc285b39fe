/*
 * Shows cost questions and estimate notices as small fixed-size windows beside an anchor
 * rectangle. ask() opens a panel and suspends on a slot it shares with the prompt's reply; the
 * first reply takes the panel down, fills the slot and queues the caller's resumption. A notice
 * needs no answer and goes away when its timer ends, or sooner through closeEstimateNotice(). Both
 * kinds of window share the same sizing and placement code and fall back to a default position
 * when there is no usable anchor.
 */
#include "Vellumbright/Costs/CostPanels.hpp"

#include <algorithm>
#include <cmath>

#include <QApplication>
#include <QGuiApplication>
#include <QMetaObject>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>

#include "Platform/Uuid.hpp"
#include "Vellumbright/Costs/CostEstimateView.hpp"
#include "Vellumbright/Costs/CostGate.hpp"
#include "Vellumbright/Costs/CostModel.hpp"
#include "Vellumbright/Costs/CostPromptSheet.hpp"
#include "Vellumbright/StudioModel/SessionTimers.hpp"

namespace vb {
namespace {

// The answer of one question, and the caller waiting for it.
struct AnswerSlot {
  std::optional<CostPrompt::Answer> answer;
  std::coroutine_handle<> waiter;
};

// Suspends only while the slot is empty. An answer given before the wait starts is returned
// straight away; otherwise the handle is left in the slot for the reply to resume.
struct AnswerAwait {
  std::shared_ptr<AnswerSlot> slot;
  bool await_ready() const { return slot->answer.has_value(); }
  void await_suspend(std::coroutine_handle<> waiter) { slot->waiter = waiter; }
  CostPrompt::Answer await_resume() const { return *slot->answer; }
};

std::vector<CostScreen> realScreens(int& primary) {
  std::vector<CostScreen> screens;
  // Stays -1 when no primary screen is found, which costPanelPlacement() treats as having no
  // fallback.
  primary = -1;
  const auto* main = QGuiApplication::primaryScreen();
  const auto all = QGuiApplication::screens();
  for (int i = 0; i < all.size(); ++i) {
    screens.push_back({all[i]->geometry(), all[i]->availableGeometry()});
    if (all[i] == main) primary = i;
  }
  return screens;
}

// The whole window fits its content exactly and keeps that size.
void fitTo(QWidget& panel, QWidget& content) {
  auto* layout = new QVBoxLayout(&panel);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(&content);
  // An explicit minimum width wins over the size hint. The height is then worked out for that
  // width, since wrapped content grows taller as it gets narrower.
  const int width = content.minimumWidth() > 0 ? content.minimumWidth() : content.sizeHint().width();
  const int height = content.hasHeightForWidth() ? content.heightForWidth(width) : content.sizeHint().height();
  panel.setFixedSize(width, std::max(height, content.minimumSizeHint().height()));
}

QCoro::Task<> closeNoticeLater(QPointer<CostModel> model, std::shared_ptr<SessionTimers> timers, double seconds,
                               std::shared_ptr<TaskControl> control) {
  auto sleeping = timers->sleep(seconds, control);
  const bool slept = co_await sleeping;
  // Showing a new notice cancels the old control, so an earlier timer cannot close a later notice.
  if (!slept || control->isCancelled() || !model) co_return;
  model->closeEstimateNotice();
}

}  // namespace

// Tries the right of the anchor, then the left, then centred on it. With a 1440 wide screen and a
// 300 wide panel, an anchor at x 100, 80 wide, gives 192; at x 1200 the right side would end at
// 1592, so the panel goes left to 888.
std::optional<QPoint> costPanelPlacement(const std::optional<QRect>& anchor, QSize size,
                                         const std::vector<CostScreen>& screens, int primary) {
  if (!anchor) return std::nullopt;
  const QRect& a = *anchor;
  const CostScreen* screen = nullptr;
  for (const auto& candidate : screens) {
    if (candidate.frame.intersects(a)) {
      screen = &candidate;
      break;
    }
  }
  if (!screen && primary >= 0 && primary < static_cast<int>(screens.size())) screen = &screens[primary];
  if (!screen) return std::nullopt;
  const QRect& v = screen->available;
  const double w = size.width();
  const double h = size.height();
  // The edges are position plus size, because QRect::right() and bottom() lie one pixel short of
  // that.
  const double vLeft = v.x(), vRight = v.x() + v.width(), vTop = v.y(), vBottom = v.y() + v.height();
  double x = a.x() + a.width() + 12;
  if (vRight < x + w) x = a.x() - 12 - w;
  // Neither side has room. On a 400 wide screen, an anchor at x 150, 80 wide, puts a 300 wide
  // panel at 190 - 150 = 40, within the limits 0 and 100.
  if (x < vLeft) x = std::min(vRight - w, std::max(a.x() + a.width() / 2.0 - w / 2, vLeft));
  // The top limit is applied last, so a panel taller than the area keeps its top edge visible.
  const double y = std::max(vTop, std::min<double>(a.y(), vBottom - h));
  return QPoint(static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)));
}

bool placeCostPanel(QWidget& panel, const std::optional<QRect>& anchor) {
  int primary = -1;
  const auto screens = realScreens(primary);
  const auto corner = costPanelPlacement(anchor, panel.frameGeometry().size(), screens, primary);
  if (!corner) return false;
  panel.move(*corner);
  return true;
}

QCoro::Task<CostPrompt::Answer> CostModel::ask(CostPrompt::Kind kind, std::optional<QRect> anchor) {
  auto slot = std::make_shared<AnswerSlot>();
  // Read before the panel is shown and takes the focus, so the reply can hand it back to this
  // window.
  QPointer<QWidget> before = QApplication::activeWindow();
  // No close control: the only way out is an answer.
  auto* panel = new QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                                         Qt::WindowStaysOnTopHint);
  panel->setObjectName("costPromptPanel");
  panel->setWindowTitle("Vellumbright");

  CostPrompt prompt;
  prompt.id = platform::Uuid::makeLower();
  prompt.kind = std::move(kind);
  QPointer<CostModel> self(this);
  QPointer<QWidget> shown(panel);
  // Shared because copies of the prompt carry copies of the reply, and an answer through one must
  // block the others.
  auto answered = std::make_shared<bool>(false);
  prompt.reply = [answered, self, shown, before, slot](CostPrompt::Answer answer) {
    if (*answered) return;
    *answered = true;
    if (self) self->setPrompt(std::nullopt);
    if (shown) {
      shown->hide();
      shown->deleteLater();
    }
    if (self) self->promptPanel = nullptr;
    if (before && before->isVisible()) {
      before->raise();
      before->activateWindow();
    }
    slot->answer = answer;
    if (slot->waiter) {
      auto waiter = slot->waiter;
      // Queued, so the caller continues from the event loop and not inside the handler that gave
      // the answer.
      QMetaObject::invokeMethod(qApp, [waiter] { waiter.resume(); }, Qt::QueuedConnection);
    }
  };
  setPrompt(prompt);
  promptPanel = panel;

  auto* sheet = new CostPromptSheet(prompt);
  fitTo(*panel, *sheet);
  if (!placeCostPanel(*panel, anchor)) {
    if (auto* screen = QGuiApplication::primaryScreen()) {
      const QRect area = screen->availableGeometry();
      panel->move(area.center() - QPoint(panel->width() / 2, panel->height() / 2));
    }
  }
  panel->show();
  panel->raise();
  panel->activateWindow();
  const CostPrompt::Answer answer = co_await AnswerAwait{slot};
  co_return answer;
}

QWidget* CostModel::showEstimateNotice(const NativeCostEstimate& estimate, double seconds, std::optional<QRect> anchor) {
  closeEstimateNotice();
  auto* panel = new QWidget(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint);
  panel->setObjectName("costNoticePanel");
  panel->setWindowTitle("Cost Estimate");
  // The notice appears without taking keyboard focus from the window in use.
  panel->setAttribute(Qt::WA_ShowWithoutActivating);
  QPointer<CostModel> self(this);
  auto* view = new CostNoticeView(estimate, CostPreferences::confirmAbove(), [self] {
    if (self) self->closeEstimateNotice();
  });
  fitTo(*panel, *view);
  if (!placeCostPanel(*panel, anchor)) {
    QScreen* screen = nullptr;
    if (auto* active = QApplication::activeWindow()) screen = active->screen();
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (screen) {
      const QRect area = screen->availableGeometry();
      // Top right corner with a 20 pixel margin: an area 1440 wide from x 0 and a panel 320 wide
      // give x 1100.
      panel->move(area.x() + area.width() - panel->width() - 20, area.y() + 20);
    }
  }
  panel->show();
  panel->raise();
  estimatePanel = panel;
  auto control = std::make_shared<TaskControl>();
  estimatePanelTask = control;
  auto timers = timers_ ? timers_ : std::make_shared<RealSessionTimers>();
  closeNoticeLater(self, timers, seconds, control);
  return panel;
}

void CostModel::closeEstimateNotice() {
  if (estimatePanelTask) estimatePanelTask->cancel();
  estimatePanelTask.reset();
  if (estimatePanel) {
    // Deletion is deferred because the call may come from the notice's own view, which must
    // survive until its handler returns.
    estimatePanel->hide();
    estimatePanel->deleteLater();
  }
  estimatePanel = nullptr;
}

}  // namespace vb
