/*
 * Puts provider calls to a gate and turns their replies into priced billing entries. check
 * describes the request, adds the bound context and calls the gate; it returns nothing, so a gate
 * can refuse a call only by throwing. observe describes the same request again, has entry choose a
 * pricing function by provider name and step, stamps the context's ids on the result and hands it
 * to the recorder. Gate, recorder and the ids of replies already counted share one process-wide
 * structure and mutex; both callbacks are copied out under the lock and run after it is released.
 */
#include "VellumbrightCore/Billing/NativeMeter.hpp"
#include "Platform/Url.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "Platform/Characters.hpp"
#include "Platform/TaskContext.hpp"
#include "Platform/Uuid.hpp"
#include "VellumbrightCore/Billing/NativeCostEstimator.hpp"
#include "VellumbrightCore/Billing/NativeModelPrices.hpp"
#include "VellumbrightCore/Books/NativeScriptModel.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Voices/NativeNarration.hpp"

namespace vb {

namespace {

// The callbacks sit behind shared pointers so that a thread which has copied one can finish
// running it after another thread has replaced it. All members are read and written under `lock`.
struct MeterSlots {
  std::mutex lock;
  std::shared_ptr<const NativeMeter::Gate> gate;
  std::shared_ptr<const NativeMeter::Recorder> recorder;
  std::set<std::string> recordedResponses;
};

// A function-local static is built on first use, and the language makes that construction
// thread-safe.
MeterSlots& slots() {
  static MeterSlots shared;
  return shared;
}

// An empty host counts as no host, so callers have one case to handle instead of two.
std::optional<std::string> hostOf(const std::string& url) {
  const auto parsed = platform::Url::parse(url);
  if (!parsed || !parsed->host() || parsed->host()->empty()) return std::nullopt;
  return parsed->lowerHost();
}

std::string pathOf(const std::string& url) {
  const auto parsed = platform::Url::parse(url);
  return parsed ? parsed->path() : std::string();
}

// Parsing runs with exceptions off: broken text gives a discarded value, which is not an object
// and so becomes an empty one. Form uploads and audio replies therefore read as having no fields
// instead of throwing.
nlohmann::json objectOf(const std::string& text) {
  if (text.empty()) return nlohmann::json::object();
  auto json = nlohmann::json::parse(text, nullptr, false);
  return json.is_object() ? json : nlohmann::json::object();
}

// Returns a shared null when the key is absent or the value is not an object, so lookups can be
// chained without checks between them. The reference may point into `object`, which must outlive
// it; don't pass a temporary.
const nlohmann::json& member(const nlohmann::json& object, const char* key) {
  static const nlohmann::json none;
  if (!object.is_object()) return none;
  auto found = object.find(key);
  return found == object.end() ? none : *found;
}

// Like member, but a value of any other type also reads as an empty object, so the field readers
// can be applied to the result directly. The same lifetime rule holds.
const nlohmann::json& objectMember(const nlohmann::json& object, const char* key) {
  static const nlohmann::json empty = nlohmann::json::object();
  const auto& value = member(object, key);
  return value.is_object() ? value : empty;
}

// A token count as a whole decimal number, any fraction dropped.
std::string count(double value) {
  // Casting a double that doesn't fit is undefined behaviour, so the bounds stay just inside the
  // 64-bit limit of about 9.22e18. NaN, infinities and larger values are printed as doubles.
  if (std::isfinite(value) && value > -9.2e18 && value < 9.2e18) return std::to_string(static_cast<long long>(value));
  return fmt::format("{}", value);
}

// Fills what the pricing functions share. They add units, price and cost, and observe adds the
// book, chapter, take and run ids afterwards.
NativeBillingEntry blank(const NativeCallDescription& description, double now) {
  NativeBillingEntry entry;
  entry.id = platform::Uuid::makeLower();
  entry.at = now;
  entry.session = NativeMeter::sessionID();
  entry.step = description.step;
  entry.location = description.location;
  entry.provider = description.provider;
  entry.model = description.model;
  entry.reconciled = false;
  return entry;
}

// Rates are dollars per million tokens, input first. With rates of 2 and 10, 2000 tokens in and
// 500 out cost (4000 + 5000) / 1000000 = 0.009 USD, and the unit price is that spread over 2500
// tokens. A model without rates still gives an entry with its token count, at cost 0 and with a
// detail that says so.
NativeBillingEntry tokens(const NativeCallDescription& description, const std::string& model, double input,
                          double output, double now) {
  NativeBillingEntry entry = blank(description, now);
  auto rates = NativePrices::textRates(model, now);
  double cost = rates ? (input * rates->first + output * rates->second) / 1000000 : 0;
  entry.model = model;
  entry.units = input + output;
  entry.unit = "tokens";
  entry.unitPrice = entry.units > 0 ? cost / entry.units : 0;
  entry.estimatedUSD = cost;
  entry.detail = rates ? count(input) + " in, " + count(output) + " out"
                       : "No published price for " + model + " here; cost not counted.";
  return entry;
}

std::optional<NativeBillingEntry> openAIText(const NativeCallDescription& description, const nlohmann::json& reply,
                                             double now) {
  // The usage test comes before the id is remembered, so a reply that has no usage yet doesn't use
  // up its id, and a later one with the same id and its usage is still counted.
  const auto& usage = member(reply, "usage");
  if (!usage.is_object()) return std::nullopt;
  if (auto id = fields::text(reply, "id")) {
    std::lock_guard hold(slots().lock);
    // insert reports whether the id was new, which makes test and mark one step under the lock. Of
    // two threads holding the same reply, just one gets an entry. Replies without an id skip this
    // and are counted each time.
    if (!slots().recordedResponses.insert(*id).second) return std::nullopt;
  }
  // The model named in the reply wins over the requested one; its name is then reduced to one that
  // has rates.
  std::string model = fields::text(reply, "model").value_or(description.model);
  model = NativeScriptModel::current(NativeMeter::baseModel(model));
  // Usage comes in two spellings, input_tokens and output_tokens or prompt_tokens and
  // completion_tokens. Each side is chosen by which key is present, and a missing count reads as
  // 0.
  double input = fields::number(usage, usage.contains("input_tokens") ? "input_tokens" : "prompt_tokens").value_or(0);
  double output = fields::number(usage, usage.contains("output_tokens") ? "output_tokens" : "completion_tokens").value_or(0);
  return tokens(description, model, input, output, now);
}

// Thinking tokens are reported apart from the candidates' tokens and are added to the output.
// Unlike openAIText, a reply without usage still gives an entry, with 0 tokens.
NativeBillingEntry geminiText(const NativeCallDescription& description, const nlohmann::json& reply, double now) {
  const auto& usage = objectMember(reply, "usageMetadata");
  double input = fields::number(usage, "promptTokenCount").value_or(0);
  double output = fields::number(usage, "candidatesTokenCount").value_or(0) + fields::number(usage, "thoughtsTokenCount").value_or(0);
  return tokens(description, NativeMeter::baseModel(description.model), input, output, now);
}

NativeBillingEntry anthropicText(const NativeCallDescription& description, const nlohmann::json& reply, double now) {
  const auto& usage = objectMember(reply, "usage");
  // Cached input is reported outside input_tokens, so the three counts are added to get the whole
  // prompt: 100 fresh, 900 read from the cache and 0 written to it make 1000.
  double input =
      fields::number(usage, "input_tokens").value_or(0) + fields::number(usage, "cache_read_input_tokens").value_or(0) + fields::number(usage, "cache_creation_input_tokens").value_or(0);
  double output = fields::number(usage, "output_tokens").value_or(0);
  std::string model = NativeMeter::baseModel(fields::text(reply, "model").value_or(description.model));
  return tokens(description, model, input, output, now);
}

// The length comes from the reply's `duration`, not from the uploaded audio. The two price figures
// must agree: 90 s cost 90 / 60 * 0.006 = 0.009 USD, the same as 90 * 0.0001.
NativeBillingEntry openAITranscription(const NativeCallDescription& description, const nlohmann::json& reply,
                                       double now) {
  NativeBillingEntry entry = blank(description, now);
  double seconds = fields::number(reply, "duration").value_or(0);
  entry.step = NativeCostStep::transcription;
  entry.model = description.model.empty() ? "whisper-1" : description.model;
  entry.units = seconds;
  entry.unit = "audio seconds";
  entry.unitPrice = 0.0001;
  entry.estimatedUSD = seconds / 60 * 0.006;
  return entry;
}

NativeBillingEntry openAIImages(const NativeCallDescription& description, const nlohmann::json& reply,
                                const platform::HttpRequest& request, const nlohmann::json& requestObject, double now) {
  NativeBillingEntry entry = blank(description, now);
  const auto& data = member(reply, "data");
  double images = data.is_array() ? static_cast<double>(data.size()) : 0;
  std::string model = description.model.empty() ? "gpt-image" : description.model;
  const auto& usage = member(reply, "usage");
  // Reported token usage decides the price when there is any; otherwise the price table is applied
  // per image.
  if (usage.is_object() && member(usage, "output_tokens").is_number()) {
    double output = fields::number(usage, "output_tokens").value_or(0);
    const auto& details = objectMember(usage, "input_tokens_details");
    double imageInput = fields::number(details, "image_tokens").value_or(0);
    // Without a separate text count, the whole input count is priced as text.
    double textInput = member(details, "text_tokens").is_number() ? fields::number(details, "text_tokens").value_or(0)
                                                                  : fields::number(usage, "input_tokens").value_or(0);
    bool mini = model == "gpt-image-1-mini";
    // For a model other than the mini one, 4000 output tokens and 100 text tokens cost (120000 +
    // 500) / 1000000 = 0.1205 USD. With two images the unit price is half of that; with none it is
    // the whole cost, which avoids a division by zero.
    double cost = (output * (mini ? 8 : 30) + textInput * (mini ? 2 : 5) + imageInput * (mini ? 2.5 : 8)) / 1000000;
    entry.unitPrice = images > 0 ? cost / images : cost;
    entry.estimatedUSD = cost;
    entry.detail = count(output) + " image tokens";
  } else {
    // The quality is looked up in the JSON body first, then among the form fields, since a
    // multipart request reads as an empty object here. Without either it is "medium".
    std::string quality = fields::text(requestObject, "quality")
                              .value_or(NativeMeter::multipartField(request.body, "quality").value_or("medium"));
    double price = NativePrices::image(model, quality);
    entry.unitPrice = price;
    entry.estimatedUSD = price * images;
  }
  entry.step = NativeCostStep::images;
  entry.model = model;
  entry.units = images;
  entry.unit = "images";
  return entry;
}

NativeBillingEntry geminiImages(const NativeCallDescription& description, const nlohmann::json& reply,
                                const nlohmann::json& requestObject, double now) {
  NativeBillingEntry entry = blank(description, now);
  double images = 0;
  const auto& candidates = member(reply, "candidates");
  // Images are counted in the first candidate alone, as parts with inline data under either
  // spelling of the key; text parts don't count. The emptiness test must precede front(), which is
  // undefined on an empty array.
  if (candidates.is_array() && !candidates.empty() && candidates.front().is_object()) {
    const auto& parts = member(member(candidates.front(), "content"), "parts");
    if (parts.is_array())
      for (const auto& part : parts)
        if (part.is_object() && (part.contains("inlineData") || part.contains("inline_data"))) images += 1;
  }
  auto size = fields::text(objectMember(objectMember(requestObject, "generationConfig"), "imageConfig"), "imageSize");
  // An absent size compares unequal to both strings, so it falls through to "low" like any other
  // size.
  std::string quality = size == "2K" ? "medium" : size == "4K" ? "high" : "low";
  double price = NativePrices::image(description.model, quality);
  entry.step = NativeCostStep::images;
  entry.units = images;
  entry.unit = "images";
  entry.unitPrice = price;
  entry.estimatedUSD = price * images;
  return entry;
}

NativeBillingEntry geminiSpeech(const NativeCallDescription& description, const nlohmann::json& reply,
                                const platform::HttpRequest& request, double now) {
  NativeBillingEntry entry = blank(description, now);
  // Four base64 characters carry three bytes, so 128000 characters are 96000 bytes, or 2 s at
  // 48000 bytes a second.
  std::int64_t bytes = NativeMeter::base64Length(reply) * 3 / 4;
  double seconds = static_cast<double>(bytes) / 48000;
  double characters =
      platform::isValidUTF8(request.body) ? static_cast<double>(platform::characterCount(request.body)) : 0;
  bool late = NativeNarration::doubled(now);
  double outputRate = late ? 18 : 9;
  double inputRate = late ? 1 : 0.5;
  // At the lower rates, 2 s of audio and a 400-character body cost (2 * 25 * 9 + 400 * 0.25 * 0.5)
  // / 1000000 = 0.0005 USD. `now` picks the rates, so it has to be the time of the call.
  double cost = (seconds * 25 * outputRate + characters * 0.25 * inputRate) / 1000000;
  entry.step = NativeCostStep::narration;
  entry.units = seconds;
  entry.unit = "audio seconds";
  entry.unitPrice = seconds > 0 ? cost / seconds : 0;
  entry.estimatedUSD = cost;
  return entry;
}

// Priced at the "medium" rate whatever the request holds. Step and model stay as the description
// gave them.
NativeBillingEntry xAIImages(const NativeCallDescription& description, const nlohmann::json& reply, double now) {
  NativeBillingEntry entry = blank(description, now);
  const auto& data = member(reply, "data");
  double images = data.is_array() ? static_cast<double>(data.size()) : 0;
  double price = NativePrices::image(description.model, "medium");
  entry.units = images;
  entry.unit = "images";
  entry.unitPrice = price;
  entry.estimatedUSD = price * images;
  return entry;
}

// Charged by the text sent, so the reply isn't needed. Length is in characters, not bytes: 500
// characters cost 500 / 1000 * 0.08 = 0.04 USD, matching the unit price of 0.00008.
NativeBillingEntry elevenLabsText(const NativeCallDescription& description, const nlohmann::json& requestObject,
                                  double now) {
  NativeBillingEntry entry = blank(description, now);
  auto spoken = fields::text(requestObject, "text");
  double characters = spoken ? static_cast<double>(platform::characterCount(*spoken)) : 0;
  entry.model = description.model.empty() ? "eleven_multilingual_v2" : description.model;
  entry.units = characters;
  entry.unit = "characters";
  entry.unitPrice = 0.00008;
  entry.estimatedUSD = characters / 1000 * 0.08;
  return entry;
}

// The duration is derived from the size of the returned audio, which holds only at 16000 bytes a
// second: 480000 bytes are 30 s and cost 0.06 USD. Another output bitrate would need another
// divisor.
NativeBillingEntry elevenLabsAudio(const NativeCallDescription& description, const std::string& body, double now) {
  NativeBillingEntry entry = blank(description, now);
  double seconds = static_cast<double>(body.size()) / 16000;
  entry.model = description.model.empty() ? "eleven_multilingual_sts_v2" : description.model;
  entry.units = seconds;
  entry.unit = "audio seconds";
  entry.unitPrice = 0.002;
  entry.estimatedUSD = seconds / 60 * 0.12;
  return entry;
}

}  // namespace

void NativeMeter::setGate(std::optional<Gate> gate) {
  // An absent optional and an empty callable both clear the gate, so a stored pointer that isn't
  // null can be called without a second test.
  std::shared_ptr<const Gate> next = gate && *gate ? std::make_shared<const Gate>(std::move(*gate)) : nullptr;
  std::shared_ptr<const Gate> previous;
  {
    std::lock_guard hold(slots().lock);
    previous = std::exchange(slots().gate, std::move(next));
  }
  // `previous` is let go outside the lock, in case its captures do work when destroyed.
}

// Works like setGate: the new callable is built before the lock is taken, and the old one is
// released after it.
void NativeMeter::setRecorder(std::optional<Recorder> recorder) {
  std::shared_ptr<const Recorder> next =
      recorder && *recorder ? std::make_shared<const Recorder>(std::move(*recorder)) : nullptr;
  std::shared_ptr<const Recorder> previous;
  {
    std::lock_guard hold(slots().lock);
    previous = std::exchange(slots().recorder, std::move(next));
  }
}

NativeMeterContext NativeMeter::context() { return TaskContext::get<NativeMeterContext>(); }

// Made on first use and then fixed, so the entries of one process share a session id.
std::string NativeMeter::sessionID() {
  static const std::string id = platform::Uuid::makeLower();
  return id;
}

void NativeMeter::check(const platform::HttpRequest& request) {
  auto description = describe(request);
  if (!description) {
    // A request the rules do not know is still put to the gate unless it only reads (a GET or
    // HEAD without a body): an unrecognised paid call must not slip past the budget or the
    // book's stay-local rule.
    const std::string method = request.method.empty() ? "GET" : request.method;
    if ((method == "GET" || method == "HEAD") && request.body.empty()) return;
    auto host = hostOf(request.url);
    bool local = NativeDataLocations::isLocalHost(host);
    std::string model;
    // The JSON body is tried first, then the form fields; with neither, the model stays empty and
    // the gate still runs.
    if (auto body = objectOf(request.body); body.contains("model") && body["model"].is_string())
      model = body["model"].get<std::string>();
    else if (auto field = multipartField(request.body, "model"))
      model = *field;
    NativeMeterContext bound = context();
    description = NativeCallDescription{bound.step.value_or(NativeCostStep::writing),
                                        local ? NativeDataLocation::local : NativeDataLocation::cloud,
                                        host ? "Unknown service (" + *host + ")" : "Unknown service", model, true};
  }
  // Calls described as carrying no content end here and never reach the gate.
  if (!description->content) return;
  std::shared_ptr<const Gate> gate;
  {
    std::lock_guard hold(slots().lock);
    gate = slots().gate;
  }
  // With no gate set, the call goes ahead unchecked. Past this point the lock is free, so a gate
  // may itself call setGate without deadlocking.
  if (!gate) return;
  NativeMeterContext bound = context();
  // A step bound by the caller overrides the one read from the request; observe applies the same
  // rule, so a call is checked and billed under the same step.
  NativeCallGate call{bound.step.value_or(description->step),
                      description->location,
                      description->provider,
                      description->model,
                      description->location == NativeDataLocation::cloud,
                      bound};
  (*gate)(call);
}

void NativeMeter::observe(const platform::HttpRequest& request, const std::string& body) noexcept {
  try {
    auto description = describe(request);
    // Local calls, and requests that describe doesn't know, leave no entry.
    if (!description || description->location != NativeDataLocation::cloud) return;
    auto made = entry(*description, request, body);
    if (!made) return;
    // The context is read when the reply is observed, so the ids must still be bound at that
    // moment.
    NativeMeterContext bound = context();
    made->bookID = bound.bookID;
    made->chapterID = bound.chapterID;
    made->takeID = bound.takeID;
    made->runID = bound.runID;
    if (bound.step) made->step = *bound.step;
    std::shared_ptr<const Recorder> recorder;
    {
      std::lock_guard hold(slots().lock);
      recorder = slots().recorder;
    }
    if (recorder) (*recorder)(*made);
  } catch (...) {
    // Recording never fails the call whose reply has already arrived.
  }
}

// Provider names are compared exactly and must match what describe writes; a name without a branch
// yields no entry. The raw body is passed along with the parsed reply because audio replies are
// measured by their size.
std::optional<NativeBillingEntry> NativeMeter::entry(const NativeCallDescription& description,
                                                     const platform::HttpRequest& request, const std::string& body,
                                                     double now) {
  nlohmann::json reply = objectOf(body);
  nlohmann::json requestObject = objectOf(request.body);
  const std::string& provider = description.provider;
  const NativeCostStep step = description.step;
  if (provider == "OpenAI") {
    if (step == NativeCostStep::images) return openAIImages(description, reply, request, requestObject, now);
    if (step == NativeCostStep::transcription) return openAITranscription(description, reply, now);
    return openAIText(description, reply, now);
  }
  if (provider == "Google Gemini") {
    if (step == NativeCostStep::narration) return geminiSpeech(description, reply, request, now);
    if (step == NativeCostStep::images) return geminiImages(description, reply, requestObject, now);
    return geminiText(description, reply, now);
  }
  if (provider == "Anthropic") return anthropicText(description, reply, now);
  if (provider == "xAI") return xAIImages(description, reply, now);
  if (provider == "ElevenLabs") {
    // Speech-to-speech is told apart by its path and, like sound effects, priced by the returned
    // audio instead of by text.
    if (step == NativeCostStep::soundEffects || pathOf(request.url).find("/speech-to-speech/") != std::string::npos)
      return elevenLabsAudio(description, body, now);
    return elevenLabsText(description, requestObject, now);
  }
  return std::nullopt;
}

// Names with rates of their own come back unchanged. Otherwise the longest built-in key that
// starts the name wins: given keys "m-1" and "m-1-mini", the name "m-1-mini-x" becomes "m-1-mini",
// where the shorter key would bring in another model's rates. With no match the name is returned
// as it is.
std::string NativeMeter::baseModel(const std::string& model) {
  const auto& builtIn = NativeNarration::textRates();
  if (builtIn.count(model)) return model;
  if (NativeModelPrices::rates(model)) return model;
  std::string best;
  for (const auto& [key, rates] : builtIn)
    if (model.rfind(key, 0) == 0 && key.size() > best.size()) best = key;
  return best.empty() ? model : best;
}

// Walks the whole value and adds up the long strings under whatever key they sit, so it needs no
// knowledge of the reply's layout. Strings of up to 200 characters count as 0, which keeps ids and
// type names out of the audio length.
std::int64_t NativeMeter::base64Length(const nlohmann::json& value) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    std::int64_t characters = 0;
    bool ascii = true;
    for (unsigned char c : text)
      if (c >= 0x80) ascii = false;
    if (ascii) {
      // Encoded media is plain ASCII: one character a byte, a CR LF pair counting once.
      characters = static_cast<std::int64_t>(text.size());
      for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2)) --characters;
    } else {
      characters = static_cast<std::int64_t>(platform::characterCount(text));
    }
    return characters > 200 ? characters : 0;
  }
  std::int64_t total = 0;
  if (value.is_object() || value.is_array())
    for (const auto& element : value) total += base64Length(element);
  return total;
}

}  // namespace vb
