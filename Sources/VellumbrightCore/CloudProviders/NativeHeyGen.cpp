/*
 * Checks a take against the limits of HeyGen's model, prices it, and turns it into the JSON body
 * and upload request for its render. annotate comes first and writes mode, resolution, billed
 * seconds and price into the plan; submission reads those fields back and works out again those
 * that are absent. The body names files by asset id, so the files must be uploaded before
 * submission can be given their ids. On the way back, data unwraps a reply and status reduces a
 * video object to a small set of words. The state kept between calls is constant tables.
 */
#include "VellumbrightCore/CloudProviders/NativeHeyGen.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Platform/Text.hpp"
#include "VellumbrightCore/CloudProviders/HostedRenderServer.hpp"
#include "VellumbrightCore/CloudProviders/HostedVideoRequests.hpp"
#include "VellumbrightCore/CloudProviders/NativeHiggsfield.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Services/NativeProviderKey.hpp"
#include "VellumbrightCore/Services/NativeRenderConfiguration.hpp"

namespace vb {

namespace {

using nlohmann::json;

constexpr const char* referenceMode = "reference_to_video";
constexpr const char* imageMode = "image_to_video";
constexpr const char* textMode = "text_to_video";
// The longest prompt HeyGen takes, in user-perceived characters.
constexpr std::size_t promptLimit = 16000;

// A plan that is not an object, or whose references are missing or not an array, counts as 0, so
// mode and annotate can ask without checking first.
std::size_t referenceCount(const json& plan) {
  if (!plan.is_object()) return 0;
  auto found = plan.find("references");
  return found != plan.end() && found->is_array() ? found->size() : 0;
}

json asset(const std::string& id) { return json{{"type", "asset_id"}, {"asset_id", id}}; }

}  // namespace

NativeRenderServer NativeHeyGen::server(int maxJobs) {
  return hostedRenderServer<NativeHeyGen>(base, maxJobs);
}

const std::vector<std::string>& NativeHeyGen::resolutions() {
  static const std::vector<std::string> list = {"480p", "768p", "1080p", "2k"};
  return list;
}

const std::map<std::string, double>& NativeHeyGen::perSecond() {
  static const std::map<std::string, double> table = {{"480p", 0.036}, {"768p", 0.036}, {"1080p", 0.108}, {"2k", 0.108}};
  return table;
}

const std::map<std::string, double>& NativeHeyGen::referencePerSecond() {
  static const std::map<std::string, double> table = {{"480p", 0.1}, {"768p", 0.1}, {"1080p", 0.3}, {"2k", 0.3}};
  return table;
}

// A resolution without a row takes the 768p price. 0 comes back only if that row is gone too, so
// keep defaultResolution in both tables.
double NativeHeyGen::rate(const std::string& resolution, bool reference) {
  const auto& table = reference ? referencePerSecond() : perSecond();
  if (auto found = table.find(resolution); found != table.end()) return found->second;
  if (auto found = table.find(defaultResolution); found != table.end()) return found->second;
  return 0;
}

int NativeHeyGen::billedSeconds(double duration) {
  return hosted::billedSeconds(duration, seconds.lowerBound, seconds.upperBound);
}

// A 3 s text take at 1080p is raised to the 5 s minimum and costs 5 × 0.108 = 0.54; with
// references it costs 5 × 0.3 = 1.50.
double NativeHeyGen::price(const std::string& resolution, double duration, bool reference) {
  return rate(resolution, reference) * billedSeconds(duration);
}

std::string NativeHeyGen::mode(const Document& plan) {
  // This test must come before the keyframe test: a take with both a sheet and a keyframe renders
  // from references, with the keyframe as one more picture. Since a non-empty reference list
  // returns here, firstFrame below can find only the plan's own keyframe.
  if (referenceCount(plan) > 0 || fields::isTrue(plan, "useAudio") || hosted::has(plan, "video")) return referenceMode;
  if (NativeHiggsfield::firstFrame(plan)) return imageMode;
  return textMode;
}

void NativeHeyGen::annotate(Document& plan, const std::optional<std::string>& resolution) {
  const auto& offered = resolutions();
  // A resolution that is not offered becomes 768p without an error, so the stored size has a row
  // in the price tables.
  const std::string size = resolution && std::find(offered.begin(), offered.end(), *resolution) != offered.end()
                               ? *resolution
                               : defaultResolution;
  const std::string label = hosted::takeLabel(plan);
  const double duration = fields::number(plan, "duration").value_or(0);
  // The negated comparison also refuses a NaN length, which a plain greater-than would let
  // through. The 0.001 absorbs rounding: 15.0005 s passes and 15.01 s fails. A missing duration
  // counts as 0, passes, and is billed as 5 s.
  if (!(duration <= seconds.upperBound + 0.001)) {
    throw NativeFailure(fmt::format("{} is {} s; {} renders up to {} s. Split the take.", label,
                                    hosted::oneDecimal(duration), modelName, seconds.upperBound));
  }
  const std::string chosenMode = mode(plan);
  const bool reference = chosenMode == referenceMode;
  if (reference) {
    // The keyframe counts because submission appends it to the reference images: 9 references and
    // a keyframe make 10 and are refused.
    const std::size_t pictures = referenceCount(plan) + (hosted::has(plan, "keyframe") ? 1 : 0);
    // Recorded audio alone is enough to select reference mode, so a take can get here with nothing
    // to show; a video makes up for missing pictures.
    if (pictures < 1 && !hosted::has(plan, "video")) {
      throw NativeFailure(fmt::format("{}: {} needs a keyframe, a character or object sheet, or a 3D Stage video.",
                                      label, modelName));
    }
    if (pictures > 9) {
      throw NativeFailure(
          fmt::format("{} sends {} images; {} accepts up to 9. Unselect some references.", label, pictures, modelName));
    }
    const std::string aspect = fields::text(plan, "aspect").value_or("");
    // A missing aspect reads as empty text, so the two larger sizes refuse it as well.
    if ((size == "1080p" || size == "2k") && aspect != "16:9" && aspect != "9:16") {
      throw NativeFailure(fmt::format("{}: {} renders {} only at 16:9 or 9:16. Choose 768p, or set the take’s aspect "
                                      "ratio to 16:9 or 9:16.",
                                      label, modelName, size));
    }
  }
  const int billed = billedSeconds(duration);
  // The writes start after the last check, which is what keeps a refused plan unchanged. Put a new
  // check above this line.
  plan["provider"] = provider;
  plan["model"] = modelID;
  plan["mode"] = chosenMode;
  plan["resolution"] = size;
  plan["billedSeconds"] = billed;
  plan["listPriceUSD"] = rate(size, reference) * billed;
}

Document NativeHeyGen::submission(const Document& plan, const Media& media) {
  // The stored values win over fresh ones, so the request asks for the length and size that were
  // priced.
  const std::int64_t billed =
      fields::integer(plan, "billedSeconds").value_or(billedSeconds(fields::number(plan, "duration").value_or(0)));
  const std::string resolution = fields::text(plan, "resolution").value_or(defaultResolution);
  const std::string chosenMode = fields::text(plan, "mode").value_or(mode(plan));
  std::string prompt = fields::text(plan, "prompt").value_or("");
  const std::string aspect = fields::text(plan, "aspect").value_or("16:9");

  json body = {{"model", modelID},
               {"mode", chosenMode},
               {"duration", billed},
               {"resolution", resolution},
               {"prompt_enhancement", "disabled"}};
  if (auto seed = fields::integer(plan, "seed")) body["seed"] = *seed;

  if (chosenMode == referenceMode) {
    std::vector<std::string> pictures = media.references;
    if (media.keyframe) {
      // The keyframe goes in last, so the references keep positions 1 to n. Its number is the list
      // size after the push: with 3 references it is <Picture 4>.
      pictures.push_back(*media.keyframe);
      const std::string label = fmt::format("<Picture {}>", pictures.size());
      // A prompt that already holds the planned keyframe phrase gets the label in that place;
      // otherwise a sentence is put in front.
      if (prompt.find(hosted::suppliedKeyframe) != std::string::npos)
        prompt = hosted::replacedAll(prompt, hosted::suppliedKeyframe, "Use " + label + " as the opening composition");
      else prompt = label + std::string(hosted::openingFrame) + prompt;
    }
    // Both the plan's flag and an uploaded file are needed; without either, prompt and body leave
    // the recording out.
    if (fields::isTrue(plan, "useAudio") && media.audio) {
      if (prompt.find(hosted::uploadedAudio) != std::string::npos)
        prompt = hosted::replacedAll(prompt, hosted::uploadedAudio, "The uploaded audio <Audio 1> starts at frame 0.");
      else
        prompt = "<Audio 1> is the take’s recorded performance and starts at frame 0; the speaker’s lips follow it.\n\n" +
                 prompt;
      body["reference_audio"] = json::array({asset(*media.audio)});
    }
    // A take led by a video alone has no pictures, and the field is then left out instead of sent
    // empty.
    if (!pictures.empty()) {
      json images = json::array();
      for (const std::string& id : pictures) images.push_back(asset(id));
      body["reference_images"] = std::move(images);
    }
    if (media.video) body["reference_videos"] = json::array({asset(*media.video)});
    // An unknown aspect becomes "adaptive" here but "16:9" in text mode, and image mode sends no
    // aspect at all.
    body["aspect_ratio"] = hosted::knownAspect(aspect) ? aspect : "adaptive";
  } else if (chosenMode == imageMode) {
    std::optional<std::string> start = media.keyframe;
    // Without a keyframe the first reference serves as the opening picture.
    if (!start && !media.references.empty()) start = media.references.front();
    if (!start) throw NativeFailure("Take " + hosted::takeNumber(plan) + " has no keyframe to start from.");
    body["image"] = asset(*start);
    prompt = hosted::namePictures(prompt, plan);
  } else {
    prompt = hosted::namePictures(prompt, plan);
    body["aspect_ratio"] = hosted::knownAspect(aspect) ? aspect : "16:9";
  }
  // The cut comes after the sentences above are added, so the limit covers them too. It takes from
  // the end, which keeps the picture and audio sentences at the front.
  body["prompt"] = platform::Text::graphemePrefix(prompt, promptLimit);
  return body;
}

std::string NativeHeyGen::address(const std::string& path) {
  const std::string root = base.get();
  const std::optional<std::string> resolved = hosted::resolved(root, path);
  // A path can resolve to a different host, and upload attaches the user's key to the address
  // returned here, so the host must match the base.
  if (!resolved || hosted::hostOf(*resolved) != hosted::hostOf(root)) throw NativeFailure("Invalid HeyGen address.");
  return *resolved;
}

platform::HttpRequest NativeHeyGen::upload(const std::string& bytes, const std::string& name, const std::string& type,
                                           const std::optional<std::string>& key, const platform::UuidFunction& uuid) {
  platform::HttpRequest request;
  request.url = address("/v3/assets");
  request.method = "POST";
  request.timeout = 300;
  request.headers.emplace_back("x-api-key", apiKey(key));
  request.headers.emplace_back("Accept", "application/json");
  // The boundary must not occur in the file's bytes; a fresh id for each upload makes a match very
  // unlikely.
  const std::string boundary = "vellumbright-" + uuid();
  std::string& body = request.body;
  // The 200 covers the text around the file: 88 fixed characters and two boundaries of 49 with a
  // 36-character id make 186, so a large file is not copied again as the body grows.
  body.reserve(bytes.size() + name.size() + type.size() + 200);
  body += "--" + boundary;
  body += "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"";
  body += name;
  body += "\"\r\nContent-Type: ";
  body += type;
  // The empty line ends the part's headers. The closing boundary below needs its two extra dashes,
  // while the request header names the boundary without dashes in front.
  body += "\r\n\r\n";
  body += bytes;
  body += "\r\n--" + boundary + "--\r\n";
  request.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
  return request;
}

std::string NativeHeyGen::apiKey(const std::optional<std::string>& stored) {
  std::string key = hosted::trimmedKey(stored);
  // The key is trimmed before this test, so one made of blanks counts as missing and gets the
  // missing-key error, not the one about spaces.
  if (key.empty()) throw NativeProviderKey::missing(account, "Rendering with HeyGen");
  if (hosted::hasWhitespace(key))
    throw NativeFailure("The HeyGen API key has spaces in it. Paste it again in Settings → Connections.");
  return key;
}

std::string NativeHeyGen::idempotencyKey(const std::string& text) {
  std::string key;
  // Working by visible character turns a multi-byte letter into one dash instead of one per byte:
  // "take:7 é" becomes "take:7--". Such a character gets the value 0, which is outside the kept
  // ranges.
  for (const std::string& character : platform::Text::graphemeChunks(text, 1)) {
    const unsigned char c = character.size() == 1 ? static_cast<unsigned char>(character[0]) : 0;
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == ':' || c == '.' || c == '-';
    key += kept ? static_cast<char>(c) : '-';
    if (key.size() == 255) break;
  }
  return key;
}

std::optional<std::string> NativeHeyGen::contentType(const std::string& file) {
  const std::string kind = hosted::extension(file);
  if (kind == "jpg" || kind == "jpeg") return "image/jpeg";
  if (kind == "png") return "image/png";
  if (kind == "mp4") return "video/mp4";
  if (kind == "webm") return "video/webm";
  if (kind == "wav") return "audio/wav";
  if (kind == "mp3") return "audio/mpeg";
  return std::nullopt;
}

Document NativeHeyGen::data(const std::string& reply) {
  // With false as the third argument, bad JSON gives a discarded value instead of an exception.
  json parsed = json::parse(reply, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return json::object();
  // A data member that is null or a list does not count, so the fields beside it stay readable.
  if (auto inner = parsed.find("data"); inner != parsed.end() && inner->is_object()) return *inner;
  return parsed;
}

NativeHeyGen::Status NativeHeyGen::status(const Document& video) {
  std::optional<std::string> address;
  if (video.is_object())
    if (auto url = video.find("video_url"); url != video.end()) address = hosted::httpsAddress(*url);
  const std::string failure = fields::text(video, "failure_message").value_or("");
  const std::string word = fields::text(video, "status").value_or("");
  if (word == "completed") {
    if (address) return {"completed", "", address};
    // Completed without a usable address counts as failed, since there would be nothing to fetch.
    return {"failed", "HeyGen finished without a video.", std::nullopt};
  }
  if (word == "processing") return {"running", "", std::nullopt};
  if (word == "failed")
    return {"failed", failure.empty() ? "HeyGen reported that the generation failed." : "HeyGen: " + failure,
            std::nullopt};
  if (word == "cancelled" || word == "canceled") return {"cancelled", failure, std::nullopt};
  // A missing or unfamiliar word reads as queued, so it is not mistaken for an end state.
  return {"queued", "", std::nullopt};
}

}  // namespace vb
