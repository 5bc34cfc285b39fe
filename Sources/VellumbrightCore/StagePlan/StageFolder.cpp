#include "VellumbrightCore/StagePlan/StageFolder.hpp"

#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "Platform/AtomicFile.hpp"
#include "Platform/Uuid.hpp"

namespace vb {

namespace fs = std::filesystem;

StageFolder::StageFolder(const fs::path& libraryRoot, const std::string& chapterID) {
  // The id becomes a folder name: only a UUID can't step out of the stage folder.
  if (!platform::Uuid::isValid(chapterID)) throw NativeFailure("Unsafe media reference.");
  folder_ = libraryRoot / "VellumbrightStage" / chapterID;
}

namespace {

// The plan file as JSON; none when it is not there yet. `what` names the plan in failures
// ("stage blockings").
std::optional<Document> readPlan(const fs::path& file, const std::string& what) {
  std::error_code error;
  if (!fs::exists(file, error) && !error) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  const std::string name = file.filename().string();
  if (!in) throw NativeFailure("Can't read the " + what + ": " + name + " could not be opened.");
  Document json = Document::parse(bytes.str(), nullptr, false);
  if (json.is_discarded()) throw NativeFailure("Can't read the " + what + ": " + name + " is not JSON.");
  return json;
}

// Encoded by the caller before anything is touched, so a plan that can't be written leaves the
// old file.
void writePlan(const fs::path& folder, const fs::path& file, const Document& json, const std::string& what) {
  const std::string bytes = json.dump(2) + "\n";
  try {
    fs::create_directories(folder);
    platform::writeFileAtomically(file, bytes);
  } catch (const std::exception& failure) {
    throw NativeFailure("Couldn't save the " + what + ": " + failure.what());
  }
}

}  // namespace

std::map<std::string, StageBlocking> StageFolder::blockings() const {
  const std::optional<Document> json = readPlan(blockingFile(), "stage blockings");
  if (!json) return {};
  return stageBlockings(*json);
}

void StageFolder::saveBlockings(const std::map<std::string, StageBlocking>& blockings) const {
  writePlan(folder_, blockingFile(), toJSON(blockings), "stage blockings");
}

std::vector<StageSet> StageFolder::scenes() const {
  const std::optional<Document> json = readPlan(scenesFile(), "stage sets");
  if (!json) return {};
  return stageSets(*json);
}

void StageFolder::saveScenes(const std::vector<StageSet>& sets) const {
  writePlan(folder_, scenesFile(), toJSON(sets), "stage sets");
}

}  // namespace vb
