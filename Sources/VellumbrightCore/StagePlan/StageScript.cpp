#include "VellumbrightCore/StagePlan/StageScript.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "Platform/Text.hpp"
#include "VellumbrightCore/StagePlan/StageMotion.hpp"

namespace vb::StageScript {

namespace {

std::string joined(const std::vector<std::string>& items, const std::string& separator) {
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += separator;
    text += items[i];
  }
  return text;
}

std::string sized(double width, double height, double depth) {
  return length(width) + " × " + length(height) + " × " + length(depth);
}

// Exactly six characters: cut or padded with spaces.
std::string sixWide(const std::string& posture) {
  std::string text = platform::Text::graphemePrefix(posture, 6);
  const std::size_t count = platform::Text::graphemeCount(text);
  if (count < 6) text.append(6 - count, ' ');
  return text;
}

}  // namespace

std::string length(double metres) {
  if (metres >= 0.995 || metres == 0) return fmt::format("{:.1f} m", metres);
  if (metres >= 0.1) return fmt::format("{:.2f} m", metres);
  return fmt::format("{:.0f} cm", metres * 100);
}

std::string facing(double degrees) {
  double a = std::fmod(degrees, 360.0);
  if (a > 180) a -= 360;
  else if (a < -180) a += 360;
  const double size = std::fabs(a);
  std::string word;
  if (size < 23) word = "toward camera";
  else if (size > 157) word = "away";
  else if (a > 0 && a < 68) word = "front-right";
  else if (a >= 68 && a < 113) word = "right";
  else if (a >= 113) word = "back-right";
  else if (a > -68 && a <= 0) word = "front-left";
  else if (a > -113 && a <= -68) word = "left";
  else word = "back-left";
  return fmt::format("{:.0f}° {}", a, word);
}

std::string scene(const StageSet& set, const std::vector<std::int64_t>& takeNumbers) {
  std::vector<std::string> lines;
  std::string header = "SCENE " + std::to_string(set.number) + " · " + set.title;
  if (!takeNumbers.empty()) {
    const auto [low, high] = std::minmax_element(takeNumbers.begin(), takeNumbers.end());
    header += " · takes " + std::to_string(*low) + "–" + std::to_string(*high);
  }
  lines.push_back(header);
  if (!set.setting.empty()) lines.push_back("Setting: " + set.setting);
  if (!set.environment.empty()) lines.push_back("Environment: " + set.environment);
  // std::round takes halves away from zero, where the format would take them to even.
  const std::string side = fmt::format("{:.0f}", std::round(set.stageSize));
  lines.push_back("Stage: " + side + " × " + side + " m");
  if (!set.props.empty()) {
    lines.push_back("Set pieces:");
    for (const StageProp& prop : set.props) {
      std::string line = "  • " + prop.name + " — " + prop.kind + ", " + sized(prop.width, prop.height, prop.depth) +
                         " (w × h × d) at " + fmt::format("({:.1f}, {:.1f})", prop.x, prop.z);
      if (std::fabs(prop.rotation) > 0.5) line += fmt::format(", turned {:.0f}°", prop.rotation);
      if (!prop.on.empty()) line += ", on " + prop.on;
      lines.push_back(line);
    }
  }
  if (!set.sizes.empty()) {
    lines.push_back("Sizes:");
    for (const StageSize& size : set.sizes) {
      lines.push_back("  • " + size.name + " — " +
                      (size.kind == "character" ? length(size.height) + " tall"
                                                : sized(size.width, size.height, size.depth)));
    }
  }
  if (!set.groups.empty()) {
    lines.push_back("Groups:");
    for (const StageGroup& group : set.groups) {
      std::string line = "  • " + group.name + ": " + joined(group.members, ", ");
      if (!group.note.empty()) line += " — " + group.note;
      lines.push_back(line);
    }
  }
  return joined(lines, "\n");
}

std::string take(const StageBlocking& blocking, const std::string& title, const StageSet* scene) {
  std::vector<std::string> lines;
  std::string header = "TAKE " + std::to_string(blocking.number) + " · " + fmt::format("{:.1f}", blocking.duration) + " s";
  if (!title.empty()) header += " · " + title;
  lines.push_back(header);
  lines.push_back("Source: " + (blocking.source == "automatic" ? std::string("automatic layout") : blocking.source));
  if (blocking.shot) {
    std::string line = "Shot: " + *blocking.shot;
    if (blocking.cameraMove) line += " · " + *blocking.cameraMove;
    lines.push_back(line);
  }
  if (blocking.cameraKeys) {
    lines.push_back("Camera path:");
    for (const StageCameraKey& key : *blocking.cameraKeys) {
      lines.push_back(fmt::format("  {:5.1f} s  at ({:.1f}, {:.1f}, {:.1f}) toward ({:.1f}, {:.1f}, {:.1f}), lens {:.0f}°",
                                  key.t, key.x, key.y, key.z, key.targetX, key.targetY, key.targetZ, key.fov));
    }
  } else {
    const StageCamera& camera = blocking.camera;
    lines.push_back(fmt::format("Camera: from ({:.1f}, {:.1f}, {:.1f}) toward ({:.1f}, {:.1f}, {:.1f})", camera.x,
                                camera.y, camera.z, camera.targetX, camera.targetY, camera.targetZ));
  }
  if (blocking.groups) {
    for (const StageGroup& group : *blocking.groups) {
      std::string line = "Group " + group.name + ": " + joined(group.members, ", ");
      if (!group.note.empty()) line += " — " + group.note;
      lines.push_back(line);
    }
  }
  for (const StageActor& actor : blocking.actors) {
    const bool character = actor.kind == "character";
    const StageDimensions size = dimensions(actor, scene);
    lines.emplace_back();
    std::string header = actor.name + " (" +
                         (character ? length(size.height) + " tall" : sized(size.width, size.height, size.depth)) + ")";
    if (!actor.action.empty()) header += " — " + actor.action;
    if (actor.group) header += " · group " + *actor.group;
    lines.push_back(header);
    if (actor.path) lines.push_back("  Path: " + *actor.path);
    for (const StageKey& key : actor.keys) {
      std::string line = fmt::format("  {:5.1f} s  ", key.t);
      if (character) line += sixWide(key.posture.value_or("stand")) + " ";
      line += fmt::format("at ({:.1f}, {:.1f})", key.x, key.z);
      if (character) line += " facing " + facing(key.facing);
      if (key.on && !key.on->empty()) line += " on " + *key.on;
      lines.push_back(line);
    }
  }
  return joined(lines, "\n");
}

}  // namespace vb::StageScript
