#pragma once
// One hosted video model of Higgsfield or fal: its endpoints, the lengths and resolutions it
// takes, and its list prices.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vb {

struct NativeHiggsfieldModel {
  // Both ends included, in whole seconds.
  struct Seconds {
    int lowerBound = 0;
    int upperBound = 0;
    bool operator==(const Seconds&) const = default;
  };

  std::string id;
  std::string name;  // shown in estimates and billing
  std::string imagePath;
  std::optional<std::string> referencePath;
  std::vector<std::string> resolutions;
  std::string defaultResolution;
  Seconds seconds;
  int maxImages = 0;
  int maxVideos = 0;
  bool lipSync = false;
  std::map<std::string, double> perSecond;  // resolution -> US dollars per billed second
  double referenceFactor = 1;
  std::optional<int> promptLimit;

  bool operator==(const NativeHiggsfieldModel&) const = default;
};

}  // namespace vb
