#pragma once
// The two loops that drive rendering while a library is open: the queue pump every 5 s and the
// older video jobs' poll every 10 s. Each sleeps only after its whole pass, reports a failure
// once, tries again at its next period, and ends at its cancellation or a new session.
#include <memory>
#include <string>

#include <QObject>
#include <QCoro/QCoroTask>

#include "Vellumbright/StudioModel/SessionController.hpp"

namespace vb {

class NativeEngine;
class RenderController;
class StudioModel;
class TaskControl;

class RenderScheduler : public QObject {
  Q_OBJECT
 public:
  static constexpr double pumpInterval = 5;
  static constexpr double pollInterval = 10;

  RenderScheduler(StudioModel& studio, RenderController& renders, RenderCalls calls);
  ~RenderScheduler() override;

  // Starts both loops for the session `generation`; loops still running are cancelled first.
  void start(std::shared_ptr<NativeEngine> engine, std::string generation);
  void stop();
  bool running() const { return pumping_ != nullptr; }
  const RenderCalls& calls() const { return calls_; }

 private:
  QCoro::Task<> runPumps(std::shared_ptr<NativeEngine> engine, std::string generation,
                         std::shared_ptr<TaskControl> control);
  QCoro::Task<> runPolls(std::shared_ptr<NativeEngine> engine, std::string generation,
                         std::shared_ptr<TaskControl> control);

  StudioModel& studio_;
  RenderController& renders_;
  RenderCalls calls_;
  std::shared_ptr<TaskControl> pumping_;
  std::shared_ptr<TaskControl> polling_;
};

}  // namespace vb
