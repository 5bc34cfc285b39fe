#pragma once
// The Demucs stand-ins of Tests/Fixtures/DemucsStandIn copied into a test's own folder:
// bin/demucs and bin/python (plain Python 3), steered by a "mode" file beside bin/ and logging
// every run to "log.jsonl" there. Also the installer's stand-ins of Tests/Fixtures/DemucsInstaller:
// a python3 that makes real environments and a pip that fills them with the stand-in packages.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "TestSupport/TempDir.hpp"

namespace vb::test {

class DemucsStandIn {
 public:
  explicit DemucsStandIn(std::filesystem::path folder) : folder_(std::move(folder)) {
    const std::filesystem::path source = std::filesystem::path(VB_TEST_SOURCE_DIR) / "Fixtures/DemucsStandIn/bin";
    std::filesystem::create_directories(folder_ / "bin");
    for (const char* name : {"demucs", "python"}) {
      std::filesystem::copy_file(source / name, folder_ / "bin" / name,
                                 std::filesystem::copy_options::overwrite_existing);
      ::chmod((folder_ / "bin" / name).c_str(), 0755);
    }
  }

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path demucs() const { return folder_ / "bin/demucs"; }
  std::filesystem::path python() const { return folder_ / "bin/python"; }

  // "ok", "fail", "empty" or "sleep", optionally followed by seconds each run takes.
  void mode(const std::string& text) const { writeFile(folder_ / "mode", text); }

  // Every "start" and "end" entry written so far, in order.
  std::vector<nlohmann::json> log() const {
    std::vector<nlohmann::json> entries;
    std::ifstream in(folder_ / "log.jsonl");
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) entries.push_back(nlohmann::json::parse(line));
    }
    return entries;
  }
  std::vector<nlohmann::json> starts() const {
    std::vector<nlohmann::json> found;
    for (const auto& entry : log())
      if (entry["event"] == "start") found.push_back(entry);
    return found;
  }

 private:
  std::filesystem::path folder_;
};

class DemucsInstallerStandIn {
 public:
  explicit DemucsInstallerStandIn(std::filesystem::path folder) : folder_(std::move(folder)) {
    const std::filesystem::path fixtures = std::filesystem::path(VB_TEST_SOURCE_DIR) / "Fixtures";
    std::filesystem::create_directories(folder_);
    for (const char* name : {"python3", "pip"}) {
      std::filesystem::copy_file(fixtures / "DemucsInstaller" / name, folder_ / name,
                                 std::filesystem::copy_options::overwrite_existing);
      ::chmod((folder_ / name).c_str(), 0755);
    }
    std::filesystem::copy(fixtures / "DemucsStandIn/site-packages", folder_ / "site-packages",
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  }

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path python() const { return folder_ / "python3"; }

  // What pip does: "ok", "fail", "noprogram" or "sleep".
  void mode(const std::string& text) const { writeFile(folder_ / "mode", text); }

  // Every run of python3 and pip so far, in order.
  std::vector<nlohmann::json> log() const {
    std::vector<nlohmann::json> entries;
    std::ifstream in(folder_ / "log.jsonl");
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) entries.push_back(nlohmann::json::parse(line));
    }
    return entries;
  }

 private:
  std::filesystem::path folder_;
};

}  // namespace vb::test
