#include "Vellumbright/Costs/CostEstimateView.hpp"

#include <QDesktopServices>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QPushButton>
#include <QKeyEvent>
#include <QUrl>
#include <QVBoxLayout>

#include "Platform/Text.hpp"
#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/Costs/CostModel.hpp"
#include "Vellumbright/MainWindow/Symbols.hpp"
#include "VellumbrightCore/Billing/NativeCostEstimator.hpp"

namespace vb {
namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

QLabel* label(const std::string& text, const char* name, const char* style = nullptr, bool wrap = false) {
  auto* made = new QLabel(q(text));
  made->setObjectName(name);
  made->setTextFormat(Qt::PlainText);
  if (style) made->setStyleSheet(style);
  made->setWordWrap(wrap);
  return made;
}

const char* const secondary = "color: palette(placeholder-text);";
const char* const caption = "color: palette(placeholder-text); font-size: 11px;";

QFont weighted(const QFont& base, double scale, bool bold, bool fixedDigits) {
  QFont font = base;
  font.setPointSizeF(base.pointSizeF() * scale);
  font.setBold(bold);
  // Qt 6.4 offers no tabular-digit feature; a fixed-pitch hint keeps amounts aligned.
  if (fixedDigits) font.setStyleHint(QFont::TypeWriter, QFont::PreferDefault);
  return font;
}

}  // namespace

LocationBadge::LocationBadge(NativeDataLocation location, QWidget* parent) : QFrame(parent), location_(location) {
  const bool local = location == NativeDataLocation::local;
  setObjectName(local ? "badgeLocal" : "badgeCloud");
  const QString colour = local ? "#2e9e4f" : "#2f6fd6";
  const QString fill = local ? "rgba(46,158,79,38)" : "rgba(47,111,214,38)";
  setStyleSheet(QString("QFrame#%1 { background: %2; border-radius: 8px; } QLabel { color: %3; font-weight: 600; "
                        "font-size: 11px; background: transparent; }")
                    .arg(objectName(), fill, colour));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(6, 2, 6, 2);
  row->setSpacing(3);
  auto* icon = new QLabel;
  icon->setObjectName("badgeSymbol");
  icon->setPixmap(symbolIcon(local ? "desktopcomputer" : "icloud").pixmap(12, 12));
  row->addWidget(icon);
  auto* text = new QLabel(q(title(location)));
  text->setObjectName("badgeText");
  row->addWidget(text);
  // Never wraps or shrinks, whatever its row offers.
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

std::string CostEstimateView::lineCost(const NativeCostLine& line) {
  if (line.location == NativeDataLocation::local) return "$0";
  return moneyRange(line.lowUSD, line.highUSD);
}

std::string CostEstimateView::creditLine(const NativeCreditQuote& quote) {
  std::string text = "Up to " + platform::Text::groupedInteger(quote.maximum) + " " + quote.provider +
                     " credits \u00b7 expected " + platform::Text::groupedInteger(quote.expected);
  if (quote.available) text += " \u00b7 " + platform::Text::groupedInteger(*quote.available) + " available";
  return text;
}

bool CostEstimateView::creditShort(const NativeCreditQuote& quote) {
  return quote.available && *quote.available < quote.maximum;
}

CostEstimateView::CostEstimateView(const NativeCostEstimate& estimate, QWidget* parent) : QWidget(parent) {
  setObjectName("costEstimateView");
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(8);

  auto* header = new QHBoxLayout;
  auto* total = label(moneyRange(estimate.lowUSD(), estimate.highUSD()), "costTotal");
  total->setFont(weighted(font(), 1.6, true, true));
  header->addWidget(total, 0, Qt::AlignBaseline);
  header->addWidget(label("estimated", "costEstimated", secondary), 0, Qt::AlignBaseline);
  if (const auto perMinute = estimate.perMinute()) {
    header->addStretch(1);
    header->addWidget(
        label(moneyRange(perMinute->first, perMinute->second) + " per finished minute", "costPerMinute", secondary), 0,
        Qt::AlignBaseline);
  } else {
    header->addStretch(1);
  }
  stack->addLayout(header);

  auto* grid = new QGridLayout;
  grid->setHorizontalSpacing(12);
  grid->setVerticalSpacing(6);
  int row = 0;
  for (const auto& line : estimate.lines) {
    auto* badge = new LocationBadge(line.location);
    grid->addWidget(badge, row, 0, Qt::AlignLeft | Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    texts->addWidget(label(title(line.step), "costLineStep"));
    texts->addWidget(label(line.provider + " \u00b7 " + line.detail, "costLineDetail", caption, true));
    grid->addLayout(texts, row, 1);
    auto* cost = label(lineCost(line), "costLineCost");
    cost->setFont(weighted(font(), 1.0, false, true));
    grid->addWidget(cost, row, 2, Qt::AlignRight | Qt::AlignVCenter);
    ++row;
  }
  grid->setColumnStretch(1, 1);
  stack->addLayout(grid);

  if (estimate.credits) {
    auto* quote = new QVBoxLayout;
    quote->setSpacing(2);
    auto* line = label(creditLine(*estimate.credits), "costCredits",
                       creditShort(*estimate.credits) ? "color: #e07a10;" : "color: palette(text);");
    line->setFont(weighted(font(), 1.0, true, true));
    quote->addWidget(line);
    quote->addWidget(label(estimate.credits->detail, "costCreditsDetail", caption, true));
    stack->addLayout(quote);
  }

  stack->addWidget(label(NativePrices::disclaimer() + " The range allows for retries.", "costDisclaimer", caption, true));

  auto* link = new QLabel("<a href='open'>Language-model price list (OpenRouter)</a>");
  link->setObjectName("c_64145a5224a88d67");
  link->setTextFormat(Qt::RichText);
  link->setStyleSheet("font-size: 11px;");
  link->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  connect(link, &QLabel::linkActivated, this, [] {
    VellumbrightAnalytics::record("open_link", "cost_estimate_view", "c_64145a5224a88d67", "link");
    QDesktopServices::openUrl(QUrl(QString::fromStdString(NativePrices::llmSource())));
  });
  stack->addWidget(link);
}

std::string CostNoticeView::total(const NativeCostEstimate& estimate) {
  if (estimate.cloudLines().empty()) return "$0";
  return moneyRange(estimate.lowUSD(), estimate.highUSD());
}

std::string CostNoticeView::sentence(double threshold) {
  return "Started without asking because it is under your " + money(threshold) +
         " confirmation threshold (Settings \u2192 Data & Costs). Estimates only; check each provider\u2019s pricing "
         "and billing dashboard for actual charges.";
}

CostNoticeView::CostNoticeView(const NativeCostEstimate& estimate, double threshold, std::function<void()> close,
                               QWidget* parent)
    : QWidget(parent), close_(std::move(close)) {
  setObjectName("costNoticeView");
  setFixedWidth(380);
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(14, 14, 14, 14);
  stack->setSpacing(6);
  auto* heading = label(estimate.title, "noticeTitle");
  heading->setFont(weighted(font(), 1.0, true, false));
  stack->addWidget(heading);

  auto* header = new QHBoxLayout;
  auto* sum = label(total(estimate), "noticeTotal");
  sum->setFont(weighted(font(), 1.35, true, true));
  header->addWidget(sum, 0, Qt::AlignBaseline);
  header->addWidget(label("estimated", "noticeEstimated", secondary), 0, Qt::AlignBaseline);
  header->addStretch(1);
  stack->addLayout(header);

  for (const auto& line : estimate.lines) {
    auto* text = label(title(line.step) + ": " + line.provider + " \u00b7 " + line.detail, "noticeLine", caption, true);
    // At most two lines; the rest is cut at its end.
    text->setMaximumHeight(text->fontMetrics().lineSpacing() * 2 + 2);
    stack->addWidget(text);
  }
  stack->addWidget(label(sentence(threshold), "noticeSentence", "color: palette(placeholder-text); font-size: 10px;", true));

  auto* row = new QHBoxLayout;
  row->addStretch(1);
  auto* ok = new QPushButton("OK");
  ok->setObjectName("c_77f90fb3c1d3a8cd");
  ok->setAutoDefault(false);
  row->addWidget(ok);
  stack->addLayout(row);
  ok_ = ok;
  connect(ok, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("ok", "cost_notice_view", "c_77f90fb3c1d3a8cd", "button");
    if (close_) close_();
  });
}

void CostNoticeView::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    ok_->click();
    return;
  }
  QWidget::keyPressEvent(event);
}

}  // namespace vb
