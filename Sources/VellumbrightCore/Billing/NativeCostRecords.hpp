#pragma once
// The values the costing subsystem speaks in: billing entries, the cost steps of a production
// run, where a step's data goes, and the estimate shown before a run.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vb {

struct NativeRenderServer;

// In this fixed order wherever steps are listed.
enum class NativeCostStep { transcription, writing, narration, voices, soundEffects, images, video };

inline constexpr std::array<NativeCostStep, 7> allCostSteps{
    NativeCostStep::transcription, NativeCostStep::writing, NativeCostStep::narration, NativeCostStep::voices,
    NativeCostStep::soundEffects,  NativeCostStep::images,  NativeCostStep::video};

// The case name ("soundEffects"); also the step's id and its JSON form.
std::string rawValue(NativeCostStep step);
std::string title(NativeCostStep step);      // "Writing and scene breakdown"
std::string shortName(NativeCostStep step);  // "sound effects"
std::string sends(NativeCostStep step);      // what the step's provider receives
std::optional<NativeCostStep> costStep(const std::string& rawValue);

enum class NativeDataLocation { local, cloud };

std::string rawValue(NativeDataLocation location);  // "local", "cloud"
std::string title(NativeDataLocation location);     // "Local", "Cloud"
std::optional<NativeDataLocation> dataLocation(const std::string& rawValue);

// One charge, priced when it happened. Instants are seconds since 1970.
struct NativeBillingEntry {
  std::string id;
  double at = 0;
  std::string session;
  std::optional<std::string> bookID;
  std::optional<std::string> bookTitle;
  std::optional<std::string> chapterID;
  std::optional<std::string> chapterTitle;
  std::optional<std::string> takeID;
  std::optional<std::int64_t> takeNumber;
  std::optional<std::string> runID;
  NativeCostStep step = NativeCostStep::transcription;
  NativeDataLocation location = NativeDataLocation::cloud;
  std::string provider;  // display name, as the code that made the entry wrote it
  std::string model;
  double units = 0;
  std::string unit;
  double unitPrice = 0;
  double estimatedUSD = 0;
  std::optional<double> actualUSD;
  bool reconciled = false;
  std::optional<std::string> input;
  std::optional<double> filmSeconds;
  std::optional<std::int64_t> instanceID;
  std::optional<std::string> detail;

  NativeBillingEntry() = default;
  NativeBillingEntry(std::string id, double at, std::string session, NativeCostStep step, NativeDataLocation location,
                     std::string provider, std::string model, double units, std::string unit, double unitPrice,
                     double estimatedUSD);

  // The charge that counts: the actual one when known, else the estimate.
  double costUSD() const { return actualUSD ? *actualUSD : estimatedUSD; }

  bool operator==(const NativeBillingEntry&) const = default;
};

// `at` is written as seconds since 1970. Absent optionals are left out. Reading fails with
// "Can't read the billing entry: ..." on a missing required key, a wrong JSON type, or an
// unknown step or location.
void to_json(nlohmann::json& json, const NativeBillingEntry& entry);
void from_json(const nlohmann::json& json, NativeBillingEntry& entry);
void to_json(nlohmann::json& json, NativeCostStep step);
void from_json(const nlohmann::json& json, NativeCostStep& step);
void to_json(nlohmann::json& json, NativeDataLocation location);
void from_json(const nlohmann::json& json, NativeDataLocation& location);

// Where one step's data goes under the current settings.
struct NativeStepRoute {
  NativeCostStep step = NativeCostStep::transcription;
  NativeDataLocation location = NativeDataLocation::cloud;
  std::string provider;  // a display name, or a sentence when nothing is set up
  bool billable = false;
  std::optional<std::string> note;

  std::string id() const { return rawValue(step); }
  bool operator==(const NativeStepRoute&) const = default;
};

struct NativeCostLine {
  NativeCostStep step = NativeCostStep::transcription;
  NativeDataLocation location = NativeDataLocation::cloud;
  std::string provider;
  std::string detail;  // how the amount was worked out
  double lowUSD = 0;
  double highUSD = 0;

  std::string id() const { return rawValue(step) + provider; }
  bool operator==(const NativeCostLine&) const = default;
};

// A quote in a provider's own credits.
struct NativeCreditQuote {
  std::string provider;
  std::int64_t maximum = 0;
  std::int64_t expected = 0;
  std::optional<std::int64_t> available;
  std::string detail;

  bool operator==(const NativeCreditQuote&) const = default;
};

struct NativeCostEstimate {
  std::string title;
  std::vector<NativeCostLine> lines;
  std::optional<NativeCreditQuote> credits;
  std::optional<double> filmSeconds;
  std::optional<std::string> chapterID;
  std::optional<std::string> bookID;

  NativeCostEstimate() = default;
  NativeCostEstimate(std::string title, std::vector<NativeCostLine> lines, std::optional<double> filmSeconds,
                     std::optional<std::string> chapterID, std::optional<std::string> bookID);

  double lowUSD() const;
  double highUSD() const;
  std::vector<NativeCostLine> cloudLines() const;
  // Dollars per minute of film (low, high); only for a positive film length.
  std::optional<std::pair<double, double>> perMinute() const;

  bool operator==(const NativeCostEstimate&) const = default;
};

struct NativeScriptDirectionName {
  // "ollama", "gemini", "anthropic" or "openai".
  static std::string provider(const std::string& scriptModel);
};

struct NativeDataLocations {
  // The display name of a provider id; unknown ids come back unchanged.
  static std::string providerName(const std::string& providerID);
  // On this computer or the local network.
  static bool isLocalHost(const std::optional<std::string>& host);
  // One route per step, in step order.
  static std::vector<NativeStepRoute> routes(const std::string& scriptModel, const std::string& ollamaURL,
                                             const std::string& imageProvider,
                                             const std::vector<NativeRenderServer>& renderServers);
  // "Fully local", or "Uses cloud: " and the steps' short names in step order.
  static std::string badge(const std::vector<NativeCostStep>& cloudSteps);
};

}  // namespace vb
