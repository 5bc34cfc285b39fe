// The billing rules of the hosted video services whose entries carry a list or credit price:
// HeyGen, fal and DezeZeriv. They read the finished render job the same way, so the reading
// lives here once; each service's price and wording stay with its rule.
#include <cmath>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Platform/Uuid.hpp"
#include "VellumbrightCore/Billing/NativeCostRecords.hpp"
#include "VellumbrightCore/Billing/NativeMeter.hpp"
#include "VellumbrightCore/CloudProviders/NativeDezeZeriv.hpp"
#include "VellumbrightCore/CloudProviders/NativeFal.hpp"
#include "VellumbrightCore/CloudProviders/NativeHeyGen.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"

namespace vb {

namespace {

using nlohmann::json;

using fields::number;
using fields::text;
using fields::wholeNumber;

// The video entry of one finished cloud render, with what every service's rule reads alike:
// when it ended, the chapter, take and run, and the film it made.
NativeBillingEntry renderEntry(const json& job, const json& plan, double now, const std::string& provider,
                               std::string model, double units, double usd) {
  double at = now;
  if (auto completed = number(job, "completedAt")) at = *completed;
  else if (auto checked = number(job, "checkedAt")) at = *checked;
  NativeBillingEntry entry(platform::Uuid::makeLower(), at, NativeMeter::sessionID(), NativeCostStep::video,
                           NativeDataLocation::cloud, provider, std::move(model), units, "video seconds",
                           units > 0 ? usd / units : 0, usd);
  entry.chapterID = text(job, "chapter");
  entry.takeID = text(job, "take");
  entry.runID = text(job, "runID");
  if (text(job, "status") == std::optional<std::string>("completed")) entry.filmSeconds = number(plan, "duration");
  return entry;
}

}  // namespace

NativeBillingEntry NativeHeyGen::billingEntry(const json& job, const json& plan, double now) {
  const double usd = number(plan, "listPriceUSD").value_or(0);
  NativeBillingEntry entry =
      renderEntry(job, plan, now, name, std::string(modelName) + " " + text(plan, "resolution").value_or(""),
                  wholeNumber(plan, "billedSeconds").value_or(0), usd);
  entry.detail = fmt::format("List price ({}); check HeyGen’s billing for the actual charge", checked);
  return entry;
}

NativeBillingEntry NativeFal::billingEntry(const json& job, const json& plan, double now) {
  const std::optional<std::string> id = text(plan, "model");
  const auto found = model(id);
  const std::string label = found ? found->name : id.value_or("");
  NativeBillingEntry entry = renderEntry(job, plan, now, name, label + " " + text(plan, "resolution").value_or(""),
                                         wholeNumber(plan, "billedSeconds").value_or(0),
                                         number(plan, "listPriceUSD").value_or(0));
  entry.detail = fmt::format("List price ({}); check fal’s billing for the actual charge", checked);
  return entry;
}

bool NativeDezeZerivBrowser::uses(const json& plan) {
  const std::optional<std::string> model = text(plan, "model");
  if (!model || (*model != modelID && *model != "dezezeriv/seedance-2-5")) return false;
  return text(plan, "omniRoute") == std::optional<std::string>(route);
}

NativeBillingEntry NativeDezeZeriv::billingEntry(const json& job, const json& plan, double now) {
  const std::optional<std::string> id =
      NativeDezeZerivBrowser::uses(plan) ? std::optional<std::string>(NativeDezeZerivBrowser::modelID)
                                         : text(plan, "model");
  const auto found = videoModel(id);
  const std::string label = found ? found->name : text(plan, "model").value_or("");
  const double credits = number(job, "omniCredits").value_or(0);
  // Rounded to four decimals, halves away from zero, as the Max pack price is quoted.
  const double usd = std::round(credits * usdPerCredit * 10000) / 10000;
  NativeBillingEntry entry = renderEntry(job, plan, now, name, label + " " + text(plan, "resolution").value_or(""),
                                         wholeNumber(plan, "billedSeconds").value_or(0), usd);
  const double whole = std::trunc(credits);
  entry.detail = fmt::format("{:.0f} DezeZeriv credit{} charged, at ${} a credit (DezeZeriv’s Max pack rate)", whole,
                             whole == 1 ? "" : "s", usdPerCredit);
  return entry;
}

}  // namespace vb
