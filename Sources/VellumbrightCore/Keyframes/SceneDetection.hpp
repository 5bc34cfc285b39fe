#pragma once
// Scene detection: the chapter's script model groups the takes into scenes, 60 takes a
// request, a scene left open at the end of one request running on into the next. The result
// replaces the chapter's scene rows and assigns every take to one of them; scene framing
// survives on the new scene that starts inside an old one.
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "VellumbrightCore/Keyframes/NativeScenes.hpp"
#include "VellumbrightCore/Services/NativeScriptRequest.hpp"

namespace vb {

class NativeEngine;

namespace NativeScenes {

// One request's worth of takes.
struct Chunk {
  std::vector<std::string> ids;    // the takes' ids, in chapter order
  std::string label;               // "Takes 1–60 · …", for progress messages
  std::vector<std::string> takes;  // one compact JSON object per take, in the same order
};

// One detected scene before it is stored.
struct Found {
  std::string title;
  std::string setting;
  std::vector<std::string> takeIDs;  // in chapter order
};

// One scene of a model's answer made whole.
struct Validated {
  Document row;  // "title" and "setting"
  std::vector<std::string> takeIDs;
  bool continues = false;  // joins the scene left open by the chunk before
};

inline constexpr std::size_t takesPerChunk = 60;

// The chunks of a chapter document; empty when no take has an id.
std::vector<Chunk> chunks(const Document& chapter);

// The request sent for one chunk; `openScene` is the last scene found so far, if any.
NativeScriptRequest request(const Chunk& chunk, const Found* openScene);

using Progress = std::function<void(const std::string& message)>;

// Asks the model chunk by chunk and returns the chapter's scenes in order. Fails with "This
// chapter has no takes yet." without chunks, and as the model client fails (server errors are
// tried 3 times in all, waiting through `wait`). Nothing is stored here.
std::vector<Found> detect(const std::vector<Chunk>& chunks, const NativeScriptSettings& settings,
                          const NativeScriptModels::Credentials& credentials, const NativeScriptModels::Send& send,
                          const Progress& progress, const NativeScriptModels::Wait& wait = {},
                          std::stop_token stop = {});

// One chunk's answer made whole: every take of `ids` in exactly one scene, in order.
std::vector<Validated> validated(const Document& scenes, const std::vector<std::string>& ids, bool continuing);

// Writes the found scenes into a chapter document: new scene rows with new ids (made by `uuid`,
// lower-cased), "sceneId" on their takes, and the old scene's "frameMode" and "chain" on a new
// scene that starts inside it.
void apply(Document& chapter, const std::vector<Found>& found, const std::function<std::string()>& uuid);

}  // namespace NativeScenes

// Detects and stores the scenes of one chapter and returns how many were found. The model calls
// run without the engine's lock, metered under the chapter as "writing"; the chapter is loaded
// again afterwards, so edits made meanwhile are kept. On failure the chapter is unchanged.
std::size_t detectScenes(NativeEngine& engine, const std::string& chapterID,
                         const NativeScriptModels::Credentials& credentials, const NativeScriptModels::Send& send,
                         const NativeScenes::Progress& progress, const NativeScriptModels::Wait& wait = {},
                         std::stop_token stop = {});

}  // namespace vb
