/*
 * Holds the table of Higgsfield models and uses it to check, price and phrase a take's render.
 * annotate stores the chosen model's id, size, billed seconds and price in the plan; submission
 * later looks the model up by that id and picks the reference or the image path with the same
 * usesReferences test. Files are handled around it: wav produces the audio bytes, upload turns a
 * reply with an upload address into a PUT request and keeps the public address. authorization
 * builds the header value and status reads the replies. State shared between calls is constant;
 * wav works on disk.
 */
#include "VellumbrightCore/CloudProviders/NativeHiggsfield.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "Platform/Media/PaddedWav.hpp"
#include "Platform/Text.hpp"
#include "VellumbrightCore/CloudProviders/HostedRenderServer.hpp"
#include "VellumbrightCore/CloudProviders/HostedVideoRequests.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/TemporaryItem.hpp"
#include "VellumbrightCore/ScriptPipeline/NativeScriptPrompts.hpp"
#include "VellumbrightCore/Services/NativeProviderKey.hpp"
#include "VellumbrightCore/Services/NativeRenderConfiguration.hpp"

namespace vb {

namespace {

using nlohmann::json;

// The paragraph render planning puts into prompts for takes voiced in editing.
constexpr std::string_view silentAction =
    "Generate silent visual action. All people remain silent. No speech, lip sync, vocal reactions or music; the "
    "take’s current processed voice-over will be added in editing.";

constexpr std::string_view audioFirst = "@Audio1 is the take’s recorded performance and starts at frame 0.\n\n";

// Returns a reference into the plan, or to one shared empty array when there is no usable list, so
// callers can loop or take the size without checks. The plan must outlive the result, so don't
// pass a temporary and keep what comes back.
const json& references(const json& plan) {
  static const json none = json::array();
  if (!plan.is_object()) return none;
  auto found = plan.find("references");
  return found != plan.end() && found->is_array() ? *found : none;
}

bool offers(const NativeHiggsfieldModel& model, const std::string& resolution) {
  return std::find(model.resolutions.begin(), model.resolutions.end(), resolution) != model.resolutions.end();
}

bool isHeaderNamed(const std::string& header, std::string_view name) {
  // The lengths are compared first because std::equal is given no end for the name and would read
  // past a shorter one. The casts matter because tolower is undefined for negative char values.
  return header.size() == name.size() && std::equal(header.begin(), header.end(), name.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

std::string readWhole(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  // Streaming a buffer that yields no characters sets the fail bit, so an empty file is reported
  // as unreadable too.
  if (!in || !(bytes << in.rdbuf()) || in.bad()) throw std::runtime_error("Could not read " + file.string() + ".");
  return std::move(bytes).str();
}

}  // namespace

NativeRenderServer NativeHiggsfield::server(int maxJobs) {
  return hostedRenderServer<NativeHiggsfield>(base, maxJobs);
}

const std::vector<NativeHiggsfieldModel>& NativeHiggsfield::models() {
  // The rows are filled by position, so they must follow the field order of the struct. A row
  // without a reference path takes the single-picture route in usesReferences, annotate and
  // submission. Plans store the ids: once an id is changed or removed, submission fails for the
  // plans that hold it.
  static const std::vector<NativeHiggsfieldModel> table = {
      {"seedance-2.5", "Seedance 2.5", "bytedance/seedance-2.5/image-to-video",
       "bytedance/seedance-2.5/reference-to-video", {"480p", "720p", "1080p"}, "720p", {4, 30}, 30, 10, true,
       {{"480p", 0.2056}, {"720p", 0.4622}, {"1080p", 1.1372}}, 1.2, std::nullopt},
      {"seedance-2.0", "Seedance 2.0", "bytedance/seedance-2.0/image-to-video",
       "bytedance/seedance-2.0/reference-to-video", {"480p", "720p", "1080p", "4k"}, "720p", {4, 15}, 9, 3, true,
       {{"480p", 0.1345}, {"720p", 0.3024}, {"1080p", 0.6804}, {"4k", 1.5552}}, 1.2, std::nullopt},
      {"kling-3.0", "Kling 3.0 Pro", "kling-video/v3.0/pro/image-to-video", std::nullopt, {"1080p"}, "1080p", {3, 15},
       0, 0, false, {{"1080p", 0.168}}, 1.0, 2500},
  };
  return table;
}

// Gives a copy of the row, or nothing when the id is missing or not in the table; the callers turn
// nothing into their own message.
std::optional<NativeHiggsfieldModel> NativeHiggsfield::model(const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  for (const NativeHiggsfieldModel& entry : models())
    if (entry.id == *id) return entry;
  return std::nullopt;
}

int NativeHiggsfield::billedSeconds(const NativeHiggsfieldModel& model, double duration) {
  return hosted::billedSeconds(duration, model.seconds.lowerBound, model.seconds.upperBound);
}

double NativeHiggsfield::price(const NativeHiggsfieldModel& model, const std::string& resolution, double duration,
                               bool reference) {
  double rate = 0;
  // A size without a row is priced at the model's default size. A 2 s take on Seedance 2.0 at 720p
  // is billed as 4 s: 0.3024 × 4 = 1.2096, and × 1.2 = 1.45152 with references.
  if (auto found = model.perSecond.find(resolution); found != model.perSecond.end()) rate = found->second;
  else if (auto fallback = model.perSecond.find(model.defaultResolution); fallback != model.perSecond.end())
    rate = fallback->second;
  return rate * billedSeconds(model, duration) * (reference ? model.referenceFactor : 1.0);
}

// The order decides the path. References, audio or a video need the reference path even when a
// keyframe is present, so the keyframe is tested last; a keyframe alone uses the image path. A
// plan with none of these also counts as reference, which lets one with just an end keyframe
// through, while annotate refuses an empty one.
bool NativeHiggsfield::usesReferences(const Document& plan, const NativeHiggsfieldModel& model) {
  if (!model.referencePath) return false;
  if (!references(plan).empty()) return true;
  if (fields::isTrue(plan, "useAudio")) return true;
  if (hosted::has(plan, "video")) return true;
  if (hosted::has(plan, "keyframe")) return false;
  return true;
}

// The plan's own keyframe wins over the list; after it comes the first reference whose kind is
// "keyframe". HeyGen's mode relies on this search as well.
std::optional<Document> NativeHiggsfield::firstFrame(const Document& plan) {
  if (plan.is_object())
    if (auto keyframe = plan.find("keyframe"); keyframe != plan.end() && keyframe->is_object()) return *keyframe;
  for (const json& reference : references(plan))
    if (fields::text(reference, "kind") == std::optional<std::string>("keyframe")) return reference;
  return std::nullopt;
}

void NativeHiggsfield::annotate(Document& plan, const std::string& id, const std::optional<std::string>& resolution) {
  const std::optional<NativeHiggsfieldModel> found = model(id);
  if (!found) throw NativeFailure("Choose a Higgsfield model.");
  const NativeHiggsfieldModel& chosen = *found;
  // A size the model does not offer is replaced by the model's default without an error, so a size
  // kept from another model does no harm.
  const std::string size = resolution && offers(chosen, *resolution) ? *resolution : chosen.defaultResolution;
  const std::string label = hosted::takeLabel(plan);
  const double duration = fields::number(plan, "duration").value_or(0);
  // The margin of 0.001 lets a rounded length pass: at a limit of 15, 15.0005 s is accepted and
  // 15.01 s is refused.
  if (duration > chosen.seconds.upperBound + 0.001) {
    throw NativeFailure(fmt::format("{} is {} s; {} renders up to {} s. Split the take.", label,
                                    hosted::oneDecimal(duration), chosen.name, chosen.seconds.upperBound));
  }
  const bool reference = usesReferences(plan, chosen);
  if (chosen.referencePath) {
    // Keyframes count only on the reference path, where submission adds them to the image list; on
    // the image path they travel in fields of their own. For Seedance 2.0, 8 references with an
    // opening and an end keyframe make 10 against a limit of 9, while Seedance 2.5 takes them.
    const std::size_t pictures = references(plan).size() + (reference && hosted::has(plan, "keyframe") ? 1 : 0) +
                                 (reference && hosted::has(plan, "endKeyframe") ? 1 : 0);
    if (pictures > static_cast<std::size_t>(chosen.maxImages)) {
      throw NativeFailure(
          fmt::format("{} sends {} images; {} accepts up to {}. Unselect some references, or choose Seedance 2.5.",
                      label, pictures, chosen.name, chosen.maxImages));
    }
    // A keyframe alone leaves the count at 0 because it uses the image path, hence the second
    // test. Audio or a video without any picture is refused here, whereas HeyGen accepts a video
    // by itself.
    if (pictures == 0 && !hosted::has(plan, "keyframe"))
      throw NativeFailure(fmt::format("{}: {} needs a keyframe or a character or object sheet.", label, chosen.name));
  } else {
    // The image request has no field for a recording or a video, so both are refused here instead
    // of being dropped silently from the render.
    if (fields::isTrue(plan, "useAudio")) {
      throw NativeFailure(fmt::format("{}: {} on Higgsfield can’t lip sync to the take’s recording. Choose Seedance, "
                                      "or turn off Send recorded audio for this take.",
                                      label, chosen.name));
    }
    if (hosted::has(plan, "video")) {
      throw NativeFailure(fmt::format(
          "{}: {} can’t follow a 3D Stage video. Choose Seedance, or render this take from its storyboard.", label,
          chosen.name));
    }
    if (!firstFrame(plan)) {
      throw NativeFailure(fmt::format("{}: {} starts from the take’s keyframe, and none is selected. Generate or "
                                      "select a keyframe, or choose Seedance.",
                                      label, chosen.name));
    }
  }
  // Nothing is written before this point, so a take refused above keeps its plan unchanged.
  plan["provider"] = provider;
  plan["model"] = chosen.id;
  plan["resolution"] = size;
  plan["billedSeconds"] = billedSeconds(chosen, duration);
  // Uses the same flag that counted the pictures, so the reference factor applies just when the
  // reference path does.
  plan["listPriceUSD"] = price(chosen, size, duration, reference);
}

// Shortens a prompt in three steps, each used only if the one before was not enough: drop two
// known standard paragraphs, drop paragraphs from the front, then cut the end of what is left. A
// prompt within the limit comes back untouched.
std::string NativeHiggsfield::fit(const std::string& prompt, int limit) {
  // A negative limit would turn into a huge size_t and switch the limit off, so it becomes 0.
  const std::size_t most = limit > 0 ? static_cast<std::size_t>(limit) : 0;
  if (platform::Text::graphemeCount(prompt) <= most) return prompt;
  std::vector<std::string> paragraphs;
  // Splits at blank lines and keeps empty pieces, so joining them again gives the same text. A
  // prompt without a blank line makes one paragraph.
  for (std::size_t start = 0;;) {
    const std::size_t at = prompt.find("\n\n", start);
    paragraphs.push_back(prompt.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 2;
  }
  const std::string& anatomy = NativeScriptPrompts::anatomy();
  // The match is exact: if planning changes the wording of either paragraph by one character, it
  // stays in and takes room from the take's own text.
  std::erase_if(paragraphs, [&](const std::string& paragraph) { return paragraph == anatomy || paragraph == silentAction; });
  auto joined = [&] {
    std::string text;
    for (std::size_t index = 0; index < paragraphs.size(); ++index) {
      if (index) text += "\n\n";
      text += paragraphs[index];
    }
    return text;
  };
  std::string text = joined();
  // Dropping from the front keeps the end of the prompt longest. With a limit of 2500, paragraphs
  // of 1200, 900 and 800 make 2904 with their separators; losing the first leaves 1702. The last
  // paragraph is never dropped, so some text remains.
  while (platform::Text::graphemeCount(text) > most && paragraphs.size() >= 2) {
    paragraphs.erase(paragraphs.begin());
    text = joined();
  }
  // Cuts only when the one remaining paragraph is still too long; otherwise the text passes
  // through whole.
  return platform::Text::graphemePrefix(text, most);
}

std::string NativeHiggsfield::replace(const std::string& text, const std::string& pattern,
                                      const std::function<std::string(const std::string&)>& transform) {
  return hosted::rewrite(text, pattern, transform);
}

NativeHiggsfield::Submission NativeHiggsfield::submission(const Document& plan, const Media& media) {
  const std::optional<NativeHiggsfieldModel> found = model(fields::text(plan, "model"));
  if (!found) throw NativeFailure("This render’s Higgsfield model is no longer available.");
  const NativeHiggsfieldModel& chosen = *found;
  // The stored seconds come first, so the render has the length that was priced; the fallback
  // serves a plan without them.
  const std::int64_t duration = fields::integer(plan, "billedSeconds")
                                   .value_or(billedSeconds(chosen, fields::number(plan, "duration").value_or(0)));
  const std::string resolution = fields::text(plan, "resolution").value_or(chosen.defaultResolution);
  const bool sound = fields::isTrue(plan, "includeSoundEffects");
  const bool audio = fields::isTrue(plan, "useAudio");
  std::string prompt = fields::text(plan, "prompt").value_or("");

  Submission request;
  json& body = request.body = json::object();
  // The path is worked out again from the plan, not read from a stored mode as for HeyGen. The
  // references, keyframe, audio and video fields must therefore stay as annotate saw them, or the
  // path no longer fits the price.
  if (chosen.referencePath && usesReferences(plan, chosen)) {
    std::vector<std::string> pictures = media.references;
    // Only the form of the picture tags changes, not their numbers, so the references must remain
    // first in the list.
    prompt = replace(prompt, hosted::picturePattern, [](const std::string& digits) { return "@Image" + digits; });
    if (media.keyframe) {
      pictures.push_back(*media.keyframe);
      const std::string tag = fmt::format("@Image{}", pictures.size());
      if (prompt.find(hosted::suppliedKeyframe) != std::string::npos)
        prompt = hosted::replacedAll(prompt, hosted::suppliedKeyframe, "Use " + tag + " as the opening composition");
      else prompt = tag + std::string(hosted::openingFrame) + prompt;
    }
    if (media.endKeyframe) {
      // The list order is references, keyframe, end keyframe: with 2 references the tags are
      // @Image3 and @Image4. The closing sentence ends up ahead of the opening one in the prompt,
      // which is fine because the numbers point into the list.
      pictures.push_back(*media.endKeyframe);
      prompt = fmt::format("@Image{}{}", pictures.size(), hosted::closingFrame) + prompt;
    }
    if (audio) {
      if (prompt.find(hosted::uploadedAudio) != std::string::npos)
        prompt = hosted::replacedAll(prompt, hosted::uploadedAudio, "The uploaded audio @Audio1 starts at frame 0.");
      else prompt = std::string(audioFirst) + prompt;
    }
    prompt = replace(prompt, hosted::videoPattern, [](const std::string& digits) { return "@Video" + digits; });
    body["prompt"] = prompt;
    body["duration"] = duration;
    body["resolution"] = resolution;
    // Sending the recording turns generated audio on even when sound effects are off.
    body["generate_audio"] = sound || audio;
    if (!pictures.empty()) body["image_urls"] = pictures;
    if (audio && media.audio) body["audio_urls"] = json::array({*media.audio});
    if (media.video) body["video_urls"] = json::array({*media.video});
    const std::string aspect = fields::text(plan, "aspect").value_or("16:9");
    // An unknown aspect is left out of the body, unlike HeyGen, which gets a fallback value.
    if (hosted::knownAspect(aspect)) body["aspect_ratio"] = aspect;
    request.path = *chosen.referencePath;
    return request;
  }

  std::optional<std::string> picture = media.keyframe;
  // The image path takes one opening picture: the keyframe, else the first reference.
  if (!picture && !media.references.empty()) picture = media.references.front();
  if (!picture) throw NativeFailure("Take " + hosted::takeNumber(plan) + " has no keyframe to start from.");
  prompt = hosted::namePictures(prompt, plan);
  // Runs after the pictures are named, because naming can change the length and the limit applies
  // to the text that is sent.
  if (chosen.promptLimit) prompt = fit(prompt, *chosen.promptLimit);
  body["image_url"] = *picture;
  body["prompt"] = prompt;
  body["duration"] = duration;
  // Ids that begin with "kling" take sound as "on" or "off" and get neither a resolution nor an
  // end picture. A new Kling row follows this branch by its id alone.
  if (chosen.id.rfind("kling", 0) == 0) {
    body["sound"] = sound ? "on" : "off";
  } else {
    body["resolution"] = resolution;
    body["generate_audio"] = sound;
    if (media.endKeyframe) body["end_image_url"] = *media.endKeyframe;
  }
  request.path = chosen.imagePath;
  return request;
}

std::string NativeHiggsfield::authorization(const std::optional<std::string>& stored) {
  std::string key = hosted::trimmedKey(stored);
  // Accepts a key saved with its "Key " scheme in front and takes the scheme off, so the return
  // below does not double it. The emptiness test has to come after this.
  if (key.rfind("Key ", 0) == 0)
    key = platform::Text::trimmed(std::string_view(key).substr(4), platform::Text::TrimSet::whitespace);
  if (key.empty()) throw NativeProviderKey::missing(account, "Rendering with Higgsfield");
  // The colon separates the two halves, so a key without one is half a credential; inner blanks
  // are refused too.
  if (key.find(':') == std::string::npos || hosted::hasWhitespace(key)) {
    throw NativeFailure(
        "The Higgsfield key must be the key ID and secret joined by a colon (KEY_ID:KEY_SECRET). Update it in "
        "Settings → Connections.");
  }
  return "Key " + key;
}

// An extension outside the list gives nothing, and the choice differs from HeyGen's: webp and gif
// are in, webm and mp3 are not.
std::optional<std::string> NativeHiggsfield::contentType(const std::string& file) {
  const std::string kind = hosted::extension(file);
  if (kind == "jpg" || kind == "jpeg") return "image/jpeg";
  if (kind == "png") return "image/png";
  if (kind == "webp") return "image/webp";
  if (kind == "gif") return "image/gif";
  if (kind == "wav") return "audio/wav";
  if (kind == "mp4") return "video/mp4";
  return std::nullopt;
}

NativeHiggsfield::Upload NativeHiggsfield::upload(const Document& reply, std::string data) {
  // Stands for a missing member, so the lookups below see a null value instead of throwing. The
  // lambda returns references to it or into the reply, and both last until the function ends.
  const json none;
  auto member = [&](const char* key) -> const json& {
    if (!reply.is_object()) return none;
    auto found = reply.find(key);
    return found != reply.end() ? *found : none;
  };
  const std::optional<std::string> address = hosted::httpsAddress(member("upload_url"));
  const std::optional<std::string> publicURL = fields::text(reply, "public_url");
  // Both addresses are needed: one to send the file to, and a public one by which the render
  // request can name it.
  if (!address || !publicURL || publicURL->rfind("https://", 0) != 0)
    throw NativeFailure("Higgsfield did not return an upload address.");

  Upload upload;
  upload.publicURL = *publicURL;
  platform::HttpRequest& request = upload.request;
  request.method = "PUT";
  request.url = *address;
  // The file's bytes are moved, not copied, since they can be large.
  request.body = std::move(data);
  request.timeout = 300;
  if (const json& headers = member("upload_headers"); headers.is_object()) {
    // The headers are taken all together or not at all: a single value that is not text drops the
    // whole set, and reading that value as a string would throw.
    const bool allText = std::all_of(headers.begin(), headers.end(), [](const json& value) { return value.is_string(); });
    if (allText)
      for (auto entry = headers.begin(); entry != headers.end(); ++entry)
        request.headers.emplace_back(entry.key(), entry.value().get<std::string>());
  }
  // Looks for the name in any letter case, so a "content-type" from the reply is not joined by a
  // second one.
  const bool typed = std::any_of(request.headers.begin(), request.headers.end(),
                                 [](const auto& header) { return isHeaderNamed(header.first, "Content-Type"); });
  if (!typed)
    if (auto type = fields::text(reply, "content_type")) request.headers.emplace_back("Content-Type", *type);
  return upload;
}

NativeHiggsfield::Status NativeHiggsfield::status(const Document& reply) {
  std::string error;
  std::optional<std::string> video;
  if (reply.is_object()) {
    // The error can be plain text or an object with a message; any other shape leaves the text
    // empty, and the failed branch then uses its own sentence.
    if (auto found = reply.find("error"); found != reply.end()) {
      if (found->is_string()) error = found->get<std::string>();
      else if (found->is_object()) error = fields::text(*found, "message").value_or("");
    }
    if (auto found = reply.find("video"); found != reply.end() && found->is_object()) {
      if (auto url = found->find("url"); url != found->end()) video = hosted::httpsAddress(*url);
    }
  }
  const std::string word = fields::text(reply, "status").value_or("");

  if (word == "completed") {
    if (video) return {"completed", "", video};
    // Completed without a usable https address is reported as failed, so "completed" comes with a
    // video.
    return {"failed", "Higgsfield finished without a video.", std::nullopt};
  }
  if (word == "in_progress") return {"running", "", std::nullopt};
  if (word == "failed") {
    return {"failed", error.empty() ? "Higgsfield reported that the generation failed. Failed requests are not charged."
                                    : error,
            std::nullopt};
  }
  // A moderation refusal has its own status word but ends as "failed", with a sentence telling the
  // user what to change.
  if (word == "nsfw") {
    return {"failed",
            "Higgsfield’s content moderation rejected this take’s input or output. It was not charged; revise the "
            "prompt or references.",
            std::nullopt};
  }
  if (word == "canceled" || word == "cancelled") return {"cancelled", "", std::nullopt};
  // Words not handled above, and a missing status, count as queued and do not end the render.
  return {"queued", "", std::nullopt};
}

std::string NativeHiggsfield::wav(const std::filesystem::path& audio, double seconds,
                                  const platform::UuidFunction& uuid) {
  // A folder only this user can enter, so nobody can put a file or link where the WAV goes.
  std::string pattern = (std::filesystem::temp_directory_path() / "vellumbright-higgsfield-XXXXXX").string();
  // mkdtemp replaces the six X characters inside the string, so pattern holds the real folder path
  // only after this call.
  if (!::mkdtemp(pattern.data()))
    throw std::system_error(errno, std::generic_category(), "Could not create a temporary folder for the take’s audio");
  TemporaryItem folder{std::filesystem::path(pattern)};
  const std::filesystem::path file = folder.path() / ("vellumbright-higgsfield-" + uuid() + ".wav");
  // An over-long recording becomes a message for the user; other errors from the writer pass
  // through unchanged.
  try {
    platform::writePaddedWav(audio, seconds, file);
  } catch (const platform::WavTooLong&) {
    throw NativeFailure("Could not read the take’s audio.");
  }
  // The bytes are read before the folder object goes out of scope, so the caller gets the content
  // and not a path into that folder.
  return readWhole(file);
}

}  // namespace vb
