#pragma once
// Editing a painted area of a keyframe with an OpenAI or Gemini image model: the edit request,
// the masks it carries, blending the answer's painted area back into the keyframe, the take's
// reference pictures, and saving the edited picture as a new version of the take.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Bitmap.hpp"
#include "Platform/Http.hpp"
#include "Platform/Uuid.hpp"
#include "VellumbrightCore/Keyframes/NativeImageModel.hpp"
#include "VellumbrightCore/Keyframes/NativeImageRequest.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframeRecords.hpp"

namespace vb {

class NativeEngine;

// One reference picture sent with an edit; `png` holds PNG bytes.
struct NativeImageEditReference {
  std::string name;
  std::string kind;  // "character" or "object"
  std::string png;

  bool operator==(const NativeImageEditReference&) const = default;
};

namespace NativeImageEdit {

// Keyframes and masks in memory: keyframes 8-bit sRGB RGBA, masks 8-bit gray (white: the area
// to change).
using Image = platform::Bitmap;

// The models that can edit: the OpenAI and Gemini entries of NativeImageModel::all, in order.
const std::vector<NativeImageModel>& models();
inline constexpr const char* defaultModel = "gemini-3.1-flash-image";

// Most pixels of a picture decoded here; larger ones are refused from their header.
inline constexpr std::int64_t maxPixels = platform::Bitmaps::pixelCap;

// PNG bytes of the image; "Could not encode the image." when that fails.
std::string png(const Image& image);
// The first image of the bytes as RGBA; "The image could not be read.".
Image image(std::string_view bytes);
// Whether any mask byte is above 8.
bool hasPaint(const Image& mask);

std::string prompt(const std::string& provider, const std::string& instruction,
                   const std::vector<NativeImageEditReference>& references);
// The candidate ratio nearest to width / height (by the logarithm of their quotient).
std::string geminiAspect(std::int64_t width, std::int64_t height);
// The keyframe with the painted area filled with magenta.
Image marked(const Image& keyframe, const Image& mask);
// Opaque black with a transparent hole where the mask is painted, at width x height.
Image openAIMask(const Image& mask, int width, int height);

struct RequestOptions {
  NativeImageEndpoints endpoints;
  platform::UuidFunction uuid;  // the multipart boundary's UUID; platform::Uuid::make when empty
};

// The one POST of the edit. It is paid: the sender must send it once, on a fresh connection,
// and follow no redirect.
platform::HttpRequest request(const NativeImageModel& model, const std::string& quality, const Image& image,
                              const Image& mask, const std::string& instruction, const std::string& key,
                              const std::vector<NativeImageEditReference>& references, const RequestOptions& options = {});

// The generated image's painted area blended into `original`: the mask is stretched to the
// keyframe, grown by feather / 2 pixels and softened by a blur of `feather`.
Image composite(const Image& original, const Image& generated, const Image& mask, double feather);

}  // namespace NativeImageEdit

// The key of a provider, or none; a failing lookup counts as none.
using NativeEditCredentials = std::function<std::optional<std::string>(const std::string& provider)>;

// The take's subjects with their pictures, as the image editor offers them.
std::vector<NativeSubjectOption> imageEditReferences(NativeEngine& engine, const std::string& chapterID,
                                                     const std::string& takeID);
// The pictures of the chosen keys ("character:Name"), in their order, as PNG.
std::vector<NativeImageEditReference> imageEditReferenceImages(NativeEngine& engine, const std::string& chapterID,
                                                               const std::string& takeID,
                                                               const std::vector<std::string>& selected);
// Sends one edit request and returns the keyframe with the edited area blended in. Reads no
// engine state; nothing is retried or resent.
NativeImageEdit::Image eraseKeyframeArea(const NativeImageEdit::Image& image, const NativeImageEdit::Image& mask,
                                         const std::string& model, const std::string& quality,
                                         const std::string& instruction,
                                         const std::vector<NativeImageEditReference>& references,
                                         const NativeEditCredentials& credentials, const platform::HttpSend& send,
                                         const NativeImageEdit::RequestOptions& options = {});
// Stores the edited PNG as a new version of the take beside the edited one; returns its id.
std::string saveEditedKeyframe(NativeEngine& engine, const std::string& chapterID, const std::string& takeID,
                               std::string_view png, const std::string& sourceKeyframeID,
                               const std::vector<std::string>& models, std::int64_t edits);

}  // namespace vb
