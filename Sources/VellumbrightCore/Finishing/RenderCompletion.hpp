#pragma once
// Render completion: a render job whose video is ready on its server becomes the take's finished
// video. The video is downloaded once into the chapter's media folder, given the take's own sound
// and exact length (on request over the renderer's sound with its dialogue, and optionally its
// music, removed), published as a rendition of the take, and the job is marked "completed".
#include <filesystem>
#include <stop_token>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "Platform/Http.hpp"

namespace vb {

class NativeEngine;
struct NativeRenderServer;
struct NativeRenderTransport;

// `job` is the job document as the caller last read it; `server` and `promptID` (the remote id)
// go into the rendition; `fields` are stored with the first status change ("downloading"), whose
// `status` and `message` replace theirs; `video` fetches the finished video through the
// transport's `download`. The raw video stays in the media folder as "render-<id>-raw.mp4"
// whatever happens, and a later call uses it instead of downloading again.
//
// True once the job is published and "completed". False, with nothing written, for a job without
// a text `_id` and `chapter`; false when the job stopped being wanted on the way (archived,
// halted, ended, or cancelled, which is recorded); false after a finishing failure recorded as
// "failed". Throws NativeFailure "Unsafe media reference." before any write or download when the
// chapter id or the job id cannot name media; every other failure (store, download, take audio,
// publishing, a stop request) is thrown with the job left where it was for the caller's retry.
bool completeRender(NativeEngine& engine, const nlohmann::json& job, const NativeRenderServer& server,
                    const std::string& promptID, const nlohmann::json& fields, const NativeRenderTransport& transport,
                    const platform::HttpRequest& video, std::stop_token stop = {});

// Whether finishing the job `id` should go on: not when `stop` is requested, the engine is
// closing, or the job is gone, archived, halted or ended. A job whose cancellation was asked
// for is marked "cancelled" here. Throws the store's error.
bool finishStillWanted(NativeEngine& engine, const std::string& id, std::stop_token stop = {});

// The folder separations of the job `id` work in: "vellumbright-vocals-<id>" inside a folder
// only this user may enter ("vellumbright" under $XDG_RUNTIME_DIR when set, else
// "vellumbright-<uid>" in the temporary folder). Only named here, not made.
std::filesystem::path separationWorkFolder(const std::string& id);

// The folder holding every separation work folder of this user, made when missing: refused
// (NativeFailure) unless it is a real folder of this user's that nobody else may enter.
std::filesystem::path separationWorkRoot();

}  // namespace vb
