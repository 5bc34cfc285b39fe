#pragma once
// What preparing a script chapter's audio will cost: finding the dialog with the script model,
// and speaking it into one track with one Gemini voice. Pure; nothing here fails.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Clock.hpp"
#include "VellumbrightCore/Billing/NativeCostRecords.hpp"
#include "VellumbrightCore/ScriptMode/NativeScriptRecords.hpp"
#include "VellumbrightCore/Voices/NativeNarration.hpp"

namespace vb {

// The estimate of finding a script's dialog.
struct NativeScriptModeEstimate {
  long long sections = 0;              // one request each
  std::optional<double> writingUSD;    // none when the model has no known price
  std::string pricingNote;

  // "Find the dialog", with the one writing line.
  NativeCostEstimate costEstimate(const std::optional<std::string>& bookID, const std::string& model) const;
  bool operator==(const NativeScriptModeEstimate&) const = default;
};

namespace NativeScriptMode {

// Finding the dialog of `script` with `model`, priced at `at` (seconds since 1970).
NativeScriptModeEstimate estimate(std::string_view script, const std::string& model, double at);
// Speaking `lines` into the dialog track, priced at `at`.
NativeNarrationEstimate trackEstimate(const std::vector<NativeScriptDialogLine>& lines, double at);
// "Generate dialog track", priced at `now()`.
NativeCostEstimate trackCost(const std::vector<NativeScriptDialogLine>& lines, const std::optional<std::string>& bookID,
                             const platform::NowFunction& now = platform::Clock::now);
// "Prepare chapter audio": finding the dialog when `dialog` is none (then the track is priced as
// the whole script spoken, with a low figure of 0.3 of that), then the track; priced at `now()`.
NativeCostEstimate prepareCost(std::string_view script, const std::optional<std::vector<NativeScriptDialogLine>>& dialog,
                               const std::string& model, const std::optional<std::string>& bookID,
                               const platform::NowFunction& now = platform::Clock::now);

}  // namespace NativeScriptMode

}  // namespace vb
