/*
 * Builds one row per distinct name in the constructor, all of them hidden, and leaves it to
 * display to choose, order, tick and enable them. TakeEditorRules decides which names pass the
 * filter, how they sort and which count as linked; this code turns the answers into widget state.
 * Clicks travel outwards as signals carrying the name, and a tick changes nothing else here, so
 * the owner has to update its selection and call display again. Rows are keyed by exact spelling,
 * while links, pictures and the disabled speaker are matched by name key.
 */
#include "Vellumbright/TakeEditor/TakeEditorLinkList.hpp"

#include <utility>

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

#include "Platform/Text.hpp"
#include "Vellumbright/MainWindow/Symbols.hpp"
#include "Vellumbright/TakeCard/TakeThumbnail.hpp"
#include "Vellumbright/TakeEditor/TakeEditorRules.hpp"

namespace vb {

TakeEditorLinkList::TakeEditorLinkList(std::string kind, std::vector<std::string> names,
                                       const std::map<std::string, std::filesystem::path>& images, QWidget* parent)
    : QWidget(parent), kind_(std::move(kind)), names_(std::move(names)) {
  setObjectName(QString::fromStdString(kind_ + "_links"));
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->setSpacing(6);
  empty_ = new QLabel(this);
  empty_->setObjectName(QString::fromStdString(kind_ + "_links_empty"));
  empty_->setTextFormat(Qt::PlainText);
  empty_->setStyleSheet("color: gray;");
  empty_->setWordWrap(true);
  layout_->addWidget(empty_);

  const bool character = kind_ == "character";
  for (const std::string& name : names_) {
    if (rows_.count(name)) continue;  // a name listed twice shows once
    Row row;
    row.widget = new QWidget(this);
    row.widget->setObjectName(QString::fromStdString(kind_ + "_row:" + name));
    auto* line = new QHBoxLayout(row.widget);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);

    // Pictures are looked up by kind and name key, not by the spelling shown, so differently
    // written forms of one name find the same picture.
    const auto picture = images.find(kind_ + ":" + platform::Text::nameKey(name));
    if (picture != images.end()) {
      auto* button = new QToolButton(row.widget);
      button->setObjectName(thumbnailID);
      button->setAutoRaise(true);
      button->setFixedSize(46, 30);
      button->setToolTip(QString::fromStdString("Preview " + name));
      auto* inside = new QHBoxLayout(button);
      inside->setContentsMargins(0, 0, 0, 0);
      auto* thumbnail = new TakeThumbnail(picture->second, 30, button);
      thumbnail->setFixedWidth(46);
      // The thumbnail covers the whole button, so it must let mouse events through or the button
      // would never be clicked.
      thumbnail->setAttribute(Qt::WA_TransparentForMouseEvents);
      inside->addWidget(thumbnail);
      const std::filesystem::path file = picture->second;
      connect(button, &QToolButton::clicked, this, [this, name, file] { emit previewRequested(name, file); });
      line->addWidget(button);
    } else {
      auto* symbol = new QLabel(row.widget);
      symbol->setObjectName("link_placeholder");
      symbol->setProperty("symbol", character ? "person.crop.square" : "cube");
      symbol->setFixedSize(46, 30);
      symbol->setAlignment(Qt::AlignCenter);
      symbol->setPixmap(tintedSymbol(character ? "person.crop.square" : "cube", QColor(160, 160, 165), 18));
      symbol->setToolTip("No sheet yet");
      line->addWidget(symbol);
    }

    // Shown as written: an ampersand in a name is no shortcut marker.
    row.box = new QCheckBox(QString::fromStdString(name).replace("&", "&&"), row.widget);
    row.box->setObjectName(checkboxID);
    // Listens to clicked, which only the user causes. The setChecked call in display emits toggled
    // but not clicked, so redrawing the ticks is never reported as a user's change.
    connect(row.box, &QCheckBox::clicked, this, [this, name](bool on) { emit toggled(name, on); });
    line->addWidget(row.box);
    row.note = new QLabel("speaks in this take", row.widget);
    row.note->setObjectName("link_speaks_note");
    row.note->setStyleSheet("color: gray; font-size: 11px;");
    row.note->hide();
    line->addWidget(row.note);
    line->addStretch(1);
    layout_->addWidget(row.widget);
    // Stays hidden until display decides whether the filter keeps it.
    row.widget->hide();
    rows_[name] = row;
  }
}

QWidget* TakeEditorLinkList::row(const std::string& name) const {
  const auto found = rows_.find(name);
  return found == rows_.end() ? nullptr : found->second.widget;
}

// Can be called after every change: it recomputes the order, moves rows only if needed, then sets
// visibility, ticks and the disabled state on every row, including those the filter hides.
void TakeEditorLinkList::display(const std::set<std::string>& selection, const std::string& filter,
                                 const std::string& sort, const std::optional<std::string>& disabled) {
  // Without names there are no rows to update, so only the message is needed.
  if (names_.empty()) {
    empty_->setText("None in this chapter");
    empty_->show();
    return;
  }
  std::vector<std::string> order = TakeEditorRules::ordered(names_, selection, filter, sort);
  // A name the chapter lists twice has one row, shown once.
  std::set<std::string> seen;
  // Records each name in `seen` while dropping its repeats; `seen` later tells which rows to show.
  std::erase_if(order, [&](const std::string& name) { return !seen.insert(name).second; });
  if (order.empty()) {
    empty_->setText(QString::fromStdString("No " + kind_ + "s match \u201c" + filter + "\u201d"));
    empty_->show();
  } else {
    empty_->hide();
  }
  // The comparison also catches rows that appear or vanish through the filter, since order_ holds
  // just the names shown.
  if (order != order_) {
    // Moved only when the order changes: a row that stays in place keeps the focus it has.
    for (const std::string& name : order) layout_->removeWidget(rows_[name].widget);
    // Adding appends to the layout, so the shown rows end up in the new order below the message
    // label and the hidden rows, which take no space.
    for (const std::string& name : order) layout_->addWidget(rows_[name].widget);
    order_ = order;
  }
  const std::string disabledKey = disabled ? platform::Text::nameKey(*disabled) : std::string();
  for (auto& [name, row] : rows_) {
    const bool shown = seen.count(name) > 0;
    row.widget->setVisible(shown);
    // The speaker is compared by name key, so a row spelled differently from the speaker is still
    // disabled and gets its note.
    const bool off = disabled && platform::Text::nameKey(name) == disabledKey;
    row.widget->setEnabled(!off);
    row.note->setVisible(off);
    const bool linked = TakeEditorRules::isLinked(name, selection);
    // The tick follows the selection even on a disabled row, so disabling never hides that a name
    // is linked.
    if (row.box->isChecked() != linked) row.box->setChecked(linked);
  }
}

}  // namespace vb
