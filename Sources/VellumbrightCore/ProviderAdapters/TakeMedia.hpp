#pragma once
// The files of a planned take that Higgsfield and fal receive, gathered in plan order, each
// turned into an address by the adapter's own means (an upload, or a data address).
#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "VellumbrightCore/CloudProviders/NativeHiggsfield.hpp"
#include "VellumbrightCore/CloudProviders/NativeHiggsfieldModel.hpp"

namespace vb::adapters {

// How an adapter turns one file of the take into the address the provider fetches it from.
struct TakeMediaSources {
  std::function<std::string(const std::string& name)> picture;  // a picture named in the plan
  std::function<std::string(const std::string& clip, double seconds)> audio;  // the clip as WAV lasting `seconds`
  std::function<std::string(const std::string& path)> video;  // the stage preview at `path`
};

// With `references`: every reference picture, the keyframe and end keyframe, the audio clip when
// the plan uses its audio (lasting the billed seconds, else the duration as the model bills it),
// and the stage preview. Without: the opening picture and, with `closingPicture`, the closing
// one; nothing when there is no opening picture. The files go one at a time in that order; the
// first failure is thrown.
NativeHiggsfield::Media takeMedia(const nlohmann::json& plan, const NativeHiggsfieldModel& model, bool references,
                                  bool closingPicture, const TakeMediaSources& sources);

}  // namespace vb::adapters
