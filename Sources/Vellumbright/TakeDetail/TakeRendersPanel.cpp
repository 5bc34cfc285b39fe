/*
 * Loads a take's finished renders off the main thread and shows them as a list whose buttons play
 * a render or store which one the timeline uses. Two coroutines, load() and runChoice(), change
 * renders_, error_ and working_, and refresh() rebuilds the body from those fields, so widgets
 * hold no state of their own. A load is tied to a key of take id and choice revision: a changed
 * key starts a new load, and a reply for an older key is thrown away. Storing a choice thus
 * updates the list through the revision signal, not through runChoice() itself.
 */
#include "Vellumbright/TakeDetail/TakeRendersPanel.hpp"

#include <regex>
#include <utility>

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "Platform/Clock.hpp"
#include "Platform/DateText.hpp"
#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/MainWindow/Symbols.hpp"
#include "Vellumbright/Shared/LinkText.hpp"
#include "Vellumbright/StudioModel/EngineCall.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"
#include "Vellumbright/StudioModel/TakeMedia.hpp"
#include "VellumbrightCore/Library/MediaReferences.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {
namespace {

constexpr const char* view = "take_renders_panel";

QLabel* caption(const QString& text, const char* colour, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  QFont font = label->font();
  font.setPointSizeF(font.pointSizeF() * 0.85);
  label->setFont(font);
  label->setWordWrap(true);
  label->setStyleSheet(QString("color: %1;").arg(colour));
  return label;
}

// The reader used when the constructor is given none. It runs on the engine's worker, so it must
// not touch the panel.
NativeTakeRenders readRenders(NativeEngine& engine, const std::string& chapterID, const std::string& takeID) {
  return takeRenders(engine, chapterID, takeID);
}

}  // namespace

// Starts no load: the closing refresh() finds neither renders nor an error and shows the busy bar,
// and the first showEvent() loads. The content widget and the error label are made once here;
// later refreshes replace only what is inside the content.
TakeRendersPanel::TakeRendersPanel(StudioModel& studio, std::string takeID, std::optional<std::string> playingID,
                                   Play play, QWidget* parent, Read read)
    : QWidget(parent),
      studio_(studio),
      takeID_(std::move(takeID)),
      playingID_(std::move(playingID)),
      play_(std::move(play)),
      read_(read ? std::move(read) : Read(&readRenders)) {
  setObjectName("take_renders_panel");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  auto* title = new QLabel(tr("Renders"), this);
  title->setObjectName("renders_title");
  QFont font = title->font();
  font.setBold(true);
  title->setFont(font);
  layout->addWidget(title);
  auto* content = new QWidget(this);
  content_ = new QVBoxLayout(content);
  content_->setContentsMargins(0, 0, 0, 0);
  content_->setSpacing(8);
  layout->addWidget(content, 1);
  errorLabel_ = caption({}, "red", this);
  errorLabel_->setObjectName("renders_error");
  errorLabel_->setTextInteractionFlags(Qt::TextBrowserInteraction);
  errorLabel_->hide();
  layout->addWidget(errorLabel_);
  connect(&studio_.media(), &TakeMedia::renderChoiceRevisionChanged, this, [this] { keyMayHaveChanged(); });
  // The choice buttons follow the connection.
  connect(&studio_, &StudioModel::changed, this, [this] {
    // Until a list has arrived there are no choice buttons to enable or disable.
    if (renders_) refresh();
  });
  refresh();
}

// Take "t1" at revision 2 gives "t1-2"; either part changing makes a different key.
std::string TakeRendersPanel::loadKey() const {
  return takeID_ + "-" + std::to_string(studio_.media().renderChoiceRevision());
}

void TakeRendersPanel::setTakeID(std::string takeID) {
  if (takeID == takeID_) return;
  takeID_ = std::move(takeID);
  keyMayHaveChanged();
}

// The playing mark is not part of the load key, so this redraws the list at hand without reading
// the engine.
void TakeRendersPanel::setPlayingID(std::optional<std::string> playingID) {
  if (playingID == playingID_) return;
  playingID_ = std::move(playingID);
  refresh();
}

// load() sets loadedKey_ before it first suspends, so later showings don't load again.
void TakeRendersPanel::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!loadedKey_) load();
}

// Called for a new take and for a new choice revision. Once something has been loaded, a changed
// key reloads even while the panel is hidden; only the very first load waits for showing.
void TakeRendersPanel::keyMayHaveChanged() {
  if (loadedKey_ && *loadedKey_ == loadKey()) return;
  // Before the first showing the load waits for it.
  if (!loadedKey_ && !isVisible()) return;
  load();
}

// Runs on the main thread except for the awaited read. The key is recorded before anything can
// fail or suspend, so a repeated notice for the same key starts no second load. If "a-1" is still
// being read when the take becomes "b", loadedKey_ is "b-1" by the time the first reply arrives,
// and that reply is dropped. Callers may discard the task: a QCoro task starts at once and runs on
// without its handle.
QCoro::Task<> TakeRendersPanel::load() {
  QPointer<TakeRendersPanel> self(this);
  const std::string key = loadKey();
  loadedKey_ = key;
  ++loads_;
  std::shared_ptr<NativeEngine> engine;
  std::string chapterID;
  try {
    std::tie(engine, chapterID) = studio_.connectedEngine();
  } catch (const NativeFailure& failure) {
    error_ = failure.message;
    refresh();
    co_return;
  }
  auto reading = awaitEngine(this, studio_.pools().shortCalls, engine, read_, chapterID, takeID_);
  auto reply = co_await std::move(reading);
  // The panel can be destroyed during the await. No member may be touched before this check.
  if (reply.dropped || !self) co_return;
  // A newer take or choice superseded this load: its list belongs to another key.
  if (!loadedKey_ || *loadedKey_ != key) co_return;
  if (reply.failed()) {
    // renders_ is left alone, so a list loaded earlier stays on screen beneath the new error.
    error_ = reply.failure->message;
  } else {
    renders_ = std::move(reply.value);
    error_.reset();
  }
  refresh();
}

void TakeRendersPanel::choose(std::optional<std::string> renderID) { runChoice(std::move(renderID)); }

// The pressed button has already set working_; it is cleared here on success and failure alike, or
// the choice buttons would stay disabled. The co_await belongs inside the try because a QCoro task
// rethrows its exception there.
QCoro::Task<> TakeRendersPanel::runChoice(std::optional<std::string> renderID) {
  QPointer<TakeRendersPanel> self(this);
  std::optional<std::string> failure;
  try {
    auto choosing = studio_.media().makePrimaryRender(takeID_, std::move(renderID));
    co_await std::move(choosing);
  } catch (const NativeFailure& refused) {
    failure = refused.message;
  } catch (const std::exception& refused) {
    failure = refused.what();
  }
  if (!self) co_return;
  if (failure) error_ = failure;
  working_ = false;
  refresh();
}

// The pattern checks only the shape of the text: "2024-05-01T09:30:00+02:00" matches,
// "2024-05-01T09:30:00.5Z" does not. A matching text must still be accepted by the parser, and a
// refusal by either returns the input unchanged.
std::string TakeRendersPanel::date(const std::string& text, const std::string& locale, const std::string& timeZone) {
  // Whole seconds with a zone only: a stored fraction or a bare date is shown as it was written.
  static const std::regex form(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(Z|[+-]\d{2}:\d{2}))");
  double seconds = 0;
  if (!std::regex_match(text, form) || !platform::Clock::parseISO8601(text, seconds)) return text;
  return platform::DateText::abbreviatedDateAndShortTime(seconds, locale, timeZone);
}

// Draws one of four bodies: busy bar, nothing but the error label, the empty note, or the full
// list. The error label lies outside the body, so it can appear together with any list already
// loaded. Deleting a layout item does not delete its widget, hence the separate deleteLater().
void TakeRendersPanel::refresh() {
  // The content is built anew into a fresh body; the old one may hold the button being pressed,
  // so it goes later, nameless, so that nothing finds its controls meanwhile.
  while (auto* item = content_->takeAt(0)) {
    if (auto* widget = item->widget()) {
      widget->hide();
      widget->setObjectName({});
      widget->deleteLater();
    }
    delete item;
  }
  auto* host = new QWidget(content_->parentWidget());
  host->setObjectName("renders_body");
  auto* body = new QVBoxLayout(host);
  body->setContentsMargins(0, 0, 0, 0);
  body->setSpacing(8);
  content_->addWidget(host, 1);
  if (error_) {
    linkText(errorLabel_, *error_);
    errorLabel_->show();
  } else {
    errorLabel_->hide();
  }
  if (!renders_) {
    if (!error_) {
      auto* progress = new QProgressBar(host);
      progress->setObjectName("renders_loading");
      progress->setRange(0, 0);
      progress->setMaximumWidth(80);
      body->addWidget(progress);
    }
    return;
  }
  if (renders_->versions.empty()) {
    auto* empty = caption(tr("No finished renders yet."), "gray", host);
    empty->setObjectName("renders_empty");
    body->addWidget(empty);
    return;
  }
  const bool choosable = !renders_->locked && !working_ && studio_.isConnected();
  auto* note = caption(renders_->locked ? tr("This take is locked; unlock it to choose a different render.")
                                        : tr("Watch any render and choose the one the timeline uses."),
                       "gray", host);
  note->setObjectName("renders_caption");
  body->addWidget(note);

  auto* follow = new QWidget(host);
  auto* followRow = new QHBoxLayout(follow);
  followRow->setContentsMargins(0, 0, 0, 0);
  const bool latest = renders_->followsLatest();
  auto* followLabel = caption(latest ? tr("Using the latest render: a new render replaces it automatically.")
                                     : tr("Using a chosen render: new renders don’t replace it."),
                              latest ? "green" : "gray", follow);
  followLabel->setObjectName("renders_follow");
  followLabel->setProperty("symbol", latest ? "arrow.up.circle.fill" : "pin.fill");
  followRow->addWidget(followLabel, 1);
  if (!latest) {
    auto* useLatest = new QPushButton(tr("Use Latest"), follow);
    useLatest->setObjectName(useLatestID);
    useLatest->setToolTip(tr("Always use the newest render of this take, including future ones"));
    useLatest->setEnabled(choosable);
    connect(useLatest, &QPushButton::clicked, this, [this] {
      if (working_) return;
      VellumbrightAnalytics::record("change_rendered_version", view, useLatestID, "button");
      working_ = true;
      // Rebuilds at once so the new buttons come up disabled while the choice is stored. The
      // working_ check above also stops a second press on the old button.
      refresh();
      choose(std::nullopt);
    });
    followRow->addWidget(useLatest);
  }
  body->addWidget(follow);

  auto* scroll = new QScrollArea(host);
  scroll->setObjectName("renders_list");
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  auto* list = new QWidget(scroll);
  auto* rows = new QVBoxLayout(list);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(8);
  const auto& versions = renders_->versions;
  // Walks from the last version to the first, numbering by position: three versions give Render 3,
  // 2, 1 from indexes 2, 1, 0. Counting i down to 1 and indexing with i - 1 keeps the unsigned
  // counter from wrapping.
  for (std::size_t i = versions.size(); i > 0; --i) rows->addWidget(row(versions[i - 1], i, *renders_));
  rows->addStretch(1);
  // The layout is filled before the widget is handed over, as QScrollArea requires for its
  // contents to show.
  scroll->setWidget(list);
  body->addWidget(scroll, 1);
}

// The box is made without a parent; the caller must put it in a layout, which then gives it one.
// The number is only a label, while the buttons act on the render's id.
QWidget* TakeRendersPanel::row(const NativeTimelineVersion& render, std::size_t number,
                               const NativeTakeRenders& renders) {
  const bool inUse = renders.inUseID() == std::optional<std::string>(render.id);
  const bool latest = renders.followsLatest();
  auto* box = new QFrame();
  box->setObjectName(QString::fromStdString("render_row_" + render.id));
  // The name in the selector keeps the background on the box: a QLabel is a QFrame too, so a bare
  // "QFrame" rule would tint the labels inside as well.
  box->setStyleSheet(QString("QFrame#%1 { background: %2; border-radius: 6px; }")
                         .arg(box->objectName(), inUse ? "rgba(0,160,0,15)" : "rgba(128,128,128,15)"));
  auto* lines = new QVBoxLayout(box);
  lines->setContentsMargins(8, 8, 8, 8);
  lines->setSpacing(6);

  auto* titleRow = new QHBoxLayout();
  auto* title = new QLabel(tr("Render %1").arg(number), box);
  title->setObjectName("render_title");
  QFont font = title->font();
  font.setWeight(QFont::DemiBold);
  title->setFont(font);
  titleRow->addWidget(title);
  if (inUse) {
    auto* badge = new QLabel(latest ? tr("In timeline · latest") : tr("In timeline"), box);
    badge->setObjectName("render_badge");
    badge->setStyleSheet("background: rgba(0,160,0,51); border-radius: 7px; padding: 1px 6px; font-weight: 600;");
    titleRow->addWidget(badge);
  }
  titleRow->addStretch(1);
  if (playingID_ == render.id) {
    auto* playing = new QLabel(box);
    playing->setObjectName("render_playing");
    playing->setProperty("symbol", "play.fill");
    playing->setPixmap(symbolIcon("play.fill").pixmap(12, 12));
    titleRow->addWidget(playing);
  }
  lines->addLayout(titleRow);

  const std::string dateLine = date(render.date) + (render.reviewed ? " · reviewed" : "");
  auto* when = caption(QString::fromStdString(dateLine), "gray", box);
  when->setObjectName("render_date");
  lines->addWidget(when);
  if (render.staleAudio) {
    auto* stale = caption(tr("Earlier audio (before the current voice)"), "orange", box);
    stale->setObjectName("render_stale_audio");
    stale->setProperty("symbol", "waveform.badge.exclamationmark");
    lines->addWidget(stale);
  }

  auto* buttons = new QHBoxLayout();
  auto* play = new QPushButton(tr("Play"), box);
  play->setObjectName(playID);
  // Captures the render by value, because a reload replaces renders_ while this button may still
  // exist.
  connect(play, &QPushButton::clicked, this, [this, render] {
    VellumbrightAnalytics::record("play_take_render", view, playID, "button");
    if (play_) play_(render);
  });
  buttons->addWidget(play);
  auto* primary = new QPushButton(tr("Make Primary"), box);
  primary->setObjectName(makePrimaryID);
  primary->setToolTip(tr("Use this render in the timeline and as the take’s video, even after new renders"));
  // The render in use can still be pinned while the take follows the latest. With Render 3 in use
  // that way, its button is enabled; once 3 is pinned, its button is disabled and those of 1 and 2
  // stay available.
  primary->setEnabled(!renders.locked && !working_ && studio_.isConnected() && !(inUse && !latest));
  connect(primary, &QPushButton::clicked, this, [this, id = render.id] {
    if (working_) return;
    VellumbrightAnalytics::record("change_rendered_version", view, makePrimaryID, "button");
    working_ = true;
    refresh();
    // refresh() has just discarded this button, but only through deleteLater(), so the captured id
    // is still alive here.
    choose(id);
  });
  buttons->addWidget(primary);
  buttons->addStretch(1);
  lines->addLayout(buttons);
  return box;
}

}  // namespace vb
