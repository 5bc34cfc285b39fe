#include "VellumbrightCore/CloudProviders/NativeFal.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "Platform/Text.hpp"
#include "VellumbrightCore/CloudProviders/HostedRenderServer.hpp"
#include "VellumbrightCore/CloudProviders/HostedVideoRequests.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Services/NativeProviderKey.hpp"
#include "VellumbrightCore/Services/NativeRenderConfiguration.hpp"

namespace vb {

namespace {

using nlohmann::json;

// A JSON list that takes the texts over rather than copying them: a data address can be tens of
// megabytes.
json movedArray(std::vector<std::string>& texts) {
  json list = json::array();
  for (std::string& text : texts) list.push_back(std::move(text));
  return list;
}
json movedArray(std::string& text) {
  json list = json::array();
  list.push_back(std::move(text));
  return list;
}

std::size_t referenceCount(const json& plan) {
  if (!plan.is_object()) return 0;
  auto found = plan.find("references");
  return found != plan.end() && found->is_array() ? found->size() : 0;
}

// The opening-frame rule: the sentence naming the keyframe goes in place of planning's own, or
// in front of the prompt.
std::string opening(const std::string& prompt, const std::string& tag) {
  if (prompt.find(hosted::suppliedKeyframe) != std::string::npos)
    return hosted::replacedAll(prompt, hosted::suppliedKeyframe, "Use " + tag + " as the opening composition");
  return tag + std::string(hosted::openingFrame) + prompt;
}

}  // namespace

NativeRenderServer NativeFal::server(int maxJobs) {
  return hostedRenderServer<NativeFal>(base, maxJobs);
}

const std::vector<NativeHiggsfieldModel>& NativeFal::models() {
  static const std::vector<NativeHiggsfieldModel> table = {
      {"fal/seedance-2.5", "Seedance 2.5", "bytedance/seedance-2.5/image-to-video",
       "bytedance/seedance-2.5/reference-to-video", {"480p", "720p", "1080p"}, "720p", {4, 30}, 30, 10, true,
       {{"480p", 0.2205}, {"720p", 0.473}, {"1080p", 1.164}}, 1.0, std::nullopt},
      {"fal/seedance-2.0", "Seedance 2.0", "bytedance/seedance-2.0/image-to-video",
       "bytedance/seedance-2.0/reference-to-video", {"480p", "720p", "1080p"}, "720p", {4, 15}, 9, 3, true,
       {{"480p", 0.134}, {"720p", 0.3024}, {"1080p", 0.68}}, 1.0, std::nullopt},
      {"fal/seedance-2.0-fast", "Seedance 2.0 Fast", "bytedance/seedance-2.0/fast/image-to-video",
       "bytedance/seedance-2.0/fast/reference-to-video", {"480p", "720p"}, "720p", {4, 15}, 9, 3, true,
       {{"480p", 0.108}, {"720p", 0.2419}}, 1.0, std::nullopt},
      {"fal/minimax-h3-max", "MiniMax H3 Max", "minimax/h3-max/image-to-video", "minimax/h3-max/reference-to-video",
       {"768p"}, "768p", {5, 15}, 8, 0, false, {{"768p", 0.08}}, 1.0, std::nullopt},
  };
  return table;
}

std::optional<NativeHiggsfieldModel> NativeFal::model(const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  for (const NativeHiggsfieldModel& entry : models())
    if (entry.id == *id) return entry;
  return std::nullopt;
}

bool NativeFal::isMiniMax(const NativeHiggsfieldModel& model) { return model.id.find("minimax") != std::string::npos; }

bool NativeFal::usesReferences(const Document& plan) {
  if (referenceCount(plan) > 0) return true;
  if (fields::isTrue(plan, "useAudio")) return true;
  if (hosted::has(plan, "video")) return true;
  if (hosted::has(plan, "keyframe")) return false;
  return true;
}

void NativeFal::annotate(Document& plan, const std::string& id, const std::optional<std::string>& resolution) {
  const std::optional<NativeHiggsfieldModel> found = model(id);
  if (!found) throw NativeFailure("Choose a fal model.");
  const NativeHiggsfieldModel& chosen = *found;
  const bool offered = resolution && std::find(chosen.resolutions.begin(), chosen.resolutions.end(), *resolution) !=
                                         chosen.resolutions.end();
  const std::string size = offered ? *resolution : chosen.defaultResolution;
  const std::string label = hosted::takeLabel(plan);
  const double duration = fields::number(plan, "duration").value_or(0);
  if (!(duration <= chosen.seconds.upperBound + 0.001)) {
    throw NativeFailure(fmt::format("{} is {} s; {} renders up to {} s. Split the take.", label,
                                    hosted::oneDecimal(duration), chosen.name, chosen.seconds.upperBound));
  }
  if (!chosen.lipSync && fields::isTrue(plan, "useAudio")) {
    throw NativeFailure(fmt::format("{}: {} on fal can’t lip sync to the take’s recording. Choose Seedance, or turn "
                                    "off Send recorded audio for this take.",
                                    label, chosen.name));
  }
  if (chosen.maxVideos == 0 && hosted::has(plan, "video")) {
    throw NativeFailure(fmt::format(
        "{}: {} on fal can’t follow a 3D Stage video. Choose Seedance, or render this take from its storyboard.", label,
        chosen.name));
  }
  const bool reference = usesReferences(plan);
  std::size_t pictures = 1;
  if (reference) {
    pictures = referenceCount(plan) + (hosted::has(plan, "keyframe") ? 1 : 0) + (hosted::has(plan, "endKeyframe") ? 1 : 0);
    if (pictures == 0 && !hosted::has(plan, "video"))
      throw NativeFailure(fmt::format("{}: {} needs a keyframe or a character or object sheet.", label, chosen.name));
  }
  if (pictures > static_cast<std::size_t>(chosen.maxImages)) {
    throw NativeFailure(fmt::format("{} sends {} images; {} accepts up to {}. Unselect some references.", label,
                                    pictures, chosen.name, chosen.maxImages));
  }
  // A Seedance 2.5 take that follows a stage video is billed at fal's video-input rate.
  const double factor = chosen.id == "fal/seedance-2.5" && hosted::has(plan, "video") ? 1.2 : 1.0;
  plan["provider"] = provider;
  plan["model"] = chosen.id;
  plan["resolution"] = size;
  plan["billedSeconds"] = NativeHiggsfield::billedSeconds(chosen, duration);
  plan["listPriceUSD"] = factor * NativeHiggsfield::price(chosen, size, duration, reference);
}

NativeFal::Submission NativeFal::submission(const Document& plan, Media media) {
  const std::optional<NativeHiggsfieldModel> found = model(fields::text(plan, "model"));
  if (!found) throw NativeFailure("This render’s fal model is no longer available.");
  const NativeHiggsfieldModel& chosen = *found;
  const std::int64_t billed = fields::integer(plan, "billedSeconds")
                                  .value_or(NativeHiggsfield::billedSeconds(
                                      chosen, fields::number(plan, "duration").value_or(0)));
  const std::string resolution = fields::text(plan, "resolution").value_or(chosen.defaultResolution);
  const bool sound = fields::isTrue(plan, "includeSoundEffects");
  const bool audio = fields::isTrue(plan, "useAudio");
  const std::string aspect = fields::text(plan, "aspect").value_or("16:9");
  std::string prompt = fields::text(plan, "prompt").value_or("");
  const std::optional<std::int64_t> seed = fields::integer(plan, "seed");
  const bool miniMax = isMiniMax(chosen);

  Submission request;
  json& body = request.body = json::object();
  if (miniMax) {
    body["prompt"] = prompt;
    body["duration"] = billed;
    // The only resolution MiniMax renders, in the spelling its endpoint takes.
    body["resolution"] = "768P";
    body["prompt_expansion_mode"] = "balanced";
    if (seed) body["seed"] = *seed;
  } else {
    body["duration"] = fmt::format("{}", billed);
    body["resolution"] = resolution;
    body["generate_audio"] = sound || audio;
    body["bitrate_mode"] = "standard";
    body["codec"] = "H264";
  }

  if (usesReferences(plan) && chosen.referencePath) {
    request.path = *chosen.referencePath;
    std::vector<std::string> pictures = std::move(media.references);
    if (miniMax) {
      if (media.keyframe) {
        pictures.push_back(std::move(*media.keyframe));
        prompt = opening(prompt, fmt::format("<Picture {}>", pictures.size()));
        body["prompt"] = prompt;
      }
      if (media.endKeyframe) {
        pictures.push_back(std::move(*media.endKeyframe));
        prompt = fmt::format("<Picture {}>{}", pictures.size(), hosted::closingFrame) + prompt;
        body["prompt"] = prompt;
      }
      body["reference_image_urls"] = movedArray(pictures);
      body["aspect_ratio"] = hosted::knownAspect(aspect) ? aspect : "adaptive";
      return request;
    }
    prompt = hosted::rewrite(prompt, hosted::picturePattern, [](const std::string& digits) { return "@Image" + digits; });
    if (media.keyframe) {
      pictures.push_back(std::move(*media.keyframe));
      prompt = opening(prompt, fmt::format("@Image{}", pictures.size()));
    }
    if (media.endKeyframe) {
      pictures.push_back(std::move(*media.endKeyframe));
      prompt = fmt::format("@Image{}{}", pictures.size(), hosted::closingFrame) + prompt;
    }
    if (audio) {
      if (prompt.find(hosted::uploadedAudio) != std::string::npos)
        prompt = hosted::replacedAll(prompt, hosted::uploadedAudio, "The uploaded audio @Audio1 starts at frame 0.");
      else prompt = "@Audio1 is the take’s recorded performance and starts at frame 0.\n\n" + prompt;
    }
    prompt = NativeHiggsfield::replace(prompt, hosted::videoPattern,
                                       [](const std::string& digits) { return "@Video" + digits; });
    if (!pictures.empty()) body["image_urls"] = movedArray(pictures);
    if (audio && media.audio) body["audio_urls"] = movedArray(*media.audio);
    if (media.video) body["video_urls"] = movedArray(*media.video);
    body["aspect_ratio"] = hosted::knownAspect(aspect) ? aspect : "auto";
    body["prompt"] = prompt;
    if (seed && chosen.id == "fal/seedance-2.5") body["seed"] = *seed;
    return request;
  }

  request.path = chosen.imagePath;
  if (!media.keyframe) throw NativeFailure("Take " + hosted::takeNumber(plan) + " has no keyframe to start from.");
  body["image_url"] = std::move(*media.keyframe);
  if (media.endKeyframe) body["end_image_url"] = std::move(*media.endKeyframe);
  if (!miniMax) {
    body["aspect_ratio"] = "auto";
    body["prompt"] = hosted::namePictures(prompt, plan);
  }
  return request;
}

std::string NativeFal::authorization(const std::optional<std::string>& stored) {
  std::string key = hosted::trimmedKey(stored);
  // A key saved with its header prefix is taken without it; a prefix alone is no key.
  if (key.rfind("Key ", 0) == 0 || key == "Key")
    key = platform::Text::trimmed(std::string_view(key).substr(std::min<std::size_t>(4, key.size())),
                                  platform::Text::TrimSet::whitespace);
  if (key.empty()) throw NativeProviderKey::missing(account, "Rendering with fal");
  return "Key " + key;
}

std::string NativeFal::queueRoot(const std::string& path) {
  std::vector<std::string> parts;
  for (std::size_t start = 0; start <= path.size() && parts.size() < 2;) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  std::string root;
  for (const std::string& part : parts) root += (root.empty() ? "" : "/") + part;
  return "/" + root;
}

std::optional<std::string> NativeFal::contentType(const std::string& file) {
  const std::string kind = hosted::extension(file);
  if (kind == "jpg" || kind == "jpeg") return "image/jpeg";
  if (kind == "png") return "image/png";
  if (kind == "webp") return "image/webp";
  if (kind == "wav") return "audio/wav";
  if (kind == "mp3") return "audio/mpeg";
  if (kind == "mp4") return "video/mp4";
  return std::nullopt;
}

std::string NativeFal::status(const Document& reply) {
  const std::string word = fields::text(reply, "status").value_or("");
  if (word == "IN_PROGRESS") return "running";
  if (word == "COMPLETED") return "completed";
  return "queued";
}

NativeFal::Result NativeFal::video(const Document& reply) {
  if (reply.is_object())
    if (auto found = reply.find("video"); found != reply.end() && found->is_object())
      if (auto url = found->find("url"); url != found->end())
        if (auto address = hosted::httpsAddress(*url)) return {address, ""};
  std::string error;
  const json* detail = nullptr;
  if (reply.is_object())
    if (auto found = reply.find("detail"); found != reply.end()) detail = &*found;
  const bool listOfRecords =
      detail && detail->is_array() && std::all_of(detail->begin(), detail->end(), [](const json& entry) {
        return entry.is_object();
      });
  if (detail && detail->is_string()) {
    error = detail->get<std::string>();
  } else if (listOfRecords) {
    bool first = true;
    for (const json& entry : *detail) {
      if (auto message = fields::text(entry, "msg")) {
        error += (first ? "" : "; ") + *message;
        first = false;
      }
    }
  } else {
    error = fields::text(reply, "error").value_or("");
  }
  if (error.empty()) return {std::nullopt, "fal finished without a video."};
  return {std::nullopt, "fal: " + error};
}

}  // namespace vb
