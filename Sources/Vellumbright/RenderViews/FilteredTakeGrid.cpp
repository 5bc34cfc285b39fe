/*
 * Switches between a grid of the takes given to it and a message for an empty result. New takes
 * arrive through setTakes, while the wording comes from the studio's filters, so refresh also runs
 * on each change of the studio. The grid exists only while there are takes: refresh builds it when
 * needed and drops it when the list becomes empty.
 */
#include "Vellumbright/RenderViews/FilteredTakeGrid.hpp"

#include <QLabel>
#include <QPushButton>
#include <QStackedLayout>
#include <QVBoxLayout>

#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/MainWindow/Symbols.hpp"
#include "Vellumbright/Shared/TopAligned.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"

namespace vb {
namespace {

constexpr const char* clearControl = "c_322b9ec93bcf9235";

}  // namespace

FilteredTakeGrid::FilteredTakeGrid(StudioModel& studio, std::vector<Take> takes, VirtualTakeGrid::CardBuilder card,
                                   QWidget* parent)
    : QWidget(parent), studio_(studio), takes_(std::move(takes)), card_(std::move(card)) {
  setObjectName("filteredTakeGrid");
  faces_ = new QStackedLayout(this);
  faces_->setContentsMargins(0, 0, 0, 0);

  placeholder_ = new QWidget;
  placeholder_->setObjectName("filteredTakePlaceholder");
  placeholder_->setMaximumWidth(420);
  auto* column = new QVBoxLayout(placeholder_);
  column->setContentsMargins(20, 0, 20, 0);
  column->setSpacing(8);
  symbol_ = new QLabel;
  symbol_->setAlignment(Qt::AlignCenter);
  column->addWidget(symbol_);
  title_ = new QLabel;
  title_->setObjectName("filteredTakeTitle");
  // The title quotes what the user typed, so plain text keeps markup in it from being interpreted.
  title_->setTextFormat(Qt::PlainText);
  title_->setAlignment(Qt::AlignCenter);
  title_->setWordWrap(true);
  QFont bold = title_->font();
  bold.setPointSizeF(bold.pointSizeF() * 1.3);
  bold.setWeight(QFont::DemiBold);
  title_->setFont(bold);
  column->addWidget(title_);
  description_ = new QLabel;
  description_->setObjectName("filteredTakeDescription");
  description_->setTextFormat(Qt::PlainText);
  description_->setAlignment(Qt::AlignCenter);
  description_->setWordWrap(true);
  QPalette secondary = description_->palette();
  secondary.setColor(QPalette::WindowText, secondary.color(QPalette::Disabled, QPalette::WindowText));
  description_->setPalette(secondary);
  column->addWidget(description_);
  clear_ = new QPushButton("Clear Filters");
  clear_->setObjectName(clearControl);
  column->addWidget(clear_, 0, Qt::AlignHCenter);
  empty_ = topAligned(placeholder_, 32);
  faces_->addWidget(empty_);

  connect(clear_, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("clear_take_filter", "filtered_take_grid", clearControl, "button");
    // Both filters, never one: the toolbar applies the change a moment later.
    studio_.setTakeFilter("");
    studio_.setCastFilter(std::nullopt);
  });
  // The faces follow the filters' text and cast, which change without a new result.
  connect(&studio_, &StudioModel::changed, this, &FilteredTakeGrid::refresh);
  // Picks the first face; until then there is no grid, whatever takes were passed in.
  refresh();
}

void FilteredTakeGrid::setTakes(std::vector<Take> takes) {
  // An unchanged result leaves the grid and its cards untouched.
  if (takes == takes_) return;
  takes_ = std::move(takes);
  // Only an existing grid is updated here. Without one, refresh builds it from takes_, and an
  // empty list is left to refresh, which removes the grid.
  if (grid_ && !takes_.empty()) grid_->setFiltered(takes_);
  refresh();
}

void FilteredTakeGrid::refresh() {
  if (!takes_.empty()) {
    if (!grid_) {
      grid_ = new VirtualTakeGrid(studio_, takes_, card_);
      faces_->addWidget(grid_);
    }
    faces_->setCurrentWidget(grid_);
    return;
  }
  if (grid_) {
    // Taking the grid out of the layout leaves it a child of this widget, so it is hidden as well.
    // deleteLater waits for the event loop, in case this call came from the grid's own code; the
    // null pointer makes the next match build a new one.
    faces_->removeWidget(grid_);
    grid_->hide();
    grid_->deleteLater();
    grid_ = nullptr;
  }
  // A cast filter decides the wording even when a text filter is also set, since the search text
  // alone would not explain the empty result.
  const bool cast = studio_.castFilter().has_value();
  if (cast) {
    symbol_->setPixmap(symbolIcon("person.2.slash").pixmap(40, 40));
    title_->setText("No takes match these filters");
    description_->setText("Change the cast filter or clear the filters to see every take.");
  } else {
    symbol_->setPixmap(symbolIcon("magnifyingglass").pixmap(40, 40));
    title_->setText(QString("No Results for \u201c%1\u201d").arg(QString::fromStdString(studio_.takeFilter())));
    description_->setText("Check the spelling or try a new search.");
  }
  clear_->setVisible(cast);
  faces_->setCurrentWidget(empty_);
}

}  // namespace vb
