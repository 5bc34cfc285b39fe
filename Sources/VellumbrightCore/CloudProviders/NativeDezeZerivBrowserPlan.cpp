// The render-plan rules of the browser-session path: which plans take it, the pictures they send
// in order, the prompt written with the web studio's "@Image N" and "@Audio 1" mentions, and
// the checks and marks of plan time.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Text.hpp"
#include "VellumbrightCore/CloudProviders/HostedVideoRequests.hpp"
#include "VellumbrightCore/CloudProviders/NativeDezeZeriv.hpp"
#include "VellumbrightCore/CloudProviders/NativeHiggsfield.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {

namespace {

using nlohmann::json;

const char* const audioNotAttached =
    "The Seedance prompt names audio that is not attached. Recorded dialogue uses @Audio 1; voice-over stays local.";
const char* const imageNotAttached = "The Seedance prompt names an image that is not attached.";
const char* const characterWarning =
    "No character reference sheets attached. Character identity needs visual review.";
const char* const audioSentence =
    "@Audio 1 is the recorded performance, starting at frame 0. Match its exact words, timing, pauses and lip "
    "movements; do not add speech.";

// Every match of `pattern`, its digits as written, in the text as it stands.
std::vector<std::string> mentionNumbers(const std::string& text, const char* pattern) {
  std::vector<std::string> numbers;
  for (const auto& match : platform::Regex(pattern).matches(text))
    numbers.push_back(match.group(1).value_or(""));
  return numbers;
}

// The picture's `file` when it is text; two pictures without one count as the same.
std::optional<std::string> fileOf(const json& picture) { return fields::text(picture, "file"); }

// The frame picture under `key` when it is an object.
std::optional<json> framePicture(const json& plan, const char* key) {
  const json* value = fields::member(plan, key);
  if (!value || !value->is_object()) return std::nullopt;
  return *value;
}

}  // namespace

std::vector<json> NativeDezeZerivBrowser::images(const json& plan) {
  std::vector<json> pictures;
  for (const json& reference : fields::objectsOf(plan, "references")) pictures.push_back(reference);
  const std::optional<json> opening = NativeHiggsfield::firstFrame(plan);
  const std::optional<json> closing = framePicture(plan, "endKeyframe");
  for (const std::optional<json>* frame : {&opening, &closing}) {
    if (!*frame) continue;
    const std::optional<std::string> file = fileOf(**frame);
    bool listed = false;
    for (const json& picture : pictures) listed = listed || fileOf(picture) == file;
    if (!listed) pictures.push_back(**frame);
  }
  return pictures;
}

std::string NativeDezeZerivBrowser::prompt(const json& plan) {
  const std::vector<json> pictures = images(plan);
  std::string text = fields::text(plan, "prompt").value_or("");
  const auto mention = [](const char* prefix) {
    return [prefix](const std::string& digits) { return prefix + digits; };
  };
  text = hosted::rewrite(text, hosted::picturePattern, mention("@Image "));
  text = hosted::rewrite(text, R"(@Image\s*(\d+))", mention("@Image "));
  text = hosted::rewrite(text, R"(@Audio\s*(\d+))", mention("@Audio "));

  const bool useAudio = fields::isTrue(plan, "useAudio");
  for (const std::string& digits : mentionNumbers(text, R"(@Audio\s+(\d+))"))
    if (digits != "1" || !useAudio) throw NativeFailure(audioNotAttached);
  for (const std::string& digits : mentionNumbers(text, R"(@Image\s+(\d+))")) {
    std::uint64_t number = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (error != std::errc() || end != digits.data() + digits.size() || number < 1 || number > pictures.size())
      throw NativeFailure(imageNotAttached);
  }

  std::vector<std::string> sentences;
  const auto frameSentence = [&](const std::optional<json>& frame, const char* word) {
    if (!frame || frame->empty()) return;
    const std::optional<std::string> file = fields::text(*frame, "file");
    if (!file) return;
    for (std::size_t i = 0; i < pictures.size(); ++i) {
      if (fileOf(pictures[i]) != file) continue;
      sentences.push_back("@Image " + std::to_string(i + 1) + " is the " + word +
                          " frame. Preserve its composition, staging, identities and lighting.");
      return;
    }
  };
  frameSentence(NativeHiggsfield::firstFrame(plan), "first");
  frameSentence(framePicture(plan, "endKeyframe"), "last");
  if (useAudio) sentences.emplace_back(audioSentence);

  for (const json& picture : pictures) {
    if (!fields::textIs(picture, "kind", "character")) continue;
    text = hosted::replacedAll(std::move(text), characterWarning, "");
    break;
  }
  for (const std::string& sentence : sentences) text += "\n\n" + sentence;
  return text;
}

void NativeDezeZerivBrowser::annotate(json& plan, const std::optional<std::string>& resolution) {
  const double duration = fields::number(plan, "duration").value_or(0);
  if (!(duration > 0) || !std::isfinite(duration) || duration > NativeDezeZeriv::maxSeconds + 0.001)
    throw NativeFailure("DezeZeriv Seedance 2.5 supports takes up to 10 seconds here. Split the take.");
  // Present at all, whatever it holds: the planner writes it for a take that follows its Stage video.
  if (plan.is_object() && plan.contains("video"))
    throw NativeFailure(
        "DezeZeriv Seedance 2.5 currently accepts image references and recorded dialogue; choose a keyframe "
        "instead of a Stage video.");
  const std::vector<json> pictures = images(plan);
  if (pictures.empty() || pictures.size() > maxImages)
    throw NativeFailure("DezeZeriv Seedance 2.5 accepts up to " + std::to_string(maxImages) +
                        " images total, including opening and closing frames. This take has " +
                        std::to_string(pictures.size()) + "; unselect extra references.");
  for (const json& picture : pictures) {
    const std::string* file = fields::textRef(picture, "file");
    if (!file || file->empty()) throw NativeFailure("A Seedance reference has no image file.");
  }
  if (fields::textIs(plan, "mode", "VOICE_OVER")) plan["useAudio"] = false;
  if (fields::isTrue(plan, "useAudio")) {
    const std::string* clip = fields::textRef(plan, "sourceClip");
    if (!clip || clip->empty()) throw NativeFailure("Recorded dialogue needs the take’s audio file.");
  }

  plan["provider"] = NativeDezeZeriv::provider;
  plan["model"] = modelID;
  plan["omniRoute"] = route;
  plan["resolution"] =
      resolution && (*resolution == "480p" || *resolution == "720p" || *resolution == "1080p") ? *resolution : "720p";
  plan["billedSeconds"] = NativeDezeZeriv::billedSeconds(duration);
  plan["listPriceUSD"] = 0.0;
  plan["prompt"] = prompt(plan);
}

}  // namespace vb
