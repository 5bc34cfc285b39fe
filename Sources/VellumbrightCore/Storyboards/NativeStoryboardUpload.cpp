#include "VellumbrightCore/Storyboards/NativeStoryboardUpload.hpp"

#include <nlohmann/json.hpp>

#include "VellumbrightCore/Keyframes/NativeKeyframeVersions.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframes.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Storyboards/NativeStoryboardPanels.hpp"
#include "VellumbrightCore/Storyboards/NativeStoryboardPublishing.hpp"

namespace vb {

std::string importStoryboard(NativeEngine& engine, const std::string& chapterID, const std::filesystem::path& file,
                             const NativeStoryboardFrameChoice::Frames& frames, std::int64_t columns) {
  auto lock = engine.serialise();
  engine.heartbeat();
  // Takes deleted since the upload sheet opened are named before the file is even read.
  validateFrames(load(engine, chapterID).project, frames);

  // One open handle gives the size and the bytes, so a file that grows meanwhile cannot slip past
  // the limit; a size that cannot be read counts as too large.
  const auto bytes = keyframeFiles::readLimited(file);
  if (!bytes || !NativeKeyframes::imageType(*bytes)) {
    throw NativeFailure("Upload a PNG, JPEG or WebP storyboard up to 10 MB.");
  }
  const platform::Bitmap picture = decodeStoryboard(*bytes);
  const auto expected = NativeStoryboardLayout::layout(frames, picture.width, picture.height, columns);
  const auto panels = NativeStoryboardLayout::panelRects(*bytes, frames, expected);
  std::vector<std::string> aspects;
  aspects.reserve(frames.size());
  for (const NativeStoryboardFrameChoice& frame : frames) aspects.push_back(frame.aspect);
  const auto crops = NativeStoryboardLayout::crop(picture, panels, aspects);
  const std::string png = NativeStoryboardLayout::png(picture);

  const Document extra = {{"approach", "upload"}, {"originalName", file.filename().string()}, {"columns", columns}};
  return publishStoryboard(engine, chapterID, png, crops, frames, panels,
                           std::to_string(picture.width) + "x" + std::to_string(picture.height), extra,
                           frames.front().aspect, Document{{"source", "storyboard-upload"}});
}

std::string storyboardPrompt(NativeEngine& engine, const std::string& chapterID, const std::string& boardID) {
  const LoadedChapter loaded = load(engine, chapterID);
  const Document* board = nullptr;
  for (const Document& entry : fields::objectsOf(loaded.project, "storyboards")) {
    if (fields::textIs(entry, "id", boardID)) {
      board = &entry;
      break;
    }
  }
  if (!board) throw NativeFailure("Storyboard not found.");

  const Document* request = fields::member(*board, "renderRequest");
  if (request && !request->is_object()) request = nullptr;
  const std::string* prompt = request ? fields::textRef(*request, "prompt") : nullptr;
  if (!prompt) prompt = fields::textRef(*board, "prompt");
  if (!prompt) throw NativeFailure("This storyboard has no saved render prompt (it was uploaded).");
  return storyboardReport(request ? std::optional<Document>(*request) : std::nullopt, *prompt, *board);
}

}  // namespace vb
