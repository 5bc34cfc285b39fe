#pragma once
// Usage analytics: named events with a fixed set of parameters. Collection is opt-in, and no
// analytics package is chosen yet, so the layer is never configured and sends nothing; it keeps
// its checks so call sites stay as they will be.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace vb {
class SessionTimers;
}

namespace vb::VellumbrightAnalytics {

inline constexpr const char* consentKey = "desktop.analyticsConsent.v1";

using Value = std::variant<std::string, std::int64_t>;
using Parameters = std::map<std::string, Value>;
using Context = std::function<std::map<std::string, std::int64_t>()>;

// The count provider the main window installs; none until then.
extern Context context;

// Where events go while sharing is on, besides the package once there is one (tests watch here).
using Sink = std::function<void(const std::string& event, const Parameters& parameters)>;
extern Sink sink;
// The clock that times text-input reports; real time unless replaced.
extern std::shared_ptr<SessionTimers> editTimers;

bool enabled();
bool needsConsent();
bool configured();
bool isTesting();

// Configures the package when sharing is on; without a package's configuration it logs that
// analytics is unavailable and does nothing else.
void start();
// Waits until an analytics package is chosen: shows nothing.
void requestConsentIfNeeded();

bool validEventName(const std::string& event);
// The parameters an event would carry, or none when it would be dropped by its name.
std::optional<Parameters> parameters(const std::string& event, const std::string& view, const std::string& control,
                                     const std::string& kind, const std::optional<std::string>& value = std::nullopt,
                                     const std::optional<std::string>& model = std::nullopt,
                                     const std::optional<std::int64_t>& count = std::nullopt,
                                     const std::optional<bool>& flag = std::nullopt);

// Never fails towards the caller.
void record(const std::string& event, const std::string& view, const std::string& control, const std::string& kind,
            const std::optional<std::string>& value = std::nullopt, const std::optional<std::string>& model = std::nullopt,
            const std::optional<std::int64_t>& count = std::nullopt, const std::optional<bool>& flag = std::nullopt);

// "Takes" -> "takes", "Assets" -> "characters_objects", "Storyboards" -> "storyboards".
std::optional<std::string> workspaceID(const std::string& name);
void workspace(const std::string& name, const std::string& control);

// What a text-input binding does after it wrote a new value through: one report once typing has
// paused for 0.8 seconds (a newer edit replaces the waiting one), never with the text itself.
// The pause is timed on `timers` when given (a view passes its studio's), else on `editTimers`.
void textEdited(const std::string& event, const std::string& view, const std::string& control,
                const std::string& kind, std::shared_ptr<SessionTimers> timers = nullptr);

// What a reporting binding does after it wrote a new value through: records the change with the
// selection derived from the value.
void changed(const std::string& event, const std::string& view, const std::string& control, const std::string& kind,
             const std::optional<std::string>& selection);

}  // namespace vb::VellumbrightAnalytics
