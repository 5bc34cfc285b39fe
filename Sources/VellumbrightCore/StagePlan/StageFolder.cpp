#include "VellumbrightCore/StagePlan/StageFolder.hpp"

#include <fstream>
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

std::map<std::string, StageBlocking> StageFolder::blockings() const {
  const fs::path file = blockingFile();
  std::error_code error;
  if (!fs::exists(file, error) && !error) return {};
  std::ifstream in(file, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  if (!in) throw NativeFailure("Can't read the stage blockings: blocking.json could not be opened.");
  Document json = Document::parse(bytes.str(), nullptr, false);
  if (json.is_discarded()) throw NativeFailure("Can't read the stage blockings: blocking.json is not JSON.");
  return stageBlockings(json);
}

void StageFolder::saveBlockings(const std::map<std::string, StageBlocking>& blockings) const {
  // Encoded before anything is touched, so a blocking that can't be written leaves the old file.
  const std::string bytes = toJSON(blockings).dump(2) + "\n";
  try {
    fs::create_directories(folder_);
    platform::writeFileAtomically(blockingFile(), bytes);
  } catch (const std::exception& failure) {
    throw NativeFailure(std::string("Couldn't save the stage blockings: ") + failure.what());
  }
}

}  // namespace vb
