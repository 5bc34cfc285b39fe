#pragma once
// The engine log: every recorded activity message, one time-stamped line each, kept across runs
// in $XDG_STATE_HOME/Vellumbright/Logs/engine.log. Writing never blocks and never fails visibly.
#include <cstdint>
#include <filesystem>
#include <string>

namespace vb {

struct EngineLog {
  static constexpr std::uintmax_t rotateAbove = 5'000'000;

  // Stamps the line now and hands it to the log's writer thread.
  static void write(const std::string& message);
  // Returns once every line written so far has reached the file (or was dropped).
  static void drain();
  // engine.log in the log folder, read when a line is appended.
  static std::filesystem::path file();
  static std::filesystem::path previousFile();
};

}  // namespace vb
