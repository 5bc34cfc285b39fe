/*
 * Turns the stored render choices and the current render configuration into render options, a list
 * of targets to pick from, and the texts shown while takes are reviewed, submitted or exported.
 * Loading and saving walk the settings through one visitor. A target string steers much of the
 * rest: effectiveTarget replaces an empty one by the configured default, and options, caption and
 * readyLine compare such a resolved target with the cloud providers. Previews are keyed by take,
 * narrowed to the failing ones and then worded by status. No state is kept here between calls.
 */
#include "Vellumbright/RenderViews/RenderReviewRules.hpp"

#include <algorithm>
#include <functional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Platform/UserDefaults.hpp"
#include "VellumbrightCore/CloudProviders/NativeDezeZeriv.hpp"
#include "VellumbrightCore/CloudProviders/NativeFal.hpp"
#include "VellumbrightCore/CloudProviders/NativeHeyGen.hpp"
#include "VellumbrightCore/CloudProviders/NativeHiggsfield.hpp"
#include "VellumbrightCore/Services/NativeRenderConfiguration.hpp"

namespace vb {
namespace {

using platform::UserDefaults;

// Every saved choice with its key, so reading and writing cannot drift apart.
template <class Visit>
void eachSetting(RenderReviewSettings& s, Visit&& visit) {
  // The order must be the same on each call, because saveChanges pairs two passes by position. A
  // field has to be a double, bool or std::string to match a readInto overload. Renaming a key
  // orphans the value stored under the old one, so the default comes back.
  visit("native.render.megapixels", s.megapixels);
  visit("native.render.aspect", s.aspect);
  visit("native.render.refSize", s.refSize);
  visit("native.render.lightning", s.lightning);
  visit("native.render.freeVram", s.freeVram);
  visit("native.render.includeObjects", s.includeObjects);
  visit("native.render.includeStyles", s.includeStyles);
  visit("native.render.linkedSubjectsMode", s.linkedSubjectsMode);
  visit("native.render.soundEffectsMode", s.soundEffectsMode);
  visit("native.render.removeRenderedMusic", s.removeRenderedMusic);
  visit("native.render.seed", s.seed);
  visit("native.render.target", s.target);
  visit("native.render.higgsfieldModel", s.higgsfieldModel);
  visit("native.render.higgsfieldResolution", s.higgsfieldResolution);
  visit("native.render.heygenResolution", s.heygenResolution);
  visit("native.render.falModel", s.falModel);
  visit("native.render.falResolution", s.falResolution);
  visit("native.render.dezeZerivModel", s.dezeZerivModel);
  visit("native.render.dezeZerivResolution", s.dezeZerivResolution);
}

// A missing value or one of another type leaves the field untouched, so the default already in it
// stands. Whole numbers count too: a stored 1 reads as 1.0.
void readInto(const UserDefaults& defaults, const char* key, double& field) {
  const auto value = defaults.value(key);
  if (value && value->is_number()) field = value->get<double>();
}
void readInto(const UserDefaults& defaults, const char* key, bool& field) {
  // Only a real boolean is taken; a stored 1 or "true" keeps the default.
  const auto value = defaults.value(key);
  if (value && value->is_boolean()) field = value->get<bool>();
}
void readInto(const UserDefaults& defaults, const char* key, std::string& field) {
  const auto value = defaults.value(key);
  if (value && value->is_string()) field = value->get<std::string>();
}

bool spaceOrTab(char c) { return c == ' ' || c == '\t'; }

// Digits only, at most 4294967295.
std::optional<std::uint32_t> digits(std::string_view text) {
  // Makes a lone "+" or "-" no number, since signedSeed passes on what follows the sign.
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps the value under 2^32 before the next multiplication, so 64
    // bits cannot overflow however long the text is. 4294967296 fails on its last digit, while
    // leading zeros do no harm: "007" gives 7.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// The shared reading of a seed without surrounding blanks.
std::optional<std::uint32_t> signedSeed(std::string_view text) {
  // One sign at most is accepted, as digits refuses a second: "+5" gives 5, "-0" gives 0, "-5" and
  // "+-5" give none.
  if (!text.empty() && text.front() == '+') return digits(text.substr(1));
  if (!text.empty() && text.front() == '-') {
    const auto value = digits(text.substr(1));
    if (value && *value == 0) return 0;
    return std::nullopt;
  }
  return digits(text);
}

// The resolution is saved apart from the model, so it may be one this model does not offer; then
// the model's own default replaces it. The result is the model id followed by the resolution.
template <class Model>
std::pair<std::string, std::string> cloudFields(const Model& model, const std::string& resolution) {
  const auto& offered = model.resolutions;
  const bool fits = std::find(offered.begin(), offered.end(), resolution) != offered.end();
  return {model.id, fits ? resolution : model.defaultResolution};
}

// An unknown model id falls back to the first model on offer. None comes back only when the list
// is empty, and options then leaves the cloud fields alone.
template <class Model>
std::optional<Model> orFirst(std::optional<Model> found, const std::vector<Model>& all) {
  if (found) return found;
  if (all.empty()) return std::nullopt;
  return all.front();
}

}  // namespace

RenderReviewSettings::RenderReviewSettings() : heygenResolution(NativeHeyGen::defaultResolution) {}

// Values are taken as stored, without checking that a model or resolution still exists; options
// does that when it builds the request.
RenderReviewSettings RenderReviewSettings::load(const UserDefaults& defaults) {
  RenderReviewSettings settings;
  eachSetting(settings, [&](const char* key, auto& field) { readInto(defaults, key, field); });
  return settings;
}

// Writes just the keys whose value differs from `before`, so a default the user never touched is
// not stored. The copies exist because eachSetting needs mutable references.
void RenderReviewSettings::saveChanges(UserDefaults& defaults, const RenderReviewSettings& before) const {
  RenderReviewSettings now = *this;
  RenderReviewSettings old = before;
  std::vector<std::pair<const char*, nlohmann::json>> changes;
  eachSetting(now, [&](const char* key, auto& field) { changes.emplace_back(key, nlohmann::json(field)); });
  std::size_t index = 0;
  eachSetting(old, [&](const char*, auto& field) {
    // The type is compared as well because nlohmann::json treats 1 and 1.0 as equal.
    if (changes[index].second == nlohmann::json(field) && changes[index].second.type() == nlohmann::json(field).type()) {
      // A null key marks the setting as unchanged, and the loop below skips it. Erasing the entry
      // instead would shift the positions that `index` relies on.
      changes[index].first = nullptr;
    }
    ++index;
  });
  for (const auto& [key, value] : changes) {
    if (key) defaults.set(key, value);
  }
}

// Items are mixed in sequence, so their order counts, as do the options. A field that takes part
// in the hash must also take part in equality, or equal keys could land in different buckets.
std::size_t RenderReviewKeyHash::operator()(const RenderReviewKey& key) const noexcept {
  std::size_t seed = std::hash<std::size_t>()(key.items.size());
  const auto mix = [&seed](std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2); };
  const std::hash<NativeRenderItem> itemHash;
  for (const auto& item : key.items) mix(itemHash(item));
  mix(std::hash<NativeRenderOptions>()(key.options));
  return seed;
}

namespace RenderReviewRules {

// Blank and malformed text both give none, so the result alone does not tell them apart. Newlines
// are not trimmed: "7" followed by one is refused.
std::optional<std::uint32_t> readSeed(std::string_view text) {
  while (!text.empty() && spaceOrTab(text.front())) text.remove_prefix(1);
  while (!text.empty() && spaceOrTab(text.back())) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  return signedSeed(text);
}

// Judges the text as it stands, without trimming: " 7" is not valid here, although readSeed reads
// it as 7. Empty text is not valid either.
bool seedIsValid(std::string_view text) { return signedSeed(text).has_value(); }

std::string effectiveTarget(const std::string& target, const NativeRenderConfiguration& configuration) {
  return target.empty() ? configuration.active : target;
}

// With takes a, b, c, stageTakes {a, b} and stageBasis {b}, basis "stage" gives a and b,
// "storyboard" gives nothing, and any other basis gives b. The result keeps the order of takeIDs.
std::vector<std::string> threeDTakes(const std::vector<std::string>& takeIDs, const std::string& basis,
                                     const std::set<std::string>& stageTakes, const std::set<std::string>& stageBasis) {
  std::vector<std::string> chosen;
  if (basis == "storyboard") return chosen;
  for (const auto& id : takeIDs) {
    if (!stageTakes.count(id)) continue;
    if (basis == "stage" || stageBasis.count(id)) chosen.push_back(id);
  }
  return chosen;
}

// `effective` must already be resolved through effectiveTarget. A target that matches no cloud
// provider leaves cloudModel and cloudResolution as constructed.
NativeRenderOptions options(const RenderReviewSettings& s, const std::string& basis,
                            const std::set<std::string>& stageTakes, const std::string& effective) {
  NativeRenderOptions o;
  o.megapixels = s.megapixels;
  o.aspect = s.aspect;
  o.refImageSize = s.refSize;
  o.seed = readSeed(s.seed);
  o.lightning = s.lightning;
  o.freeVram = s.freeVram;
  o.includeObjects = s.includeObjects;
  o.includeStyleReferences = s.includeStyles;
  // Three outcomes: without stage takes the stage video is off whatever the basis; basis "take"
  // leaves the value empty, so nothing is forced for the whole batch; any other basis forces it on
  // for "stage" and off otherwise.
  if (stageTakes.empty()) {
    o.useStageVideo = false;
  } else if (basis == "take") {
    o.useStageVideo = std::nullopt;
  } else {
    o.useStageVideo = basis == "stage";
  }
  o.removeRenderedMusic = s.removeRenderedMusic;
  // "take" leaves the option at its initial value, here and in the next line. The next test is
  // inverted because that option suppresses: "off" sets it to true, "on" to false.
  if (s.soundEffectsMode != "take") o.includeSoundEffects = s.soundEffectsMode == "on";
  if (s.linkedSubjectsMode != "take") o.suppressLinkedSceneSubjects = s.linkedSubjectsMode == "off";

  const auto apply = [&o](const std::pair<std::string, std::string>& fields) {
    o.cloudModel = fields.first;
    o.cloudResolution = fields.second;
  };
  if (effective == NativeHiggsfield::target) {
    if (auto model = orFirst(NativeHiggsfield::model(s.higgsfieldModel), NativeHiggsfield::models())) {
      apply(cloudFields(*model, s.higgsfieldResolution));
    }
  }
  if (effective == NativeFal::target) {
    if (auto model = orFirst(NativeFal::model(s.falModel), NativeFal::models())) apply(cloudFields(*model, s.falResolution));
  }
  if (effective == NativeDezeZeriv::target) {
    if (auto model = orFirst(NativeDezeZeriv::videoModel(s.dezeZerivModel), NativeDezeZeriv::videoModels())) {
      apply(cloudFields(*model, s.dezeZerivResolution));
    }
  }
  if (effective == NativeHeyGen::target) {
    // The model id is fixed for this provider, so only the resolution needs checking.
    const auto& offered = NativeHeyGen::resolutions();
    const bool fits = std::find(offered.begin(), offered.end(), s.heygenResolution) != offered.end();
    o.cloudModel = NativeHeyGen::modelID;
    o.cloudResolution = fits ? s.heygenResolution : std::string(NativeHeyGen::defaultResolution);
  }
  return o;
}

std::string title(std::size_t takes) { return fmt::format("Render {} Take{}", takes, takes == 1 ? "" : "s"); }

std::string caption(const std::string& effective) {
  if (effective == NativeHiggsfield::target) return "SUBMIT TO HIGGSFIELD";
  if (effective == NativeHeyGen::target) return "SUBMIT TO HEYGEN";
  if (effective == NativeFal::target) return "SUBMIT TO FAL";
  if (effective == NativeDezeZeriv::target) return "SUBMIT TO DEZEZERIV";
  return "SUBMIT TO COMFY-BRIDGE";
}

std::string label(const NativeRenderConfiguration& configuration, const std::string& target) {
  if (target.rfind("server:", 0) == 0) {
    for (const auto& server : configuration.renderServers()) {
      // The whole target is compared, prefix included. An id that is no longer among the render
      // servers gets the plain "Server".
      if ("server:" + server.id == target) return server.name;
    }
    return "Server";
  }
  if (target.rfind("group:", 0) == 0) {
    // Skips the six characters of "group:", so "group:Farm" reads "Group Farm".
    std::string text = "Group " + target.substr(6);
    // Tested first, so a waiting group never gets the second remark as well.
    if (configuration.isWaitingGroup(target)) {
      text += " (waiting for servers)";
    } else if (configuration.candidates(target).empty()) {
      text += " (no enabled server)";
    }
    return text;
  }
  return "not set";
}

std::vector<RenderTargetEntry> targetEntries(const NativeRenderConfiguration& configuration) {
  std::vector<RenderTargetEntry> entries;
  // The empty id is what effectiveTarget resolves to the configured default, so this choice
  // follows later changes of that default.
  entries.push_back({"Use default \u00b7 " + label(configuration, configuration.active), "", false});
  for (const auto& server : configuration.servers) {
    // Disabled servers are left out, so a saved target naming one has no entry in the list.
    if (server.enabled) entries.push_back({"Server \u00b7 " + server.name, "server:" + server.id, false});
  }
  for (const auto& group : configuration.groups()) entries.push_back({"Group \u00b7 " + group, "group:" + group, false});
  // A row with neither text nor target, told apart by its flag. Its id equals that of the default
  // entry, so a search by id has to check the flag or stop at the first match.
  entries.push_back({"", "", true});
  entries.push_back({"fal \u00b7 cloud API", NativeFal::target, false});
  entries.push_back({"Higgsfield \u00b7 cloud API", NativeHiggsfield::target, false});
  entries.push_back({"HeyGen \u00b7 cloud API", NativeHeyGen::target, false});
  entries.push_back({"DezeZeriv \u00b7 cloud API", NativeDezeZeriv::target, false});
  return entries;
}

// Follows the order of `items`; an item without a preview is not counted as failing. The pointers
// lead into `previews`, so they must not be used after keyPreviews has cleared that map.
std::vector<const NativeRenderPreview*> failing(const std::vector<NativeRenderItem>& items,
                                                const std::map<std::string, NativeRenderPreview>& previews) {
  std::vector<const NativeRenderPreview*> found;
  for (const auto& item : items) {
    const auto preview = previews.find(item.takeID);
    if (preview != previews.end() && preview->second.error) found.push_back(&preview->second);
  }
  return found;
}

void keyPreviews(std::map<std::string, NativeRenderPreview>& previews, std::vector<NativeRenderPreview> returned) {
  previews.clear();
  for (auto& preview : returned) {
    // The id is copied out before the preview, which holds it, is moved. If a take was returned
    // twice, the later preview wins.
    std::string id = preview.takeID;
    previews.insert_or_assign(std::move(id), std::move(preview));
  }
}

std::string failingLine(const std::vector<const NativeRenderPreview*>& failing) {
  std::string takes;
  for (const auto* preview : failing) {
    if (!takes.empty()) takes += ", ";
    takes += fmt::format("Take {}", preview->number);
  }
  // Noun and verb change together: "1 take needs attention before rendering: Take 3." or "2 takes
  // need attention before rendering: Take 3, Take 7."
  return fmt::format("{} take{} attention before rendering: {}.", failing.size(),
                     failing.size() == 1 ? " needs" : "s need", takes);
}

std::string readyLine(std::size_t items, const std::string& effective) {
  const char* note = "Server charges apply.";
  if (effective == NativeHiggsfield::target) {
    note = "Higgsfield charges each take.";
  } else if (effective == NativeHeyGen::target) {
    note = "HeyGen charges each take.";
  } else if (effective == NativeFal::target) {
    note = "fal charges each take.";
  } else if (effective == NativeDezeZeriv::target) {
    note = "DezeZeriv charges credits for each take, or nothing while your plan includes it.";
  }
  return fmt::format("{} take(s) ready. {}", items, note);
}

// The order of the tests is the priority. Running work hides an older error or message, and
// exporting wins if both flags are set. Failing takes come before `loading`, so known failures
// stay visible during another review.
RenderReviewStatus status(const FooterState& state, const std::vector<const NativeRenderPreview*>& failing) {
  using Kind = RenderReviewStatus::Kind;
  if (state.submitting || state.exporting) {
    return {Kind::working, state.exporting ? "Exporting take folders\u2026" : "Adding takes to the render queue\u2026"};
  }
  if (state.error) return {Kind::error, *state.error};
  if (state.message) return {Kind::message, *state.message};
  if (!failing.empty()) return {Kind::failing, failingLine(failing)};
  if (state.loading) return {Kind::reviewing, "Reviewing\u2026"};
  return {Kind::ready, readyLine(state.items, state.effective)};
}

// Skipped notes are joined by spaces alone, so each must bring its own punctuation: 2 folders,
// "Out", "Ch1" and {"Take 4."} give "Exported 2 take folders to Out/Ch1. Skipped: Take 4."
std::string exportMessage(std::size_t folders, const std::string& chosen, const std::string& folder,
                          const std::vector<std::string>& skipped) {
  std::string text = fmt::format("Exported {} take folder{} to {}/{}.", folders, folders == 1 ? "" : "s", chosen, folder);
  if (!skipped.empty()) {
    text += " Skipped: ";
    for (std::size_t i = 0; i < skipped.size(); ++i) {
      if (i) text += " ";
      text += skipped[i];
    }
  }
  return text;
}

std::string exportActivity(std::size_t folders, const std::string& chosen, const std::string& folder) {
  return fmt::format("Exported {} take(s) for rendering to {}/{}.", folders, chosen, folder);
}

}  // namespace RenderReviewRules
}  // namespace vb
