#pragma once
// How one cost estimate reads: the full view a question embeds, the short notice of a run that
// started without asking, and the "Local" / "Cloud" capsule of a step.
#include <functional>
#include <string>

#include <QFrame>
#include <QLabel>
#include <QWidget>

#include "VellumbrightCore/Billing/NativeCostRecords.hpp"

class QKeyEvent;
class QPushButton;

namespace vb {

class LocationBadge : public QFrame {
  Q_OBJECT
 public:
  explicit LocationBadge(NativeDataLocation location, QWidget* parent = nullptr);
  NativeDataLocation location() const { return location_; }

 private:
  NativeDataLocation location_;
};

class CostEstimateView : public QWidget {
  Q_OBJECT
 public:
  explicit CostEstimateView(const NativeCostEstimate& estimate, QWidget* parent = nullptr);

  // The cost cell of one line: "$0" for a local line.
  static std::string lineCost(const NativeCostLine& line);
  // "Up to 1,200 fal credits · expected 900 · 500 available"
  static std::string creditLine(const NativeCreditQuote& quote);
  // Orange when the balance is known and below the most the run may use.
  static bool creditShort(const NativeCreditQuote& quote);
};

class CostNoticeView : public QWidget {
  Q_OBJECT
 public:
  CostNoticeView(const NativeCostEstimate& estimate, double threshold, std::function<void()> close,
                 QWidget* parent = nullptr);

  // "$0" when no line goes to the cloud.
  static std::string total(const NativeCostEstimate& estimate);
  static std::string sentence(double threshold);

 protected:
  // Escape acts as "OK"; Return does nothing.
  void keyPressEvent(QKeyEvent* event) override;

 private:
  std::function<void()> close_;
  QPushButton* ok_ = nullptr;
};

}  // namespace vb
