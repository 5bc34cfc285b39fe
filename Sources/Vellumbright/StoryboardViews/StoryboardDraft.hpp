#pragma once
// A chapter's storyboard settings while the user prepares boards. The studio keeps one per
// chapter for as long as it runs; a fresh one starts from the saved storyboard settings.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "VellumbrightCore/Storyboards/NativeStoryboards.hpp"

namespace vb::platform {
class UserDefaults;
}

namespace vb {

struct StoryboardDraft {
  std::vector<NativeStoryboardFrameChoice> frames;
  std::string defaultAspect = "16:9";
  std::map<std::string, std::string> aspects;  // by take id: "16:9" or "9:16"
  std::string approach;
  std::string model;
  std::string quality;
  std::string fallbackModel;  // empty: no fallback
  std::string fallbackQuality;
  std::string notes;
  bool pg13 = false;
  std::optional<std::vector<std::string>> styleIDs;  // absent until chosen
  bool overrideStyle = false;
  std::optional<std::string> visualStyle;
  bool saveChapterStyle = false;

  // Reads the standard user defaults, or `defaults` when given; never fails.
  explicit StoryboardDraft(const std::string& chapterID, const platform::UserDefaults* defaults = nullptr);

  bool operator==(const StoryboardDraft&) const = default;
};

// Where a chapter's per-take aspects are saved.
std::string storyboardAspectsKey(const std::string& chapterID);

}  // namespace vb
