#pragma once
// The DezeZeriv video service: its render-server entry, and what a feature says, and posts, when
// the user has not signed in.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Platform/Clock.hpp"
#include "VellumbrightCore/CloudProviders/NativeProviderBase.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {

struct NativeRenderServer;
struct NativeBillingEntry;

// A video model offered for DezeZeriv renders.
struct NativeDezeZerivVideoModel {
  std::string id;    // kept in render plans and settings
  std::string slug;  // DezeZeriv's model name, sent in generation requests
  std::string name;
  std::vector<std::string> resolutions;
  std::string defaultResolution;
  std::vector<std::string> aspects;

  bool operator==(const NativeDezeZerivVideoModel&) const = default;
};

struct NativeDezeZeriv {
  static constexpr const char* provider = "dezezeriv";
  // The vault account of the user's sign-in.
  static constexpr const char* account = "dezezeriv";
  static constexpr const char* serverID = "dezezeriv";
  static constexpr const char* target = "server:dezezeriv";
  static constexpr const char* name = "DezeZeriv";
  static constexpr int defaultMaxJobs = 3;
  // The day the credit prices were last checked.
  static constexpr const char* checked = "October 24, 2026";
  // US dollars per credit: the Max pack rate (what billing charges, and the low end of
  // estimates) and the high end of the per-credit range estimates show.
  static constexpr double usdPerCredit = 0.0121;
  static constexpr double usdPerCreditHigh = 0.015;
  // The API root, a setting with the service's public address as its default.
  static constexpr NativeProviderBase api{NativeService::dezeZeriv};

  // Posted on the default notification centre with the message as its object; the studio
  // answers it with its sign-in prompt.
  static constexpr const char* signInNeeded = "NativeDezeZerivSignInNeeded";

  // The render-server entry under which this service's renders are queued.
  static NativeRenderServer server(int maxJobs);

  static std::string missingMessage(const std::string& feature);
  // Posts `signInNeeded` with `missingMessage(feature)` and returns the failure for the caller to throw.
  static NativeFailure missing(const std::string& feature);

  // The video models offered for renders, in the order shown. The first is the browser-session
  // model, which the tool endpoint refuses.
  static const std::vector<NativeDezeZerivVideoModel>& videoModels();
  static std::optional<NativeDezeZerivVideoModel> videoModel(const std::optional<std::string>& id);

  // The ledger entry of a finished DezeZeriv render: the credits the job used (`omniCredits`) at
  // the Max pack rate. `now` dates a job that holds neither completion nor check time. Never fails.
  static NativeBillingEntry billingEntry(const nlohmann::json& job, const nlohmann::json& plan,
                                         double now = platform::Clock::now());

  // Checks a planned take against the model and writes its provider fields into the plan.
  static void annotate(nlohmann::json& plan, const std::string& model, const std::optional<std::string>& resolution);
};

// The path through the user's signed-in browser session.
struct NativeDezeZerivBrowser {
  // The mark render planning writes into a job's `omniRoute` when the job takes this path.
  static constexpr const char* route = "studio-seedance-2-5";
  static constexpr const char* modelID = "dezezeriv/seedance-2-5-safari";
  // The plan goes through the browser session: its model is one of the two Seedance 2.5 ids and
  // its `omniRoute` is `route`. Never fails.
  static bool uses(const nlohmann::json& plan);
  // The pictures a browser-session render uploads: the plan's `references`, then its `keyframe`
  // and `endKeyframe` when their `file` is not already among the references.
  static std::vector<nlohmann::json> images(const nlohmann::json& plan);
};

}  // namespace vb
