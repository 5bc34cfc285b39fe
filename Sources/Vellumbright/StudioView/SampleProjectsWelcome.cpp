/*
 * Builds a card with a heading, a title, a sentence naming samples and a button, and paints its
 * rounded, tinted background by hand. The constructor lays everything out once, then observes one
 * user default; whichever thread reports a write, follow() runs on the widget's own thread and
 * reads the value again. The flag it stores decides whether the heading shows and, through the
 * opacity and width getters, how strongly paintEvent() draws. The event filter and sizeHint()
 * together give the wrapped sentence room for all its lines.
 */
#include "Vellumbright/StudioView/SampleProjectsWelcome.hpp"

#include <algorithm>

#include <QHBoxLayout>
#include <QLabel>
#include <QEvent>
#include <QMetaObject>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>

#include "Platform/UserDefaults.hpp"
#include "Platform/UserDefaultsChanges.hpp"
#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/BookViews/SampleChapter.hpp"
#include "Vellumbright/MainWindow/Symbols.hpp"
#include "Vellumbright/Shared/ProminentButtonStyle.hpp"

namespace vb {
namespace {

// Scales relative to the given font, so the card keeps its proportions when the base size changes:
// 10 pt at 0.85 becomes 8.5 pt.
QFont sized(const QFont& like, double scale, QFont::Weight weight = QFont::Normal) {
  QFont font = like;
  font.setPointSizeF(like.pointSizeF() * scale);
  font.setWeight(weight);
  return font;
}

// "Dune — Chapter 1" names the sample by "Dune".
std::string withoutChapter(const std::string& title) {
  // npos is the largest size_t, so a dash that is not found never wins the minimum and the
  // earliest one found does. "Emma - Part 2 – Notes" has dashes at 4 and 13, so it is cut at 4.
  std::size_t cut = std::string::npos;
  for (const char* dash : {" \u2014 ", " \u2013 ", " - "}) cut = std::min(cut, title.find(dash));
  return cut == std::string::npos ? title : title.substr(0, cut);
}

}  // namespace

SampleProjectsWelcome::SampleProjectsWelcome(std::function<void()> open, QWidget* parent)
    : QFrame(parent), open_(std::move(open)) {
  setObjectName("sampleProjectsWelcome");
  setMaximumWidth(470);
  setMinimumWidth(300);
  // Minimum makes the hinted height a lower bound, so a crowded layout cannot squash the text.
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 20, 20, 20);
  column->setSpacing(10);

  heading_ = new QWidget;
  heading_->setObjectName("samplesFirstVisit");
  auto* headingRow = new QHBoxLayout(heading_);
  headingRow->setContentsMargins(0, 0, 0, 0);
  headingRow->setSpacing(4);
  const QColor accent = palette().color(QPalette::Highlight);
  auto* sparkles = new QLabel;
  sparkles->setPixmap(tintedSymbol("sparkles", accent, 12));
  auto* headingText = new QLabel("NEW TO VELLUMBRIGHT? START HERE");
  headingText->setObjectName("samplesFirstVisitText");
  headingText->setTextFormat(Qt::PlainText);
  headingText->setFont(sized(font(), 0.85, QFont::Bold));
  QPalette accentText = headingText->palette();
  accentText.setColor(QPalette::WindowText, accent);
  headingText->setPalette(accentText);
  headingRow->addStretch(1);
  headingRow->addWidget(sparkles);
  headingRow->addWidget(headingText);
  headingRow->addStretch(1);
  column->addWidget(heading_);

  auto* title = new QLabel("Explore a sample project");
  title->setObjectName("samplesHeading");
  title->setTextFormat(Qt::PlainText);
  title->setAlignment(Qt::AlignCenter);
  title->setFont(sized(font(), 1.0, QFont::DemiBold));
  column->addWidget(title);

  // Fixed once made: the sentence does not follow later changes of the catalogue.
  auto* text = new QLabel(QString::fromStdString(sentence(SampleChapter::all())));
  text->setObjectName("samplesSentence");
  text->setTextFormat(Qt::PlainText);
  text->setAlignment(Qt::AlignCenter);
  text->setWordWrap(true);
  text->setFont(sized(font(), 0.92));
  text->setForegroundRole(QPalette::PlaceholderText);
  column->addWidget(text);
  sentence_ = text;
  // Lets eventFilter() see the label's resizes, which is when its wrapping can change.
  text->installEventFilter(this);

  button_ = new QPushButton("Sample Projects\u2026");
  button_->setObjectName(buttonID);
  button_->setToolTip("Browse sample chapters before starting the engine");
  button_->setAutoDefault(false);
  button_->setFont(sized(font(), 1.1));
  button_->setMinimumHeight(32);
  ProminentButtonStyle::apply(button_);
  connect(button_, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("open_import_chapter_dialog", "sample_projects_welcome", buttonID, "button");
    if (open_) open_();
  });
  column->addWidget(button_, 0, Qt::AlignHCenter);

  // A write may come from any thread; the card changes on its own.
  QPointer<SampleProjectsWelcome> self(this);
  observer_ = platform::observeUserDefault(browsedKey, [self] {
    if (!self) return;
    if (QThread::currentThread() == self->thread()) {
      self->follow();
    } else {
      // Queued to the card's thread because widgets may only be touched there. The pointer is
      // tested again on delivery, since the card may be gone by then.
      QMetaObject::invokeMethod(
          self.data(), [self] { if (self) self->follow(); }, Qt::QueuedConnection);
    }
  });
  // Sets the initial look. Reading after the observer is in place means a write between the two
  // steps is not missed.
  follow();
}

SampleProjectsWelcome::~SampleProjectsWelcome() = default;

// Uses at most the first three samples, and only the last name used loses its chapter: "Dune",
// "Emma" and "Ulysses - Part 2" give "Dune, Emma, or Ulysses".
std::string SampleProjectsWelcome::sentence(const std::vector<SampleChapter>& samples) {
  std::string names;
  if (samples.size() >= 3) {
    names = samples[0].title + ", " + samples[1].title + ", or " + withoutChapter(samples[2].title);
  } else if (samples.size() == 2) {
    names = samples[0].title + " or " + withoutChapter(samples[1].title);
  } else if (samples.size() == 1) {
    names = withoutChapter(samples[0].title);
  } else {
    // A catalogue without samples still reads as a sentence.
    names = "a sample project";
  }
  return "Choose " + names + ". Browse now, then start the engine to import a chapter.";
}

void SampleProjectsWelcome::follow() {
  // With no value to read, the samples count as not yet browsed, so the card shows its stronger
  // form.
  browsed_ = platform::UserDefaults::standard().booleanIfReadable(browsedKey).value_or(false);
  heading_->setVisible(!browsed_);
  // The colours are painted rather than held by child widgets, so a change of the flag needs a
  // repaint.
  update();
}

QSize SampleProjectsWelcome::sizeHint() const {
  const int width = maximumWidth();
  return {width, layout()->hasHeightForWidth() ? layout()->heightForWidth(width) : QFrame::sizeHint().height()};
}

// A wrapped sentence keeps the height of all its lines at whatever width the card is given.
bool SampleProjectsWelcome::eventFilter(QObject* watched, QEvent* event) {
  if (watched == sentence_ && event->type() == QEvent::Resize) {
    // Raising the minimum height causes another resize and brings control back here. The width is
    // then unchanged, so the comparison finds the same height and the cycle stops.
    const int needed = sentence_->heightForWidth(sentence_->width());
    if (needed > 0 && sentence_->minimumHeight() != needed) sentence_->setMinimumHeight(needed);
  }
  return QFrame::eventFilter(watched, event);
}

void SampleProjectsWelcome::paintEvent(QPaintEvent* event) {
  QFrame::paintEvent(event);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QColor fill = palette().color(QPalette::Highlight);
  QColor border = fill;
  fill.setAlphaF(static_cast<float>(fillOpacity()));
  border.setAlphaF(static_cast<float>(borderOpacity()));
  // A pen is centred on its path, so half its width would fall outside the widget. Insetting by
  // that half, 1 for a width of 2 and 0.5 for 1, keeps the whole border visible.
  const double inset = borderWidth() / 2.0;
  QPainterPath card;
  card.addRoundedRect(QRectF(rect()).adjusted(inset, inset, -inset, -inset), 14, 14);
  painter.fillPath(card, fill);
  painter.setPen(QPen(border, borderWidth()));
  painter.drawPath(card);
}

}  // namespace vb
