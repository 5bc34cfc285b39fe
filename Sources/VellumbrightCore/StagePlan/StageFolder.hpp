#pragma once
// A chapter's stage folder, `<library root>/VellumbrightStage/<chapter id>`, where the stage app
// keeps its plans beside the previews it publishes. Plan files are read whole and written whole
// under a temporary name moved into place, so a crash never leaves half a plan.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "VellumbrightCore/StagePlan/StageBlocking.hpp"
#include "VellumbrightCore/StagePlan/StageSet.hpp"

namespace vb {

class StageFolder {
 public:
  // Fails with NativeFailure "Unsafe media reference." for a chapter id that is not a UUID.
  StageFolder(const std::filesystem::path& libraryRoot, const std::string& chapterID);

  const std::filesystem::path& folder() const { return folder_; }
  // Where the stage app publishes previews (the only place a stored preview path may point).
  std::filesystem::path references() const { return folder_ / "references"; }
  std::filesystem::path blockingFile() const { return folder_ / "blocking.json"; }
  std::filesystem::path scenesFile() const { return folder_ / "scenes.json"; }

  // Take id to blocking; empty when the file is not there yet. Fails with NativeFailure when
  // the file can't be read or one of its blockings can't be decoded.
  std::map<std::string, StageBlocking> blockings() const;
  // Replaces the whole file (sorted keys, indented); the folder is made when missing.
  void saveBlockings(const std::map<std::string, StageBlocking>& blockings) const;

  // The chapter's sets in order; empty when the file is not there yet. Fails with NativeFailure
  // when the file can't be read or one of its sets can't be decoded.
  std::vector<StageSet> scenes() const;
  // Replaces the whole file (sorted keys, indented); the folder is made when missing.
  void saveScenes(const std::vector<StageSet>& sets) const;

 private:
  std::filesystem::path folder_;
};

}  // namespace vb
