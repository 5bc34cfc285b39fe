#include "Vellumbright/Settings/RenderServerModel.hpp"

#include <exception>

#include <nlohmann/json.hpp>

#include "Platform/UserDefaults.hpp"

namespace vb {

RenderServerModel::RenderServerModel(platform::UserDefaults* defaults, QObject* parent)
    : QObject(parent), defaults_(defaults ? *defaults : platform::UserDefaults::standard()) {
  load();
}

void RenderServerModel::setConfiguration(NativeRenderConfiguration configuration) {
  if (configuration_ == configuration) return;
  configuration_ = std::move(configuration);
  emit configurationChanged();
}

void RenderServerModel::setError(std::optional<std::string> error) {
  if (error_ == error) return;
  error_ = std::move(error);
  emit errorChanged();
}

void RenderServerModel::persist(const NativeRenderConfiguration& configuration) {
  const nlohmann::json encoded = configuration;
  defaults_.set(NativeRenderConfiguration::settingKey, encoded);
  setConfiguration(configuration);
  setError(std::nullopt);
}

void RenderServerModel::load() {
  std::optional<nlohmann::json> stored;
  try {
    stored = defaults_.value(NativeRenderConfiguration::settingKey);
  } catch (const std::exception& failure) {
    setError(std::string(failure.what()));
    return;
  }
  if (stored && !stored->is_null()) {
    try {
      // Kept as an embedded object; a text value is read as the JSON it holds.
      const nlohmann::json data = stored->is_string() ? nlohmann::json::parse(stored->get<std::string>()) : *stored;
      configuration_ = data.get<NativeRenderConfiguration>();
    } catch (const std::exception& failure) {
      // The damaged value stays in place until a successful store replaces it.
      setError(std::string("Can't read the render servers: ") + failure.what());
      return;
    }
    emit configurationChanged();
    if (!configuration_.isUsable(configuration_.active)) {
      NativeRenderConfiguration repaired = configuration_;
      repaired.active = repaired.fallbackTarget();
      try {
        persist(repaired);
      } catch (const std::exception& failure) {
        setError(std::string(failure.what()));
        return;
      }
    }
    const NativeRenderConfiguration grouped = configuration_.withDefaultGroup();
    if (grouped != configuration_) {
      try {
        persist(grouped);
      } catch (const std::exception& failure) {
        setError(std::string(failure.what()));
      }
    }
    return;
  }
  std::optional<std::string> legacy;
  try {
    legacy = defaults_.string(legacyBridgeKey);
  } catch (...) {
  }
  try {
    if (legacy && !legacy->empty()) {
      NativeRenderConfiguration migrated = configuration_;
      NativeRenderServer server;
      server.name = "Comfy bridge";
      server.address = *legacy;
      migrated.active = "server:" + server.id;
      migrated.servers = {server};
      persist(migrated);
    } else {
      persist(configuration_.withDefaultGroup());
    }
  } catch (const std::exception& failure) {
    setError(std::string(failure.what()));
  }
}

}  // namespace vb
