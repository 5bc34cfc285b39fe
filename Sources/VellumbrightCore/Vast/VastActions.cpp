// Starting, stopping and destroying one instance of the account at the user's request.
#include "VellumbrightCore/Vast/VastActions.hpp"

#include <nlohmann/json.hpp>

#include "VellumbrightCore/Vast/NativeVast.hpp"

namespace vb {

std::optional<VastAction> vastAction(const std::string& text) {
  if (text == "start") return VastAction::start;
  if (text == "stop") return VastAction::stop;
  if (text == "destroy") return VastAction::destroy;
  return std::nullopt;
}

std::string text(VastAction action) {
  switch (action) {
    case VastAction::start:
      return "start";
    case VastAction::stop:
      return "stop";
    case VastAction::destroy:
      return "destroy";
  }
  return {};
}

void NativeVast::change(const VastInstance& instance, VastAction action) {
  auto turn = enter();
  const std::int64_t id = instance.id;
  if (action == VastAction::destroy) {
    // Never refused: waiting for another operation would keep a server billing.
    destroyInstance(id);
    forget({id}, "Deleted from Vellumbright.");
    return;
  }
  if (busy_ || setupBusy_) throw NativeFailure(anotherOperation);
  busy_ = true;
  const FlagHold hold{&busy_};
  bool present = false;
  for (const VastInstance& listed : instances())
    if (listed.id == id) present = true;
  if (!present) throw NativeFailure("Instance is no longer present in your Vast account.");
  const Document body = {{"state", action == VastAction::start ? "running" : "stopped"}};
  api("instances/" + std::to_string(id) + "/", "PUT", body, "v0");
}

}  // namespace vb
