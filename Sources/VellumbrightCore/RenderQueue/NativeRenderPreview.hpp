#pragma once
// The render review before queueing: every chosen take's render job as the planner would make
// it, with the pictures, keyframes, subjects and styles that could be chosen instead, or the
// planner's refusal with the prompt it would suggest; and the saving of a take's edited prompt.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "VellumbrightCore/Library/NativeFrameMode.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderRecords.hpp"

namespace vb {

class NativeEngine;

// One take's render job as the review shows it. A plain copy for the interface layer; the last
// four fields are the framing, which the sheet may change on its copy.
struct NativeRenderPreview {
  std::string takeID;
  std::int64_t number = 0;
  std::string title;
  std::string mode;  // "DIALOGUE", "VOICE_OVER", ...; empty when the take has none
  double duration = 0;
  std::optional<std::string> workflow;  // none when planning failed
  // The bound prompt; when planning failed, the request's prompt, else the take's saved one.
  std::optional<std::string> prompt;
  // The planner's suggestion; when planning failed, the prompt planned without any saved or
  // requested prompt (none when that fails too).
  std::optional<std::string> suggestedPrompt;
  std::vector<NativeRenderImage> references;  // in sending order
  std::optional<NativeRenderImage> keyframe;
  std::vector<std::string> omitted;  // names of the pictures left out
  std::string styleNote;
  std::optional<std::string> error;  // the planner's refusal
  bool useAudio = false;
  bool audioAllowed = true;  // false for a "VOICE_OVER" take
  std::vector<NativeRenderImage> subjects;  // linked characters and objects with a picture
  std::vector<std::string> selectedSubjectIDs;
  std::vector<NativeRenderImage> styles;  // every style image of the chapter
  std::vector<std::string> selectedStyleIDs;
  std::vector<NativeRenderImage> keyframes;  // the take's own, named "Keyframe N · source"
  std::optional<std::string> keyframeID;
  std::optional<std::string> savedPrompt;
  std::optional<NativeRenderImage> endKeyframe;
  std::optional<std::string> endKeyframeID;
  NativeFrameMode frameMode = NativeFrameMode::single;
  bool chained = false;

  const std::string& id() const { return takeID; }
};

// One preview per request whose take is in the chapter, in request order. Writes and sends
// nothing. Fails only when the chapter or its stage previews cannot be read; a take the planner
// refuses comes back with the refusal in `error`.
std::vector<NativeRenderPreview> renderPreview(NativeEngine& engine, const std::string& chapterID,
                                               const std::vector<NativeRenderItem>& items,
                                               const NativeRenderOptions& options);

// Stores `prompt`, exactly as given, as the take's saved render prompt and marks the take not
// reviewed. Refuses a prompt that is blank or longer than 40,000 characters, an unknown take and
// a locked one, changing nothing then.
void saveTakePrompt(NativeEngine& engine, const std::string& chapterID, const std::string& takeID,
                    const std::string& prompt);

}  // namespace vb
