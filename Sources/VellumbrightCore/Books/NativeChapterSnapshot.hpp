#pragma once
// The chapter document a chapter archive carries: the chapter's current state only (its takes
// with their current media, each take's primary render as a finished imported render, the
// keyframes, storyboards and character sheets still in use) and the media names to pack.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Uuid.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {

class NativeEngine;

// What an archive of a chapter carries, for the user's confirmation.
struct NativeChapterExportSummary {
  std::int64_t takes = 0;
  std::int64_t files = 0;
  std::int64_t bytes = 0;
  std::int64_t keyframes = 0;
  std::int64_t videos = 0;
  bool operator==(const NativeChapterExportSummary&) const = default;
};

struct NativeChapterSnapshot {
  struct Result {
    Document project;
    std::vector<std::string> files;
  };

  // Reduces a chapter document as loaded; the input is not changed. Fails with NativeFailure
  // ("Invalid chapter data.", "Chapter exceeds supported size.", ...) when the chapter does not
  // fit an archive. New render job ids come from `uuid` (lower-cased), by default random.
  static Result current(const Document& project, const platform::UuidFunction& uuid = {});

  // Each of `keys` whose value in `source` is present and not null, whole; an empty object for
  // a missing or non-object source.
  static Document pick(const Document* source, const std::vector<std::string>& keys);

  // The take's primary render: its pinned completed render with a file, else its last one.
  static std::optional<Document> primaryRender(const Document& project, const Document& take);
};

// What an export of the chapter would carry, without writing anything; media that cannot be
// resolved or measured count 0 bytes.
NativeChapterExportSummary chapterExportSummary(NativeEngine& engine, const std::string& chapterID);

}  // namespace vb
