#pragma once
// A take as stage planning sees it: its words and direction, who speaks, which characters and
// objects are on screen, its span, its picture format, its framing and its chapter scene. Read
// from the chapter document; planning, the stage app and the freshness of published previews
// all start from these.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "VellumbrightCore/Billing/NativeCostRecords.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"
#include "VellumbrightCore/Library/NativeFrameMode.hpp"

namespace vb {

class NativeEngine;

struct StageTake {
  std::string id;
  std::int64_t number = 0;
  std::string title;
  std::string text;
  std::string visual;
  std::string role;  // who speaks: a character's name, or the narrator
  std::string mode;  // "DIALOGUE", "VOICE_OVER", ...
  double start = 0;
  double end = 0;
  // On screen; the speaker first when the speaker is a chapter character.
  std::vector<std::string> characters;
  std::vector<std::string> objects;
  std::string prompt;
  std::string continuity;
  std::string direction;  // the screenwriter's direction in script-mode chapters
  std::string aspect = "16:9";  // "16:9" or "9:16"
  NativeFrameMode frameMode = NativeFrameMode::single;
  std::optional<std::int64_t> chapterScene;

  // End less start, never below 0.2 seconds.
  double duration() const;
  // `role` when it is not empty and leads `characters`.
  std::optional<std::string> speaker() const;
  // "character:<name>" and "object:<name>" for everything on screen, sorted by code point.
  std::vector<std::string> subjectIDs() const;
  double aspectRatio() const;
  bool isPortrait() const;

  // Whether the name contains "narrator" anywhere, by Unicode case folding.
  static bool isNarrator(const std::string& name);
  // The take with the named characters and objects left out (`role` stays).
  StageTake without(const std::set<std::string>& names) const;

  bool operator==(const StageTake&) const = default;
};

// The chapter's takes in script order (only those in `takeIDs` when given). A take entry
// without a text "id" is skipped; malformed fields read as empty or 0. Fails only as loading
// the chapter fails ("Chapter not found.").
std::vector<StageTake> stageTakes(NativeEngine& engine, const std::string& chapterID,
                                  const std::optional<std::set<std::string>>& takeIDs = std::nullopt);
// The same read from a chapter document already loaded, for callers that need the document too.
std::vector<StageTake> stageTakes(const Document& chapter,
                                  const std::optional<std::set<std::string>>& takeIDs = std::nullopt);

// The audio clip of each chosen take that has a safe, present one, by take id. A missing or
// unsafe clip leaves its take out without failing.
std::map<std::string, std::filesystem::path> stageAudio(NativeEngine& engine, const std::string& chapterID,
                                                        const std::vector<std::string>& takeIDs);

// What having a language model write the blocking of the takes costs ("3D blocking for 3 takes").
NativeCostEstimate estimateStageBlocking(NativeEngine& engine, const std::string& chapterID,
                                         const std::vector<std::string>& takeIDs);

}  // namespace vb
