/*
 * Raises and lowers a busy card as the engine wait tracker's flag changes. The constructor does
 * all the work: it builds a fixed card in the centre of the overlay and ties the tracker's signal
 * to the fade inherited from WindowOverlay. Nothing here decides when the user is waiting.
 */
#include "Vellumbright/Overlays/EngineWaitOverlay.hpp"

#include <QGridLayout>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

#include "Vellumbright/BookViews/SheetLabels.hpp"
#include "Vellumbright/Overlays/EngineWait.hpp"

namespace vb {

EngineWaitOverlay::EngineWaitOverlay(EngineWait& wait, QWidget* host) : WindowOverlay(host), wait_(wait) {
  setObjectName("engineWaitOverlay");
  // Clicks go through to the window: the user may go on working under the card.
  setAttribute(Qt::WA_TransparentForMouseEvents);

  card_ = new OverlayCard(12, this);
  card_->setObjectName("engineWaitCard");
  auto* stack = new QVBoxLayout(card_);
  stack->setContentsMargins(22, 22, 22, 22);
  stack->setSpacing(10);
  QLabel* heading = sheetLabels::heading(QString::fromUtf8(title), "engineWaitTitle", 1.1);
  heading->setAlignment(Qt::AlignHCenter);
  stack->addWidget(heading, 0, Qt::AlignHCenter);
  auto* bar = new QProgressBar;
  bar->setObjectName("engineWaitBar");
  bar->setRange(0, 0);
  bar->setTextVisible(false);
  bar->setFixedWidth(260);
  stack->addWidget(bar, 0, Qt::AlignHCenter);
  QLabel* line = sheetLabels::note(QString::fromUtf8(note), "engineWaitNote", 0.85);
  line->setAlignment(Qt::AlignHCenter);
  line->setFixedWidth(280);
  stack->addWidget(line, 0, Qt::AlignHCenter);

  auto* centre = new QGridLayout(this);
  centre->setContentsMargins(0, 0, 0, 0);
  centre->addWidget(card_, 0, 0, Qt::AlignCenter);

  connect(&wait_, &EngineWait::waitingChanged, this, [this](bool waiting) { setShowing(waiting); });
  // waitingChanged comes only when the flag changes, so a card made while it is already up would
  // stay hidden without this read.
  setShowing(wait_.waiting());
}

}  // namespace vb
