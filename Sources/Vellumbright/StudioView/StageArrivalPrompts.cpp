/*
 * Keeps three dialogs in step with three optional requests held by the studio's stage link. sync()
 * compares each request with what is on screen and opens, updates or closes the matching dialog;
 * it runs at construction, on each change signal, when the sheet factory is replaced and when the
 * sheet finishes. When the user closes a dialog, its finished handler clears the request and, for
 * the two message boxes, passes the choice on to the stage link. Dialogs closed from code are
 * marked first, so their handlers skip that write.
 */
#include "Vellumbright/StudioView/StageArrivalPrompts.hpp"

#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QWidget>

#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"

namespace vb {
namespace {

constexpr const char* view = "stage_arrival_prompts";

void record(const char* event, const char* control) { VellumbrightAnalytics::record(event, view, control, "button"); }

QString q(const std::string& text) { return QString::fromStdString(text); }

// The prompts name the box's closing action; the box itself is told apart by this property.
constexpr const char* closingByCode = "closingByCode";

// The mark has to be set before done(), because done() emits finished at once and the handlers
// read the mark there.
void closeByCode(QDialog* dialog) {
  if (!dialog) return;
  dialog->setProperty(closingByCode, true);
  dialog->done(QDialog::Rejected);
}

// A dialog that was never marked has no such property, which reads as false, so closings by the
// user need no mark of their own.
bool closedByCode(const QDialog* dialog) { return dialog->property(closingByCode).toBool(); }

// The message is shown as written, never as markup.
void setMessage(QMessageBox* box, const std::string& message) {
  // The text goes in first because QMessageBox creates the informative label only when it is given
  // text. Until then there is no label to find.
  box->setInformativeText(q(message));
  if (auto* label = box->findChild<QLabel*>("qt_msgbox_informativelabel")) label->setTextFormat(Qt::PlainText);
}

// The button starts without text because the caller supplies it, and for some buttons supplies it
// again when the request changes.
QPushButton* addButton(QMessageBox* box, const char* id, QMessageBox::ButtonRole role) {
  auto* button = box->addButton(QString(), role);
  button->setObjectName(id);
  return button;
}

}  // namespace

// Returns a reference so that the default can be assigned. Each object copies it at construction,
// so a later assignment reaches only objects made afterwards.
StageArrivalPrompts::KeyframeSheet& StageArrivalPrompts::defaultKeyframeSheet() {
  static KeyframeSheet sheet;
  return sheet;
}

StageArrivalPrompts::StageArrivalPrompts(StudioModel& studio, QWidget* window)
    : QObject(window), studio_(studio), window_(window), keyframeSheet_(defaultKeyframeSheet()) {
  setObjectName("stageArrivalPrompts");
  connect(&studio_.stage(), &StageLink::stageRequestsChanged, this, &StageArrivalPrompts::sync);
  // Picks up requests that were set before this object was connected.
  sync();
}

StageArrivalPrompts::~StageArrivalPrompts() {
  // What is still up goes with the window and writes nothing back.
  for (QDialog* dialog : {static_cast<QDialog*>(alert_.data()), sheet_.data(), static_cast<QDialog*>(switchBox_.data())}) {
    // The pointers go null when a dialog is deleted elsewhere, so only living ones are
    // disconnected.
    if (dialog) dialog->disconnect(this);
  }
}

void StageArrivalPrompts::setKeyframeSheet(KeyframeSheet sheet) {
  keyframeSheet_ = std::move(sheet);
  // Forgets the refusal so that the new factory is asked about an arrival the old one declined. A
  // sheet already open stays as it is.
  sheetRefused_.reset();
  sync();
}

// Singular and plural are chosen by the number of takes. Two published takes with video give
// "Stage published 2 takes with the 3D video: they render in 3D mode. Make their keyframes from
// the 3D scenes now?", followed by the note on cost.
std::string StageArrivalPrompts::arrivalMessage(const StageLink::StageArrival& arrival) {
  const std::size_t count = arrival.takeIDs.size();
  const bool one = count == 1;
  const std::string number = std::to_string(count);
  if (!arrival.publish) {
    return "Stage sent " + number + " scene" + (one ? "" : "s") +
           ". Render their keyframes now, using each take\u2019s 3D scene at its start as the baseline, with every "
           "figure linked to its character or object picture? You\u2019ll see the cost and can turn the baseline off "
           "before anything is generated. Video renders also offer the 3D scenes.";
  }
  std::string message = "Stage published " + number + " take" + (one ? "" : "s") + " ";
  const std::string render = one ? "it renders" : "they render";
  message += arrival.withVideo ? "with the 3D video: " + render + " in 3D mode."
                               : "as keyframes only: " + render + " in storyboard mode.";
  message += std::string(" Make ") + (one ? "its keyframe" : "their keyframes") +
             " from the 3D scenes now? You\u2019ll see the cost before anything is generated.";
  return message;
}

std::string StageArrivalPrompts::reviewTitle(const StageLink::StageArrival& arrival) {
  return arrival.publish ? "Review\u2026" : "Review Keyframes\u2026";
}

// Counts the restorable entries, not all takes of the switch. One gives "This take’s active
// keyframe was made…", three give "3 of these takes’ active keyframes were made…".
std::string StageArrivalPrompts::switchMessage(const StageLink::StoryboardSwitch& change) {
  const std::size_t count = change.restorable.size();
  const bool one = count == 1;
  std::string message = one ? "This take\u2019s" : std::to_string(count) + " of these takes\u2019";
  message += std::string(" active keyframe") + (one ? " was" : "s were");
  message += " made from the 3D scene, so storyboard renders would still follow the 3D composition. Restore the keyframe ";
  message += one ? "it" : "each";
  message += " had before? Every version is kept, and locked keyframes are left alone.";
  return message;
}

void StageArrivalPrompts::sync() {
  // Opening or closing a dialog can lead back here through its finished handler or the change
  // signal. The nested call only leaves a note, and the outer loop then runs another round with
  // freshly read requests, so the steps never interleave.
  if (syncing_) {
    again_ = true;
    return;
  }
  syncing_ = true;
  do {
    again_ = false;
    StageLink& stage = studio_.stage();

    // An open alert is closed when the request is gone, updated in place when it differs, and left
    // alone when it is equal.
    const auto& arrival = stage.stageArrival();
    if (alert_) {
      if (!arrival) {
        closeByCode(alert_);
      } else if (arrival != shownArrival_) {
        showArrival(*arrival);
      }
    } else if (arrival) {
      showArrival(*arrival);
    }

    const auto& review = stage.stageKeyframes();
    // The sheet is replaced rather than updated. If review moves from arrival A to B, this round
    // closes A's sheet; its finished handler empties sheet_ and calls sync(), which sets again_,
    // and the next round opens B's sheet.
    if (sheet_ && (!review || review->id != sheetArrival_)) {
      closeByCode(sheet_);
    } else if (!sheet_ && review && keyframeSheet_ && sheetRefused_ != review->id) {
      showSheet(*review);
    }

    const auto& change = stage.storyboardSwitch();
    if (switchBox_) {
      if (!change) {
        closeByCode(switchBox_);
      } else if (change != shownSwitch_) {
        showSwitch(*change);
      }
    } else if (change) {
      showSwitch(*change);
    }
  } while (again_);
  syncing_ = false;
}

// Builds the alert, or rebuilds the one up for a newer arrival, so its buttons act on the
// arrival it shows.
void StageArrivalPrompts::showArrival(const StageLink::StageArrival& arrival) {
  // Stored on updates too: the finished handler reads this member when the box closes, not the
  // arrival the box was first built for.
  shownArrival_ = arrival;
  if (!alert_) {
    if (!window_) return;
    auto* box = new QMessageBox(window_);
    box->setObjectName("stageArrivalAlert");
    box->setIcon(QMessageBox::Question);
    box->setWindowTitle(alertTitle);
    box->setText(alertTitle);
    box->setTextFormat(Qt::PlainText);
    box->setWindowModality(Qt::WindowModal);
    review_ = addButton(box, reviewID, QMessageBox::AcceptRole);
    auto* notNow = addButton(box, notNowID, QMessageBox::RejectRole);
    notNow->setText("Not Now");
    box->setDefaultButton(review_);
    // Escape and the window's close button then count as Not Now.
    box->setEscapeButton(notNow);
    alert_ = box;
    // Carries the choice from buttonClicked, which is emitted first, to finished. It is shared
    // because both handlers need it after this method has returned.
    auto chosen = std::make_shared<bool>(false);
    connect(box, &QMessageBox::buttonClicked, this, [this, box, notNow, chosen](QAbstractButton* button) {
      if (button == review_) {
        record("open_rerender_keyframes_dialog", reviewID);
        *chosen = true;
      } else if (button == notNow) {
        record("dismiss", notNowID);
      }
    });
    connect(box, &QDialog::finished, this, [this, box, chosen] {
      box->deleteLater();
      // The members are emptied before the stage link is written, because that write may lead into
      // sync(), which must not take this finished box for one still up. The arrival is copied
      // first, since the review call below needs it.
      if (alert_ == box) alert_ = nullptr;
      review_ = nullptr;
      const auto shown = shownArrival_;
      shownArrival_.reset();
      if (closedByCode(box)) return;
      // However it closed, the request is answered.
      studio_.stage().setStageArrival(std::nullopt);
      if (*chosen && shown) studio_.stage().reviewStageKeyframes(*shown);
    });
    setMessage(box, arrivalMessage(arrival));
    review_->setText(q(reviewTitle(arrival)));
    // Returns at once; the answer arrives later through the handlers above.
    box->open();
    return;
  }
  setMessage(alert_, arrivalMessage(arrival));
  review_->setText(q(reviewTitle(arrival)));
}

void StageArrivalPrompts::showSheet(const StageLink::StageArrival& arrival) {
  if (!window_) return;
  QDialog* dialog = keyframeSheet_(studio_, arrival, window_);
  if (!dialog) {
    // The request itself stays set, so without this note each later sync() would call the factory
    // again for the same arrival.
    sheetRefused_ = arrival.id;
    return;
  }
  sheetRefused_.reset();
  sheet_ = dialog;
  sheetArrival_ = arrival.id;
  dialog->setWindowModality(Qt::WindowModal);
  connect(dialog, &QDialog::finished, this, [this, dialog] {
    dialog->deleteLater();
    if (sheet_ == dialog) sheet_ = nullptr;
    sheetArrival_.reset();
    // When code closed the sheet, the request may already name the next arrival, and clearing it
    // here would lose that one.
    if (!closedByCode(dialog)) studio_.stage().setStageKeyframes(std::nullopt);
    // Needed after a replacement, where nothing is written that would announce a change: this call
    // gets the next sheet opened.
    sync();
  });
  dialog->open();
}

void StageArrivalPrompts::showSwitch(const StageLink::StoryboardSwitch& change) {
  shownSwitch_ = change;
  const std::size_t count = change.restorable.size();
  const QString plural = count == 1 ? "" : "s";
  if (!switchBox_) {
    if (!window_) return;
    auto* box = new QMessageBox(window_);
    box->setObjectName("storyboardSwitchDialog");
    box->setIcon(QMessageBox::Question);
    box->setWindowTitle(switchTitle);
    // The title stands in the box: window managers may not show a sheet's title.
    box->setText(switchTitle);
    box->setTextFormat(Qt::PlainText);
    box->setWindowModality(Qt::WindowModal);
    restore_ = addButton(box, restoreID, QMessageBox::AcceptRole);
    // Restore and keep share the accept role, so the role cannot tell them apart; the handler
    // compares the button pointers instead.
    keep_ = addButton(box, keepID, QMessageBox::AcceptRole);
    auto* cancel = addButton(box, cancelID, QMessageBox::RejectRole);
    cancel->setText("Cancel");
    box->setDefaultButton(restore_);
    box->setEscapeButton(cancel);
    switchBox_ = box;
    enum class Choice { none, restore, keep };
    auto chosen = std::make_shared<Choice>(Choice::none);
    connect(box, &QMessageBox::buttonClicked, this, [this, cancel, chosen](QAbstractButton* button) {
      if (button == restore_) {
        record("change_render_reference_option", restoreID);
        *chosen = Choice::restore;
      } else if (button == keep_) {
        record("change_render_reference_option", keepID);
        *chosen = Choice::keep;
      } else if (button == cancel) {
        record("cancel", cancelID);
      }
    });
    connect(box, &QDialog::finished, this, [this, box, chosen] {
      box->deleteLater();
      if (switchBox_ == box) switchBox_ = nullptr;
      restore_ = nullptr;
      keep_ = nullptr;
      const auto shown = shownSwitch_;
      // Emptied before the stage link is written, as for the alert, so that a nested sync() starts
      // from a clean state.
      shownSwitch_.reset();
      if (closedByCode(box)) return;
      studio_.stage().setStoryboardSwitch(std::nullopt);
      if (!shown) return;
      // Each task carries the switch it was started for; nothing waits for it.
      if (*chosen == Choice::restore) studio_.stage().finishStoryboardSwitch(*shown, true);
      // Acts on the switch's full list of takes, not on the restorable ones counted in the
      // message. After Cancel or Escape neither branch runs, and only the request has been
      // cleared.
      if (*chosen == Choice::keep) studio_.stage().setStageBasis(shown->takeIDs, false);
    });
    setMessage(box, switchMessage(change));
    restore_->setText("Restore Previous Keyframe" + plural);
    keep_->setText("Keep the 3D Keyframe" + plural);
    box->open();
    return;
  }
  // The box stays up and only its wording changes; going from one restorable take to two adds the
  // "s" to both buttons.
  setMessage(switchBox_, switchMessage(change));
  restore_->setText("Restore Previous Keyframe" + plural);
  keep_->setText("Keep the 3D Keyframe" + plural);
}

}  // namespace vb
