#include "VellumbrightCore/Keyframes/NativeImageEdit.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "Platform/Clock.hpp"
#include "Platform/Crypto.hpp"
#include "Platform/Text.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframeVersions.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframes.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/MediaReferences.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Services/NativeProviderKey.hpp"
#include "VellumbrightCore/Services/NativeProviderRetry.hpp"

namespace vb {
namespace {

using fields::text;
using NativeImageEdit::Image;
namespace Bitmaps = platform::Bitmaps;

const char* const unreadable = "The image could not be read.";
const char* const cannotPrepare = "Could not prepare the image.";

const std::array<std::uint8_t, 4> magenta = {255, 0, 255, 255};

using fields::listOf;

// Masks may arrive as any bitmap; the first band carries the paint.
Image grayOf(const Image& mask) {
  if (mask.bands == 1) return mask;
  Image gray{mask.width, mask.height, 1, std::string()};
  gray.pixels.resize(static_cast<std::size_t>(mask.width) * mask.height);
  for (std::size_t at = 0; at < gray.pixels.size(); ++at) gray.pixels[at] = mask.pixels[at * mask.bands];
  return gray;
}

// Keyframes are RGBA; a gray one is spread over the colour bands, opaque.
Image rgbaOf(const Image& image) {
  if (image.bands == 4) return image;
  Image rgba{image.width, image.height, 4, std::string()};
  const std::size_t count = static_cast<std::size_t>(image.width) * image.height;
  rgba.pixels.resize(count * 4);
  for (std::size_t at = 0; at < count; ++at) {
    const char value = image.pixels[at * image.bands];
    rgba.pixels[at * 4] = rgba.pixels[at * 4 + 1] = rgba.pixels[at * 4 + 2] = value;
    rgba.pixels[at * 4 + 3] = static_cast<char>(image.bands == 2 ? image.pixels[at * 2 + 1] : '\xff');
  }
  return rgba;
}

Image stretchedMask(const Image& mask, int width, int height) { return Bitmaps::stretch(grayOf(mask), width, height); }

// Model ids go into the Gemini path: only plain id characters, never a dot segment.
void checkPathID(const std::string& id) {
  bool plain = !id.empty() && id != "." && id != "..";
  for (char c : id) {
    plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '-' || c == '_');
  }
  if (!plain) throw NativeFailure("Choose an OpenAI or Gemini image model to edit with.");
}

std::string editSize(const std::string& model, const std::string& quality) {
  if (model == "gemini-3.1-flash-lite-image") return "1K";
  if (quality == "low") return "1K";
  if (quality == "high") return "4K";
  return "2K";
}

const Document* takeIn(const Document& chapter, const std::string& takeID) {
  for (const Document& take : listOf(chapter, "shots")) {
    if (text(take, "id") == takeID) return &take;
  }
  return nullptr;
}

std::vector<NativeSubjectOption> catalogue(NativeEngine& engine, const std::string& chapterID, const std::string& takeID) {
  auto lock = engine.serialise();
  const LoadedChapter loaded = load(engine, chapterID);
  const Document* take = takeIn(loaded.project, takeID);
  if (!take) throw NativeFailure("Take not found.");
  std::vector<NativeSubjectOption> options;
  for (const NativeKeyframes::TakeSubject& subject : NativeKeyframes::takeSubjects(loaded.project, *take, true)) {
    NativeSubjectOption option(subject.kind, subject.name, "");
    if (subject.ref) {
      if (auto file = text(*subject.ref, "file")) option.thumbnail = mediaURL(engine, chapterID, *file);
    }
    options.push_back(std::move(option));
  }
  return options;
}

}  // namespace

namespace NativeImageEdit {

const std::vector<NativeImageModel>& models() {
  static const std::vector<NativeImageModel> editing = [] {
    std::vector<NativeImageModel> list;
    for (const NativeImageModel& model : NativeImageModel::all()) {
      if (model.provider == "openai" || model.provider == "gemini") list.push_back(model);
    }
    return list;
  }();
  return editing;
}

std::string png(const Image& image) {
  try {
    return Bitmaps::png(image);
  } catch (const std::exception&) {
    throw NativeFailure("Could not encode the image.");
  }
}

Image image(std::string_view bytes) {
  try {
    return Bitmaps::decode(bytes, 4, maxPixels);
  } catch (const std::exception&) {
    throw NativeFailure(unreadable);
  }
}

bool hasPaint(const Image& mask) {
  return std::any_of(mask.pixels.begin(), mask.pixels.end(), [](char c) { return static_cast<unsigned char>(c) > 8; });
}

std::string prompt(const std::string& provider, const std::string& instruction,
                   const std::vector<NativeImageEditReference>& references) {
  const bool gemini = provider == "gemini";
  const std::string opening =
      gemini ? "Image 1 is a film keyframe. Image 2 is the same keyframe with the area to change painted solid magenta. "
               "Edit Image 1 only inside that magenta area."
             : "Image 1 is the film keyframe to edit. Edit Image 1 only inside the masked area.";
  const std::string wanted = platform::Text::trimmed(instruction);
  const std::string change =
      wanted.empty()
          ? "Remove everything inside the area and fill it with what would naturally be behind it: continue the "
            "surrounding background, surfaces, lighting, shadows, perspective, texture and film grain so the removal "
            "is invisible."
          : "Replace what is inside the area with: " + wanted +
                ". Match the surrounding lighting, shadows, perspective, colour, texture and film grain so it belongs in "
                "the shot.";
  std::string sentences;
  for (std::size_t at = 0; at < references.size(); ++at) {
    if (at > 0) sentences += " ";
    sentences += "Image " + std::to_string(at + (gemini ? 3 : 2)) + " is the " + references[at].kind +
                 " reference for " + references[at].name +
                 ". Use it only for the requested identity or object details inside the painted area; do not copy its "
                 "layout or background.";
  }
  const std::string closing =
      "Keep everything outside the area exactly as it is, with the same framing and composition. Do not add text, "
      "borders or anything magenta. Return the complete edited image.";
  return opening + " " + change + " " + sentences + " " + closing;
}

std::string geminiAspect(std::int64_t width, std::int64_t height) {
  static const std::vector<std::pair<const char*, double>> candidates = {
      {"1:1", 1.0},         {"2:3", 2.0 / 3.0}, {"3:2", 1.5},  {"3:4", 0.75},   {"4:3", 4.0 / 3.0},
      {"4:5", 0.8},         {"5:4", 1.25},      {"9:16", 0.5625}, {"16:9", 16.0 / 9.0}, {"21:9", 7.0 / 3.0}};
  const double ratio = static_cast<double>(width) / static_cast<double>(height < 2 ? 1 : height);
  std::string best = candidates.front().first;
  double bestDistance = std::abs(std::log(candidates.front().second / ratio));
  for (const auto& [name, value] : candidates) {
    const double distance = std::abs(std::log(value / ratio));
    if (distance < bestDistance) {
      best = name;
      bestDistance = distance;
    }
  }
  return best;
}

Image marked(const Image& keyframe, const Image& mask) {
  try {
    const Image canvas = rgbaOf(keyframe);
    return Bitmaps::fill(canvas, stretchedMask(mask, canvas.width, canvas.height), magenta);
  } catch (const std::exception&) {
    throw NativeFailure(cannotPrepare);
  }
}

Image openAIMask(const Image& mask, int width, int height) {
  Image canvas;
  Image area;
  try {
    canvas = Bitmaps::solid(width, height, {0, 0, 0, 255});
    area = stretchedMask(mask, width, height);
  } catch (const std::exception&) {
    throw NativeFailure(cannotPrepare);
  }
  try {
    return Bitmaps::clear(canvas, area);
  } catch (const std::exception&) {
    throw NativeFailure("Could not prepare the mask.");
  }
}

platform::HttpRequest request(const NativeImageModel& model, const std::string& quality, const Image& image,
                              const Image& mask, const std::string& instruction, const std::string& key,
                              const std::vector<NativeImageEditReference>& references, const RequestOptions& options) {
  const std::string text = prompt(model.provider, instruction, references);
  platform::HttpRequest request;
  request.method = "POST";
  request.timeout = 60;
  // Paid: as a POST it goes out once on a connection of its own and never follows a redirect.

  if (model.provider == "gemini") {
    checkPathID(model.id);
    using nlohmann::json;
    auto inline_ = [](const std::string& bytes) {
      return json{{"inlineData", {{"mimeType", "image/png"}, {"data", platform::Crypto::base64Encode(bytes)}}}};
    };
    json parts = json::array({json{{"text", text}}});
    parts.push_back(inline_(png(image)));
    parts.push_back(inline_(png(marked(image, mask))));
    for (const auto& reference : references) parts.push_back(inline_(reference.png));
    const json body = {
        {"contents", json::array({json{{"role", "user"}, {"parts", std::move(parts)}}})},
        {"generationConfig",
         {{"responseModalities", json::array({"TEXT", "IMAGE"})},
          {"imageConfig", {{"aspectRatio", geminiAspect(image.width, image.height)},
                           {"imageSize", editSize(model.id, quality)}}}}},
    };
    request.url = NativeImageEndpoints::join(options.endpoints.gemini, "v1beta/models/" + model.id + ":generateContent");
    request.headers = {{"Content-Type", "application/json"}, {"x-goog-api-key", key}};
    request.body = body.dump();
    return request;
  }

  const std::string boundary = "vellumbright-" + (options.uuid ? options.uuid() : platform::Uuid::make());
  std::string body;
  auto field = [&](const char* name, const std::string& value) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  };
  auto file = [&](const char* name, const std::string& fileName, const std::string& bytes) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" + fileName +
            "\"\r\nContent-Type: image/png\r\n\r\n" + bytes + "\r\n";
  };
  const std::string size = std::to_string(image.width) + "x" + std::to_string(image.height);
  field("model", model.id);
  field("prompt", text);
  field("size", size == "1536x1024" || size == "1024x1536" || size == "1024x1024" ? size : "auto");
  field("quality", quality);
  field("output_format", "png");
  field("n", "1");
  file("image[]", "keyframe.png", png(image));
  for (std::size_t at = 0; at < references.size(); ++at) {
    file("image[]", "reference-" + std::to_string(at + 1) + ".png", references[at].png);
  }
  file("mask", "mask.png", png(openAIMask(mask, image.width, image.height)));
  body += "--" + boundary + "--\r\n";
  request.url = NativeImageEndpoints::join(options.endpoints.openAI, "v1/images/edits");
  request.headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary}, {"Authorization", "Bearer " + key}};
  request.body = std::move(body);
  return request;
}

Image composite(const Image& original, const Image& generated, const Image& mask, double feather) {
  try {
    const Image keyframe = rgbaOf(original);
    const Image painted = Bitmaps::stretch(rgbaOf(generated), keyframe.width, keyframe.height);
    Image area = stretchedMask(mask, keyframe.width, keyframe.height);
    area = Bitmaps::dilate(area, static_cast<int>(std::lround(feather / 2)));
    // A cut at 0.01 keeps the whole fade; the usual 0.2 would end it about 11 pixels out.
    area = Bitmaps::blur(area, feather, 0.01);
    return Bitmaps::blend(painted, keyframe, area);
  } catch (const std::exception&) {
    throw NativeFailure("Could not blend the edited area into the keyframe.");
  }
}

}  // namespace NativeImageEdit

std::vector<NativeSubjectOption> imageEditReferences(NativeEngine& engine, const std::string& chapterID,
                                                     const std::string& takeID) {
  return catalogue(engine, chapterID, takeID);
}

std::vector<NativeImageEditReference> imageEditReferenceImages(NativeEngine& engine, const std::string& chapterID,
                                                               const std::string& takeID,
                                                               const std::vector<std::string>& selected) {
  if (selected.empty()) return {};
  const std::vector<NativeSubjectOption> options = catalogue(engine, chapterID, takeID);
  if (std::set<std::string>(selected.begin(), selected.end()).size() != selected.size()) {
    throw NativeFailure("Select each reference only once.");
  }
  std::vector<NativeImageEditReference> pictures;
  for (const std::string& key : selected) {
    auto option = std::find_if(options.begin(), options.end(),
                               [&](const NativeSubjectOption& entry) { return entry.kind + ":" + entry.name == key; });
    if (option == options.end() || !option->thumbnail) {
      throw NativeFailure("A selected reference is no longer linked or has no image. Reopen the image editor.");
    }
    const std::string bytes = keyframeFiles::readAtMost(*option->thumbnail, std::numeric_limits<std::size_t>::max());
    pictures.push_back({option->name, option->kind, NativeImageEdit::png(NativeImageEdit::image(bytes))});
  }
  return pictures;
}

NativeImageEdit::Image eraseKeyframeArea(const NativeImageEdit::Image& image, const NativeImageEdit::Image& mask,
                                         const std::string& model, const std::string& quality,
                                         const std::string& instruction,
                                         const std::vector<NativeImageEditReference>& references,
                                         const NativeEditCredentials& credentials, const platform::HttpSend& send,
                                         const NativeImageEdit::RequestOptions& options) {
  const auto& editing = NativeImageEdit::models();
  auto chosen = std::find_if(editing.begin(), editing.end(), [&](const NativeImageModel& entry) { return entry.id == model; });
  if (chosen == editing.end()) throw NativeFailure("Choose an OpenAI or Gemini image model to edit with.");

  std::optional<std::string> key;
  try {
    if (credentials) key = credentials(chosen->provider);
  } catch (...) {
    key.reset();
  }
  if (!key || key->empty()) {
    throw NativeFailure(NativeProviderKey::missingMessage(chosen->provider, "Editing with " + chosen->label));
  }
  if (!NativeImageEdit::hasPaint(mask)) throw NativeFailure("Paint over the part of the image to change first.");

  const platform::HttpRequest request =
      NativeImageEdit::request(*chosen, quality, image, mask, instruction, *key, references, options);
  const platform::HttpResponse response = send(request);
  if (response.status < 200 || response.status > 299) throw NativeProviderError::fromBody(response.status, response.body);
  const std::string bytes = NativeKeyframes::imageBytes(chosen->provider, response.body);
  const NativeImageEdit::Image generated = NativeImageEdit::image(bytes);
  return NativeImageEdit::composite(image, generated, mask, 6);
}

std::string saveEditedKeyframe(NativeEngine& engine, const std::string& chapterID, const std::string& takeID,
                               std::string_view png, const std::string& sourceKeyframeID,
                               const std::vector<std::string>& models, std::int64_t edits) {
  if (NativeKeyframes::imageType(png) != std::optional<std::string>("image/png")) {
    throw NativeFailure("The edited image is not a PNG.");
  }
  auto lock = engine.serialise();
  const std::string name = keyframeFiles::write(engine, chapterID, "png", png);
  try {
    const std::string id = keyframeFiles::newID(engine);
    keyframeFiles::mutateTake(engine, chapterID, takeID, [&](Document& chapter, Document& take) {
      if (fields::isTrue(take, "renderLocked")) throw NativeFailure("Unlock the take before saving an edited keyframe.");
      const Document before = listOf(chapter, "keyframes");
      const Document* source = nullptr;
      for (const Document& frame : before) {
        if (frame.is_object() && text(frame, "id") == sourceKeyframeID && text(frame, "shotId") == takeID) {
          source = &frame;
          break;
        }
      }
      std::string used;
      for (std::size_t at = 0; at < models.size(); ++at) {
        if (at > 0) used += ", ";
        const auto known = NativeImageModel::named(models[at]);
        used += known ? known->label : models[at];
      }
      Document version = {{"id", id},
                          {"shotId", takeID},
                          {"file", name},
                          {"mime", "image/png"},
                          {"editedFrom", sourceKeyframeID},
                          {"edits", edits},
                          {"notes", "Edited in Vellumbright: " + std::to_string(edits) + " area" + (edits == 1 ? "" : "s") +
                                        " erased with " + used + "."},
                          {"createdAt", platform::Clock::iso8601(engine.now())}};
      if (source) {
        for (const char* key : {"prompt", "model", "quality", "pg13", "subjects", "position"}) {
          if (source->contains(key)) version[key] = (*source)[key];
        }
      }
      Document& keyframes = chapter["keyframes"];
      if (!keyframes.is_array()) keyframes = Document::array();
      keyframes.push_back(std::move(version));
      Document& files = chapter["nativeArchiveFiles"];
      const bool texts =
          files.is_array() && std::all_of(files.begin(), files.end(), [](const Document& v) { return v.is_string(); });
      if (!texts) files = Document::array();
      files.push_back(name);

      if (!fields::isTrue(take, "keyframeLocked")) {
        if (text(take, "endKeyframeId") == sourceKeyframeID) {
          selectEnd(chapter, take, id);
        } else if (const Document* opening = NativeKeyframes::selectedFrame(take, before);
                   opening && text(*opening, "id") == sourceKeyframeID) {
          select(chapter, take, id);
        }
      }
    });
    return id;
  } catch (...) {
    keyframeFiles::discard(engine, chapterID, name);
    throw;
  }
}

}  // namespace vb
