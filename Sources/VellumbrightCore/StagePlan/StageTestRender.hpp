#pragma once
// One result on the stage test bench's list: a free 3-D render, a test keyframe or a test video
// of a take, with what it was made from and what it was estimated to cost. The stage app keeps
// the list in the chapter's stage folder.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace vb {

struct StageTestRender {
  std::string id;
  std::string takeID;
  std::string kind;  // "3d-video", "image" or "video"
  std::string file;  // absolute path of the picture or video
  bool baseline = false;  // made from the take's stage (its 3-D render)
  std::string model;      // as shown to the user
  std::string prompt;
  std::string notes;
  double estimatedUSD = 0;
  double createdAt = 0;  // seconds since 1970
  std::optional<bool> closing;  // whether the closing keyframe was made; empty where it does not apply

  StageTestRender() = default;
  // Every field but `closing`, which stays empty.
  StageTestRender(std::string id, std::string takeID, std::string kind, std::string file, bool baseline,
                  std::string model, std::string prompt, std::string notes, double estimatedUSD, double createdAt)
      : id(std::move(id)),
        takeID(std::move(takeID)),
        kind(std::move(kind)),
        file(std::move(file)),
        baseline(baseline),
        model(std::move(model)),
        prompt(std::move(prompt)),
        notes(std::move(notes)),
        estimatedUSD(estimatedUSD),
        createdAt(createdAt) {}

  bool isClosing() const { return closing == true; }
  std::filesystem::path url() const { return file; }

  bool operator==(const StageTestRender&) const = default;
};

// An object keyed by the field names, `createdAt` as ISO 8601 text with milliseconds and
// `closing` only when it holds a value. Refuses a number that is not finite.
nlohmann::json toJSON(const StageTestRender& render);
// Every key but `closing` is required; a missing or mistyped one fails with a NativeFailure
// naming it.
StageTestRender stageTestRender(const nlohmann::json& json);

}  // namespace vb
