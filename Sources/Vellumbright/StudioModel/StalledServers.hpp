#pragma once
// What the studio does about servers the engine holds back after a job overran on them: a rented
// server is deleted, a bridge server is switched off for the user's review, a server no longer
// configured only has its record cleared. Main thread only.
#include <memory>

#include <QObject>
#include <QCoro/QCoroTask>

class QThreadPool;

namespace vb {

class NativeEngine;
class StudioModel;
struct EnginePools;

class StalledServers : public QObject {
  Q_OBJECT
 public:
  StalledServers(StudioModel& studio, EnginePools pools);

  bool handling() const { return handling_; }
  // Deals with every record the engine lists, one after another; never throws.
  QCoro::Task<> handleStalledServers(std::shared_ptr<NativeEngine> engine);

 private:
  StudioModel& studio_;
  QThreadPool* shortCalls_;
  bool handling_ = false;
};

}  // namespace vb
