#pragma once
// Render billing: every finished render job becomes one ledger entry, once. Cloud jobs are billed
// by their service's own rule; jobs on bridge servers by the server time they held alone, priced
// at the rented instance's hourly rate (the user's own machines cost nothing).
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "VellumbrightCore/Billing/NativeCostRecords.hpp"

namespace vb {

class NativeEngine;
struct NativeRenderConfiguration;

// The hosted video services whose jobs are billed by their own rule.
inline const std::set<std::string, std::less<>> requestProviders{"higgsfield", "heygen", "fal", "dezezeriv"};

// The id of a render job's entry: one per job, so a job whose mark was lost is never billed twice.
std::string renderBillingID(const std::string& jobID);

// Bills every unbilled render job that has ended and marks it with `billedAt`. `hourly` maps a
// rented instance id to its US dollars per hour. Returns the number of entries recorded; store
// failures end the pass and are thrown.
std::int64_t recordRenderBilling(NativeEngine& engine, const NativeRenderConfiguration& configuration,
                                 const std::map<std::int64_t, double>& hourly);

// Job id -> seconds of server time the job held alone: jobs that overlap on one server share
// it, so no second is counted twice. Never fails.
std::map<std::string, double> serverShares(const std::vector<nlohmann::json>& jobs);

// The entry of a finished Higgsfield render: Higgsfield's own estimate for the account when the
// job has one, else the plan's list price. `now` dates a job without completion or check time.
NativeBillingEntry higgsfieldEntry(const nlohmann::json& job, const nlohmann::json& plan, double now);

}  // namespace vb
