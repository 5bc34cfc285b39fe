/*
 * Turns user actions into named analytics events and passes them on only with consent and a valid
 * name. record() is the single way out: workspace(), changed() and the delayed report of
 * textEdited() all end there, and it swallows exceptions so that callers are unaffected. Consent
 * is read again at each call, so a change applies to the next event and to reports still waiting.
 * pendingEdits holds the waiting report of each text control; it and the other namespace variables
 * are shared without a lock, so calls belong on one thread.
 */
#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"

#include <cstdlib>

#include <QDebug>
#include <nlohmann/json.hpp>

#include "Platform/UserDefaults.hpp"
#include "Vellumbright/StudioModel/SessionTimers.hpp"

namespace vb::VellumbrightAnalytics {
namespace {

bool configuredFlag = false;
std::map<std::string, std::shared_ptr<TaskControl>> pendingEdits;

// Takes its arguments by value because it outlives the call: references to the caller's strings
// would dangle after the first suspension. The timers are chosen in order: those passed in, then
// editTimers, then real time.
QCoro::Task<> reportEditLater(std::string event, std::string view, std::string control, std::string kind,
                              std::shared_ptr<TaskControl> task, std::shared_ptr<SessionTimers> timers) {
  if (!timers) timers = editTimers ? editTimers : std::make_shared<RealSessionTimers>();
  auto waiting = timers->sleep(0.8, task);
  const bool slept = co_await waiting;
  // A newer edit cancels this task, so only the last edit of a burst gets past this point.
  if (!slept || task->isCancelled()) co_return;
  record(event, view, control, kind);
  // record() runs sink, which may itself start a newer edit of the same control. Comparing the
  // task keeps that newer entry in the map.
  if (auto found = pendingEdits.find(control); found != pendingEdits.end() && found->second == task) {
    pendingEdits.erase(found);
  }
}

std::string cut(const std::string& text) {
  // Cut at 100 code points, never inside a UTF-8 sequence.
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a code point, so only the others are counted. With 101
    // two-byte characters, the lead byte at offset 200 finds count at 100 and the first 200 bytes
    // are returned.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == 100) return text.substr(0, i);
      ++count;
    }
  }
  return text;
}

}  // namespace

Context context;
Sink sink;
std::shared_ptr<SessionTimers> editTimers;

// An unanswered question counts as no. needsConsent() is what tells a missing answer from a stored
// refusal.
bool enabled() { return platform::UserDefaults::standard().boolean(consentKey).value_or(false); }

bool needsConsent() { return !platform::UserDefaults::standard().value(consentKey).has_value(); }

bool configured() { return configuredFlag; }

bool isTesting() { return std::getenv("VB_TESTING") != nullptr; }

void start() {
  if (!enabled() || configuredFlag || isTesting()) return;
  qInfo("Vellumbright analytics unavailable: missing analytics configuration");
}

void requestConsentIfNeeded() {}

// Accepts 1 to 40 characters: a lower-case letter, then lower-case letters, digits or underscores.
bool validEventName(const std::string& event) {
  if (event.empty() || event.size() > 40) return false;
  if (event[0] < 'a' || event[0] > 'z') return false;
  for (char c : event) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

std::optional<Parameters> parameters(const std::string& event, const std::string& view, const std::string& control,
                                     const std::string& kind, const std::optional<std::string>& value,
                                     const std::optional<std::string>& model, const std::optional<std::int64_t>& count,
                                     const std::optional<bool>& flag) {
  if (!validEventName(event)) return std::nullopt;
  Parameters result{{"view_name", cut(view)},
                    {"control_id", cut(control)},
                    {"control_type", cut(kind)},
                    {"event_schema", std::string("1")},
                    {"app_platform", std::string("linux")}};
  if (value) result["selection"] = cut(*value);
  // Only "none" and the chapter default are known until the model lists are wired in.
  if (model && (model->empty() || *model == "none")) result["model"] = model->empty() ? "chapter_default" : *model;
  if (count) result["item_count"] = std::max<std::int64_t>(0, *count);
  if (flag) result["option_enabled"] = std::string(*flag ? "true" : "false");
  if (context) {
    const auto counts = context();
    // Only these three keys are copied from the provider, so other keys it returns never become
    // parameters. Negative counts are raised to 0.
    for (const char* key : {"selected_take_count", "chapter_take_count", "connected_server_count"}) {
      if (auto found = counts.find(key); found != counts.end()) result[key] = std::max<std::int64_t>(0, found->second);
    }
  }
  return result;
}

void record(const std::string& event, const std::string& view, const std::string& control, const std::string& kind,
            const std::optional<std::string>& value, const std::optional<std::string>& model,
            const std::optional<std::int64_t>& count, const std::optional<bool>& flag) {
  // The context and sink callbacks run inside this block, so an exception from either is dropped
  // here too.
  try {
    // Checked before the parameters are built, so the context provider isn't called for an event
    // that would go nowhere.
    if (!enabled() || (!configuredFlag && !sink)) return;
    const auto built = parameters(event, view, control, kind, value, model, count, flag);
    if (!built) return;
    if (sink) sink(event, *built);
    if (!configuredFlag || isTesting()) return;
    // No package to hand the event to yet.
  } catch (...) {
  }
}

std::optional<std::string> workspaceID(const std::string& name) {
  if (name == "Takes") return "takes";
  if (name == "Assets") return "characters_objects";
  if (name == "Storyboards") return "storyboards";
  return std::nullopt;
}

void workspace(const std::string& name, const std::string& control) {
  const auto id = workspaceID(name);
  if (!id) return;
  record("view_" + *id, *id, control, "navigation");
}

void textEdited(const std::string& event, const std::string& view, const std::string& control,
                const std::string& kind, std::shared_ptr<SessionTimers> timers) {
  // The waiting report is dropped before consent is checked, so an edit made after sharing was
  // turned off also cancels the earlier one.
  if (auto found = pendingEdits.find(control); found != pendingEdits.end()) {
    found->second->cancel();
    pendingEdits.erase(found);
  }
  try {
    if (!enabled() || (!configuredFlag && !sink)) return;
  } catch (...) {
    return;
  }
  auto task = std::make_shared<TaskControl>();
  // Stored before the coroutine starts. It runs at once up to its first suspension, and if the
  // sleep ended immediately it would have to find its own entry to erase.
  pendingEdits[control] = task;
  reportEditLater(event, view, control, kind, task, std::move(timers));
}

void changed(const std::string& event, const std::string& view, const std::string& control, const std::string& kind,
             const std::optional<std::string>& selection) {
  record(event, view, control, kind, selection);
  // A workspace change makes two events: selecting "Assets" records change_workspace with that
  // selection, then view_characters_objects. Names that workspaceID() doesn't know give only the
  // first.
  if (event == "change_workspace" && selection) workspace(*selection, control);
}

}  // namespace vb::VellumbrightAnalytics
