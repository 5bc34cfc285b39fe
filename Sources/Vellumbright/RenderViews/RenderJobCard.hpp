#pragma once
// One render job of the queue window's history: take, status, server and settings, last contact,
// the remote job, cancellation outcomes, the last message and the submitted prompt, with the
// job's actions. A card never calls the engine: it asks its window (confirmation, video sheet,
// save, queue action). The window keeps a card per job id and hands it each new record.
#include <optional>
#include <string>

#include <QColor>
#include <QFrame>

#include "VellumbrightCore/RenderQueue/NativeRenderJobs.hpp"

class QLabel;
class QPushButton;
class QToolButton;

namespace vb {

class RenderQueueView;

class RenderJobCard : public QFrame {
  Q_OBJECT
 public:
  // The colours the card speaks in; labels carry theirs as the property "tint".
  enum class Tint { secondary, green, red, orange, accent };

  static constexpr const char* reconnectID = "c_7af0a8c0a113c7ad";
  static constexpr const char* cancelID = "c_bf6ed1099ffe9bb3";
  static constexpr const char* playID = "c_8415d2db32dc50f2";
  static constexpr const char* saveEditedID = "c_9512c5e7bd8709b3";
  static constexpr const char* saveOriginalID = "c_6c5252dfba21c28e";

  RenderJobCard(RenderQueueView& window, NativeRenderJobRecord job, QWidget* parent = nullptr);

  const NativeRenderJobRecord& job() const { return job_; }
  // Shows `job` from now on (the same job, newly loaded).
  void setJob(NativeRenderJobRecord job);
  // Reads the server's name again from the render configuration in force.
  void refreshServer();

  // The status colour: grey when archived, green completed, red failed, orange halted or
  // cancelled, the accent colour otherwise.
  static Tint statusColor(const NativeRenderJobRecord& job);
  // "archived", or the status with spaces for underscores.
  static std::string statusLabel(const NativeRenderJobRecord& job);
  static QColor colour(Tint tint);
  static const char* tintName(Tint tint);
  // "Box A · cast · 5.0s · Seed pending".
  std::string settingsLine() const;
  // "Last contact: …" with " · Next check …" for a check still to come.
  std::string contactLine() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void sync();
  void cancel();

  RenderQueueView& window_;
  NativeRenderJobRecord job_;
  QLabel* title_;
  QLabel* status_;
  QLabel* settings_;
  QPushButton* reconnect_;
  QPushButton* cancel_;
  QPushButton* play_;
  QPushButton* saveEdited_;
  QPushButton* saveOriginal_;
  QLabel* contact_;
  QLabel* remote_;
  QLabel* failover_;
  QLabel* killSwitch_;
  QLabel* note_;
  QToolButton* disclosure_;
  QWidget* promptBox_;
  QLabel* prompt_;
  QLabel* promptSettings_;
};

// Puts `tint` on `label`: its text colour and the "tint" property tests read.
void setTint(QLabel* label, RenderJobCard::Tint tint);

}  // namespace vb
