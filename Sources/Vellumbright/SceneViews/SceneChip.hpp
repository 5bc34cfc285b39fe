#pragma once
// A scene's label in a small capsule of the scene's colour.
#include <cstdint>
#include <optional>
#include <string>

#include <QLabel>

namespace vb {

class SceneChip : public QLabel {
  Q_OBJECT
 public:
  SceneChip(std::string label, std::optional<std::int64_t> number, QWidget* parent = nullptr);

  const std::string& label() const { return label_; }
  std::optional<std::int64_t> number() const { return number_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void elide();

  std::string label_;
  std::optional<std::int64_t> number_;
};

}  // namespace vb
