#pragma once
// The content of the cost question panel: a cloud step to approve, a budget cap reached, or a
// paid run to confirm. It holds no cost logic; it turns the user's choice into one answer.
#include <QWidget>

#include "Vellumbright/Costs/CostModel.hpp"

class QCheckBox;
class QKeyEvent;
class QLineEdit;
class QPushButton;

namespace vb {

class CostPromptSheet : public QWidget {
  Q_OBJECT
 public:
  explicit CostPromptSheet(CostPrompt prompt, QWidget* parent = nullptr);

  const std::string& newCap() const { return newCap_; }
  bool remember() const { return remember_; }

 protected:
  // Escape answers as "Cancel" or "Stop"; Return as the default button, where there is one.
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void answer(const char* event, const char* control, CostPrompt::Answer answer);
  void buildCloud(const CostPrompt::Cloud& cloud);
  void buildCap(const CostPrompt::Cap& cap);
  void buildRun(const CostPrompt::Run& run);
  void raiseCap();

  CostPrompt prompt_;
  std::string newCap_;
  bool remember_ = false;
  QPushButton* raise_ = nullptr;
  QPushButton* escape_ = nullptr;   // answers Escape
  QPushButton* default_ = nullptr;  // answers Return, when the layout has one
};

}  // namespace vb
