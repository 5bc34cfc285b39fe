#pragma once
// What the render review sheet decides from its state, apart from any widget: the saved render
// choices, the options one review and one submission use, the seed's reading, the rendering
// target's entries and labels, and the texts of the header and the footer. Plain values and
// pure functions, so the sheet, its tests and the benchmarks share one set of rules.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "VellumbrightCore/RenderQueue/NativeRenderPreview.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderRecords.hpp"

namespace vb {
namespace platform {
class UserDefaults;
}
struct NativeRenderConfiguration;

// The choices of the sheet that outlive it, each under its own `native.render.*` key. Read as
// stored: a value of another type than the field's counts as never written; nothing is clamped.
struct RenderReviewSettings {
  double megapixels = 0.98;
  std::string aspect;
  std::string refSize = "max";
  bool lightning = true;
  bool freeVram = false;
  bool includeObjects = true;
  bool includeStyles = false;
  std::string linkedSubjectsMode = "take";
  std::string soundEffectsMode = "take";
  bool removeRenderedMusic = true;
  std::string seed;
  std::string target;
  std::string higgsfieldModel = "seedance-2.5";
  std::string higgsfieldResolution = "720p";
  std::string heygenResolution;  // HeyGen's default resolution unless stored
  std::string falModel = "fal/seedance-2.0";
  std::string falResolution = "720p";
  std::string dezeZerivModel = "dezezeriv/seedance-2-5-safari";
  std::string dezeZerivResolution = "720p";

  RenderReviewSettings();
  bool operator==(const RenderReviewSettings&) const = default;

  static RenderReviewSettings load(const platform::UserDefaults& defaults);
  // Writes the keys whose values differ from `before`, and only those.
  void saveChanges(platform::UserDefaults& defaults, const RenderReviewSettings& before) const;
};

// The identity of one review pass: equal field by field; the hash covers the item count, every
// item, then the options.
struct RenderReviewKey {
  std::vector<NativeRenderItem> items;
  NativeRenderOptions options;
  bool operator==(const RenderReviewKey&) const = default;
};

struct RenderReviewKeyHash {
  std::size_t operator()(const RenderReviewKey& key) const noexcept;
};

// One entry of the rendering-target picker; a divider has no value.
struct RenderTargetEntry {
  std::string text;
  std::string value;
  bool divider = false;
  bool operator==(const RenderTargetEntry&) const = default;
};

// The footer's status line: which form it takes and its text.
struct RenderReviewStatus {
  enum class Kind { working, error, message, failing, reviewing, ready };
  Kind kind = Kind::ready;
  std::string text;
  bool operator==(const RenderReviewStatus&) const = default;
};

namespace RenderReviewRules {

// The seed that reaches the options: spaces and tabs trimmed, an optional "+", digits only, at
// most 4294967295; "-" only before zeros (0). Anything else, and blank text, is no seed.
std::optional<std::uint32_t> readSeed(std::string_view text);
// The seed as typed is one Start Rendering accepts: an optional sign, at least one digit, at
// most 4294967295, "-" only before zeros; no spaces.
bool seedIsValid(std::string_view text);

// `target` when set, else the configuration's active target.
std::string effectiveTarget(const std::string& target, const NativeRenderConfiguration& configuration);

// The takes of `takeIDs` that render from their 3-D stage video, in `takeIDs` order.
std::vector<std::string> threeDTakes(const std::vector<std::string>& takeIDs, const std::string& basis,
                                     const std::set<std::string>& stageTakes, const std::set<std::string>& stageBasis);

// The options of the batch, for `effective` as the effective target.
NativeRenderOptions options(const RenderReviewSettings& settings, const std::string& basis,
                            const std::set<std::string>& stageTakes, const std::string& effective);

// "Render 3 Takes"; "SUBMIT TO FAL".
std::string title(std::size_t takes);
std::string caption(const std::string& effective);

// The display name of a target, as the picker's default entry shows it.
std::string label(const NativeRenderConfiguration& configuration, const std::string& target);
// The picker's entries in order: the default, the enabled servers, the groups, a divider and the
// four cloud services.
std::vector<RenderTargetEntry> targetEntries(const NativeRenderConfiguration& configuration);

// The previews of `items` that report an error, in item order; items without a preview are skipped.
std::vector<const NativeRenderPreview*> failing(const std::vector<NativeRenderItem>& items,
                                                const std::map<std::string, NativeRenderPreview>& previews);
// Replaces `previews` with `returned`, keyed by take id.
void keyPreviews(std::map<std::string, NativeRenderPreview>& previews, std::vector<NativeRenderPreview> returned);

// "2 takes need attention before rendering: Take 4, Take 9."
std::string failingLine(const std::vector<const NativeRenderPreview*>& failing);
// "3 take(s) ready. Server charges apply."
std::string readyLine(std::size_t items, const std::string& effective);

struct FooterState {
  bool submitting = false;
  bool exporting = false;
  bool loading = false;
  std::optional<std::string> error;
  std::optional<std::string> message;
  std::size_t items = 0;
  std::string effective;
};
RenderReviewStatus status(const FooterState& state, const std::vector<const NativeRenderPreview*>& failing);

// "Exported 2 take folders to out/Moby – Chapter 1." with the skipped takes after it.
std::string exportMessage(std::size_t folders, const std::string& chosen, const std::string& folder,
                          const std::vector<std::string>& skipped);
// "Exported 2 take(s) for rendering to out/Moby – Chapter 1."
std::string exportActivity(std::size_t folders, const std::string& chosen, const std::string& folder);

}  // namespace RenderReviewRules
}  // namespace vb
