#include "Vellumbright/StudioModel/StalledServers.hpp"

#include <QDateTime>
#include <QLocale>
#include <QPointer>
#include <fmt/format.h>

#include "Vellumbright/Settings/RenderServerModel.hpp"
#include "Vellumbright/StudioModel/EngineCall.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"
#include "Vellumbright/Vast/VastModel.hpp"
#include "VellumbrightCore/RenderQueue/NativeServerActions.hpp"

namespace vb {
namespace {

std::string reviewDate() {
  const QLocale locale = QLocale::system();
  const QDateTime now = QDateTime::currentDateTime();
  return (locale.toString(now.date(), QLocale::ShortFormat) + " " + locale.toString(now.time(), QLocale::ShortFormat))
      .toStdString();
}

void recordOnce(StudioModel& studio, const std::string& line) {
  const auto& activity = studio.activity();
  if (activity.empty() || activity.back() != line) studio.record(line);
}

}  // namespace

StalledServers::StalledServers(StudioModel& studio, EnginePools pools) : studio_(studio), shortCalls_(pools.shortCalls) {}

QCoro::Task<> StalledServers::handleStalledServers(std::shared_ptr<NativeEngine> engine) {
  if (handling_ || !engine) co_return;
  QPointer<StalledServers> self(this);
  auto listed = co_await awaitEngine(this, shortCalls_, engine, &vb::stalledRenderServers);
  if (!listed.ok() || listed.value->empty()) co_return;
  handling_ = true;
  for (const NativeStalledServer& record : *listed.value) {
    // Read afresh, so a change saved for an earlier record is kept.
    NativeRenderConfiguration configuration = studio_.renderServers.configuration();
    std::optional<NativeRenderServer> server;
    for (const auto& entry : configuration.servers) {
      if (!server && entry.id == record.serverID) server = entry;
    }
    if (!server && configuration.standbyVastServers) {
      for (const auto& entry : *configuration.standbyVastServers) {
        if (!server && entry.id == record.serverID) server = entry;
      }
    }
    if (!server) {
      co_await awaitEngine(this, shortCalls_, engine, &vb::resolveStalledServer, record.serverID);
      if (!self) co_return;
      continue;
    }
    const std::string sentence = fmt::format(
        "\u201c{}\u201d ran {} minutes on {}, past the 45-minute limit, so its jobs went back to the queue.",
        record.title, record.minutes, server->name);
    if (server->vastInstanceID) {
      const std::int64_t instance = *server->vastInstanceID;
      std::optional<std::string> failure;
      try {
        co_await studio_.vast.destroyStalled(instance);
      } catch (const NativeFailure& error) {
        failure = error.message;
      } catch (const std::exception& error) {
        failure = error.what();
      }
      if (!self) co_return;
      if (failure) {
        recordOnce(studio_, fmt::format("Deleting stalled Vast server {} will retry: {}", instance, *failure));
        continue;
      }
      studio_.record(fmt::format("{} Vast server {} was deleted.", sentence, instance));
      co_await awaitEngine(this, shortCalls_, engine, &vb::resolveStalledServer, record.serverID);
      if (!self) co_return;
      continue;
    }
    for (auto& entry : configuration.servers) {
      if (entry.id != record.serverID) continue;
      entry.enabled = false;
      entry.reviewReason = "Disabled " + reviewDate() + ": " + sentence;
      if (!configuration.isUsable(configuration.active)) configuration.active = configuration.fallbackTarget();
      break;
    }
    try {
      studio_.renderServers.persist(configuration);
    } catch (const std::exception& error) {
      studio_.record(fmt::format("Could not disable {}: {}", server->name, error.what()));
      continue;
    }
    studio_.record(fmt::format("{} {} was disabled for review.", sentence, server->name));
    studio_.setServerProblem(fmt::format(
        "{}\n\n{} has been disabled and marked for review. Check the server, then re-enable it in Settings \u2192 "
        "Render Servers to keep using it.",
        sentence, server->name));
    co_await awaitEngine(this, shortCalls_, engine, &vb::resolveStalledServer, record.serverID);
    if (!self) co_return;
  }
  handling_ = false;
}

}  // namespace vb
