#pragma once
// The render targets in force for the whole studio: loaded once from the user defaults when the
// model is made, and written back through `persist` on every change. Main thread only.
#include <optional>
#include <string>

#include <QObject>

#include "VellumbrightCore/Services/NativeRenderConfiguration.hpp"

namespace vb {
namespace platform {
class UserDefaults;
}

class RenderServerModel : public QObject {
  Q_OBJECT
 public:
  // The key earlier versions kept their single bridge address under.
  static constexpr const char* legacyBridgeKey = "native.comfyURL";

  // Loads the stored targets from `defaults` (the standard ones when none is given); a problem
  // leaves its sentence in `error`.
  explicit RenderServerModel(platform::UserDefaults* defaults = nullptr, QObject* parent = nullptr);

  const NativeRenderConfiguration& configuration() const { return configuration_; }
  // Changes what readers see; nothing is stored.
  void setConfiguration(NativeRenderConfiguration configuration);
  const std::optional<std::string>& error() const { return error_; }
  void setError(std::optional<std::string> error);

  // Stores `configuration` and makes it the one in force; clears `error`. Throws when it cannot
  // be stored, and then nothing changed.
  void persist(const NativeRenderConfiguration& configuration);

 signals:
  void configurationChanged();
  void errorChanged();

 private:
  void load();

  platform::UserDefaults& defaults_;
  NativeRenderConfiguration configuration_;
  std::optional<std::string> error_;
};

}  // namespace vb
