/*
 * Gives cost steps and data locations their stored and displayed names, reads and writes billing
 * entries as JSON, totals cost estimates, and works out which service handles which step. One
 * table, stepTexts, holds the texts of all steps, so the stored names, the titles and the badge
 * agree. routes combines the chosen script model, the Ollama address, the image provider and the
 * render servers into one route per step. Whether a step counts as local or cloud is decided
 * there, with isLocalHost judging the Ollama address, while badge condenses a list of cloud steps
 * into one phrase.
 */
#include "VellumbrightCore/Billing/NativeCostRecords.hpp"
#include "Platform/Url.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <memory>

#include "VellumbrightCore/Books/NativeScriptModel.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Services/NativeProviderKey.hpp"
#include "VellumbrightCore/Services/NativeRenderConfiguration.hpp"

namespace vb {

namespace {

struct StepText {
  NativeCostStep step;
  // The name stored in JSON. Changing one makes records saved under the old name unreadable,
  // because costStep matches it exactly.
  const char* raw;
  const char* title;
  const char* shortName;
  // Describes the data that leaves the computer for this step.
  const char* sends;
};

// textOf indexes this table by the enum's integer value, so a row's position must equal its step's
// value. A new step needs its row at the matching place, or other steps get the wrong texts.
constexpr StepText stepTexts[] = {
    {NativeCostStep::transcription, "transcription", "Transcription", "transcription", "the chapter audio"},
    {NativeCostStep::writing, "writing", "Writing and scene breakdown", "writing",
     "chapter text and take descriptions"},
    {NativeCostStep::narration, "narration", "Narration", "narration", "chapter text"},
    {NativeCostStep::voices, "voices", "Character voices", "voices", "take audio"},
    {NativeCostStep::soundEffects, "soundEffects", "Sound effects", "sound effects", "take descriptions"},
    {NativeCostStep::images, "images", "Images", "images", "image prompts and reference images"},
    {NativeCostStep::video, "video", "Video rendering", "video",
     "the keyframe, prompt, cast and object sheets, and take audio when lip sync is on"},
};

const StepText& textOf(NativeCostStep step) { return stepTexts[static_cast<int>(step)]; }

// The host of an address, or none when it does not parse as a URL with a host.
std::optional<std::string> hostOf(const std::string& address) {
  const auto url = platform::Url::parse(address, platform::Url::Schemes::any);
  if (!url) return std::nullopt;
  return url->host();
}

// Changes A to Z alone and leaves other bytes as they are, so the result doesn't depend on the
// locale and UTF-8 sequences stay intact.
std::string lowerASCII(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

bool endsWith(const std::string& text, const std::string& suffix) {
  // The length test comes first because text.size() - suffix.size() would wrap around for a
  // shorter text.
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

std::string rawValue(NativeCostStep step) { return textOf(step).raw; }
std::string title(NativeCostStep step) { return textOf(step).title; }
std::string shortName(NativeCostStep step) { return textOf(step).shortName; }
std::string sends(NativeCostStep step) { return textOf(step).sends; }

// The inverse of rawValue. Matching is exact and case-sensitive, and an unknown name gives none,
// leaving it to the caller whether that is an error.
std::optional<NativeCostStep> costStep(const std::string& raw) {
  for (const auto& text : stepTexts)
    if (raw == text.raw) return text.step;
  return std::nullopt;
}

std::string rawValue(NativeDataLocation location) { return location == NativeDataLocation::local ? "local" : "cloud"; }
std::string title(NativeDataLocation location) { return location == NativeDataLocation::local ? "Local" : "Cloud"; }

std::optional<NativeDataLocation> dataLocation(const std::string& raw) {
  if (raw == "local") return NativeDataLocation::local;
  if (raw == "cloud") return NativeDataLocation::cloud;
  return std::nullopt;
}

// Takes the values known when the work is billed. Optional details such as the book, the take or
// the actual cost aren't parameters and have to be set on the entry afterwards.
NativeBillingEntry::NativeBillingEntry(std::string id, double at, std::string session, NativeCostStep step,
                                       NativeDataLocation location, std::string provider, std::string model,
                                       double units, std::string unit, double unitPrice, double estimatedUSD)
    : id(std::move(id)),
      at(at),
      session(std::move(session)),
      step(step),
      location(location),
      provider(std::move(provider)),
      model(std::move(model)),
      units(units),
      unit(std::move(unit)),
      unitPrice(unitPrice),
      estimatedUSD(estimatedUSD) {}

// Without this overload nlohmann::json would write the enum as its integer, and stored records
// would then depend on the order of the steps.
void to_json(nlohmann::json& json, NativeCostStep step) { json = rawValue(step); }

void from_json(const nlohmann::json& json, NativeCostStep& step) {
  // The type is tested first so that a number or null gets the message below, not the library's
  // own type error.
  auto found = json.is_string() ? costStep(json.get<std::string>()) : std::nullopt;
  // The replace handler matters: by default dump throws on invalid UTF-8, which would hide this
  // message behind another error.
  if (!found) throw NativeFailure("Can't read the cost step: " + json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + " is not a cost step.");
  step = *found;
}

void to_json(nlohmann::json& json, NativeDataLocation location) { json = rawValue(location); }

void from_json(const nlohmann::json& json, NativeDataLocation& location) {
  auto found = json.is_string() ? dataLocation(json.get<std::string>()) : std::nullopt;
  if (!found) throw NativeFailure("Can't read the data location: " + json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + " is not a data location.");
  location = *found;
}

// Does the check of the step's from_json, but reports through the record, so the failure names the
// billing entry it came from. The dereference at the end relies on record.fail not returning.
static NativeCostStep costStepIn(const fields::Record& record) {
  const nlohmann::json& value = record.required("step");
  auto found = value.is_string() ? costStep(value.get<std::string>()) : std::nullopt;
  if (!found) record.fail("\"step\" is not a cost step.");
  return *found;
}

static NativeDataLocation dataLocationIn(const fields::Record& record) {
  const nlohmann::json& value = record.required("location");
  auto found = value.is_string() ? dataLocation(value.get<std::string>()) : std::nullopt;
  if (!found) record.fail("\"location\" is not a data location.");
  return *found;
}

// Optional fields go through put and the rest are assigned directly. The keys have to match those
// in from_json below, which reads the directly assigned ones as required.
void to_json(nlohmann::json& json, const NativeBillingEntry& entry) {
  using fields::put;
  json = nlohmann::json::object();
  json["id"] = entry.id;
  json["at"] = entry.at;
  json["session"] = entry.session;
  put(json, "bookID", entry.bookID);
  put(json, "bookTitle", entry.bookTitle);
  put(json, "chapterID", entry.chapterID);
  put(json, "chapterTitle", entry.chapterTitle);
  put(json, "takeID", entry.takeID);
  put(json, "takeNumber", entry.takeNumber);
  put(json, "runID", entry.runID);
  // Step and location are written as their names through the overloads above.
  json["step"] = entry.step;
  json["location"] = entry.location;
  json["provider"] = entry.provider;
  json["model"] = entry.model;
  json["units"] = entry.units;
  json["unit"] = entry.unit;
  json["unitPrice"] = entry.unitPrice;
  json["estimatedUSD"] = entry.estimatedUSD;
  put(json, "actualUSD", entry.actualUSD);
  json["reconciled"] = entry.reconciled;
  put(json, "input", entry.input);
  put(json, "filmSeconds", entry.filmSeconds);
  put(json, "instanceID", entry.instanceID);
  put(json, "detail", entry.detail);
}

void from_json(const nlohmann::json& json, NativeBillingEntry& entry) {
  const fields::Record record(json, "billing entry");
  // Read into a fresh entry and moved over last, so a missing or mistyped field leaves the
  // caller's entry unchanged.
  NativeBillingEntry read;
  read.id = record.text("id");
  read.at = record.number("at");
  read.session = record.text("session");
  read.bookID = record.optionalText("bookID");
  read.bookTitle = record.optionalText("bookTitle");
  read.chapterID = record.optionalText("chapterID");
  read.chapterTitle = record.optionalText("chapterTitle");
  read.takeID = record.optionalText("takeID");
  read.takeNumber = record.optionalInteger("takeNumber");
  read.runID = record.optionalText("runID");
  read.step = costStepIn(record);
  read.location = dataLocationIn(record);
  read.provider = record.text("provider");
  read.model = record.text("model");
  read.units = record.number("units");
  read.unit = record.text("unit");
  read.unitPrice = record.number("unitPrice");
  read.estimatedUSD = record.number("estimatedUSD");
  read.actualUSD = record.optionalNumber("actualUSD");
  read.reconciled = record.flag("reconciled");
  read.input = record.optionalText("input");
  read.filmSeconds = record.optionalNumber("filmSeconds");
  read.instanceID = record.optionalInteger("instanceID");
  read.detail = record.optionalText("detail");
  entry = std::move(read);
}

NativeCostEstimate::NativeCostEstimate(std::string title, std::vector<NativeCostLine> lines,
                                       std::optional<double> filmSeconds, std::optional<std::string> chapterID,
                                       std::optional<std::string> bookID)
    : title(std::move(title)),
      lines(std::move(lines)),
      filmSeconds(filmSeconds),
      chapterID(std::move(chapterID)),
      bookID(std::move(bookID)) {}

// An estimate without lines sums to 0, and lines with an unknown price, which carry 0, don't show
// in the total.
double NativeCostEstimate::lowUSD() const {
  double sum = 0;
  for (const auto& line : lines) sum += line.lowUSD;
  return sum;
}

double NativeCostEstimate::highUSD() const {
  double sum = 0;
  for (const auto& line : lines) sum += line.highUSD;
  return sum;
}

// Copies the lines and keeps their order.
std::vector<NativeCostLine> NativeCostEstimate::cloudLines() const {
  std::vector<NativeCostLine> cloud;
  for (const auto& line : lines)
    if (line.location == NativeDataLocation::cloud) cloud.push_back(line);
  return cloud;
}

std::optional<std::pair<double, double>> NativeCostEstimate::perMinute() const {
  // Written as !(x > 0) so that NaN is refused along with zero and negative lengths; all of them
  // would make the division meaningless.
  if (!filmSeconds || !(*filmSeconds > 0)) return std::nullopt;
  // An estimate of 0.70 to 1.50 dollars for 120 s of film gives 0.35 to 0.75 per minute.
  return std::make_pair(lowUSD() / *filmSeconds * 60, highUSD() / *filmSeconds * 60);
}

// Goes by the start of the model name, so a new model of a known family needs no change here.
// Anything unrecognized, even an empty name, counts as "openai".
std::string NativeScriptDirectionName::provider(const std::string& scriptModel) {
  if (scriptModel == "ollama") return "ollama";
  if (scriptModel.rfind("gemini-", 0) == 0) return "gemini";
  if (scriptModel.rfind("claude-", 0) == 0) return "anthropic";
  return "openai";
}

std::string NativeDataLocations::providerName(const std::string& id) {
  static const std::pair<const char*, const char*> names[] = {
      {"openai", "OpenAI"},   {"gemini", "Google Gemini"},   {"anthropic", "Anthropic"}, {"xai", "xAI"},
      {"elevenlabs", "ElevenLabs"}, {"ollama", "Ollama"},    {"fal", "fal"},             {"higgsfield", "Higgsfield"},
      {"heygen", "HeyGen"},   {"dezezeriv", "DezeZeriv"},    {"own-gpu", "Your GPU server"},
  };
  // The rented-GPU service's brand name is the key catalogue's, so every text spells it alike.
  if (id == "vast") {
    // Looked up on the first call and kept for the rest of the program run; C++ makes that first
    // initialization safe between threads.
    static const std::string vast = NativeProviderKey::provider("vast").value_or(NativeProviderKey{}).name;
    return vast;
  }
  for (const auto& [key, name] : names)
    if (id == key) return name;
  // An id without a display name is shown as it is, so a new provider still appears in the texts.
  return id;
}

bool NativeDataLocations::isLocalHost(const std::optional<std::string>& host) {
  // No host means not local, so an address that can't be parsed is treated as cloud.
  if (!host || host->empty()) return false;
  std::string name = lowerASCII(*host);
  // The IPv6 loopback is accepted with and without brackets, since URLs write it inside brackets.
  if (name == "localhost" || name == "127.0.0.1" || name == "::1" || name == "[::1]" || endsWith(name, ".local"))
    return true;
  // Only a plain dotted IPv4 literal counts: a name such as "10.1.2.3.example.net" is a remote
  // host whatever numbers it contains.
  in_addr address{};
  if (inet_pton(AF_INET, name.c_str(), &address) != 1) return false;
  // s_addr is in network byte order, so bytes[0] is the first number of the address on any
  // processor.
  auto bytes = reinterpret_cast<const unsigned char*>(&address.s_addr);
  // These are the private, loopback and link-local IPv4 ranges. After 172, a second number of 20
  // counts as local and 32 doesn't.
  return bytes[0] == 10 || bytes[0] == 127 || (bytes[0] == 169 && bytes[1] == 254) ||
         (bytes[0] == 172 && bytes[1] >= 16 && bytes[1] <= 31) || (bytes[0] == 192 && bytes[1] == 168);
}

std::vector<NativeStepRoute> NativeDataLocations::routes(const std::string& scriptModel, const std::string& ollamaURL,
                                                         const std::string& imageProvider,
                                                         const std::vector<NativeRenderServer>& renderServers) {
  const std::string noLocal = "No local option yet.";
  // The model id goes through current() first, so an outdated id is assigned to the provider of
  // the model that replaces it.
  std::string provider = NativeScriptDirectionName::provider(NativeScriptModel::current(scriptModel));
  NativeStepRoute writing{NativeCostStep::writing, NativeDataLocation::cloud, providerName(provider), true, std::nullopt};
  if (provider == "ollama") {
    writing.provider = "Ollama";
    writing.billable = false;
    // Ollama isn't billed wherever it runs, but it counts as local only when its host is. On a
    // remote host the text still leaves the computer, so the step stays cloud.
    if (isLocalHost(hostOf(ollamaURL))) writing.location = NativeDataLocation::local;
  }
  // Sound effects use the same language model as writing. The copy has to come after the Ollama
  // changes above, or effects would still be shown as billable cloud work.
  NativeStepRoute effects = writing;
  effects.step = NativeCostStep::soundEffects;

  // Flags instead of a list of names, so three servers of one service mention it once and the
  // order below doesn't depend on the order of the servers.
  bool fal = false, higgsfield = false, heygen = false, dezeZeriv = false, rented = false;
  for (const auto& server : renderServers) {
    if (server.provider == "fal") fal = true;
    if (server.provider == "higgsfield") higgsfield = true;
    if (server.provider == "heygen") heygen = true;
    if (server.provider == "dezezeriv") dezeZeriv = true;
    // Rented machines are recognized by their instance id, not by the provider text.
    if (server.vastInstanceID) rented = true;
  }
  // Stands when there are no render servers: nothing is sent anywhere and nothing is billed.
  NativeStepRoute video{NativeCostStep::video, NativeDataLocation::local, "No render server set up", false,
                        std::nullopt};
  if (!renderServers.empty()) {
    std::vector<std::string> services;
    if (fal) services.push_back("fal");
    if (higgsfield) services.push_back("Higgsfield");
    if (heygen) services.push_back("HeyGen");
    if (dezeZeriv) services.push_back("DezeZeriv");
    if (rented) services.push_back(providerName("vast"));
    // Servers that belong to none of the services are taken as the user's own, so video stays
    // local and unbilled.
    if (services.empty()) {
      video.provider = "Your GPU server";
    } else {
      std::string joined;
      for (const auto& name : services) joined += (joined.empty() ? "" : " and ") + name;
      // One cloud service is enough to make the whole step cloud and billable, even beside the
      // user's own servers, which the joined text then leaves out. Servers at fal and HeyGen give
      // "fal and HeyGen".
      video = {NativeCostStep::video, NativeDataLocation::cloud, joined, true, std::nullopt};
    }
  }

  // One route per step, in the order of stepTexts. The steps carrying noLocal have a fixed cloud
  // location, whatever the settings.
  return {
      {NativeCostStep::transcription, NativeDataLocation::cloud, "OpenAI", true, noLocal},
      writing,
      {NativeCostStep::narration, NativeDataLocation::cloud, "Google Gemini", true, noLocal},
      {NativeCostStep::voices, NativeDataLocation::cloud, "ElevenLabs", true, noLocal},
      effects,
      {NativeCostStep::images, NativeDataLocation::cloud, providerName(imageProvider), true, noLocal},
      video,
  };
}

std::string NativeDataLocations::badge(const std::vector<NativeCostStep>& cloudSteps) {
  std::string names;
  // Walks all steps instead of the argument, so the names come in a fixed order and a step listed
  // twice appears once. Video and writing, in either order, give "Uses cloud: writing, video" if
  // allCostSteps follows the table's order.
  for (auto step : allCostSteps) {
    if (std::find(cloudSteps.begin(), cloudSteps.end(), step) == cloudSteps.end()) continue;
    names += (names.empty() ? "" : ", ") + shortName(step);
  }
  return names.empty() ? "Fully local" : "Uses cloud: " + names;
}

}  // namespace vb
