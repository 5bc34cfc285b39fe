#include "VellumbrightCore/ScriptMode/TakeDirections.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "Platform/Text.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/ScriptMode/NativeScriptMode.hpp"

namespace vb::NativeScriptMode {
namespace {

using platform::Text;

// A text field trimmed of white space and line breaks; any other value reads as empty.
std::string trimmedField(const Document& object, const char* key) {
  const std::string* value = fields::textRef(object, key);
  return value ? Text::trimmed(*value) : std::string();
}

}  // namespace

std::vector<Document> cues(const Document& chapter, double from, double to) {
  std::vector<Document> out;
  if (!isScript(chapter)) return out;
  auto record = chapter.find("scriptMode");
  if (record == chapter.end() || !record->is_object()) return out;
  const Document& scenes = fields::objectsOf(*record, "scenes");
  for (const Document& cue : fields::objectsOf(*record, "cues")) {
    const double start = fields::number(cue, "start").value_or(0);
    const double end = fields::number(cue, "end").value_or(0);
    if (std::min(to, end) - std::max(from, start) <= 0.05) continue;
    Document copy = cue;
    copy.erase("label");
    const std::optional<long long> scene = fields::integral(cue, "scene");
    if (scene && *scene >= 0 && static_cast<std::size_t>(*scene) < scenes.size()) {
      const Document& stored = scenes[static_cast<std::size_t>(*scene)];
      auto valueOf = [&](const char* key) { return stored.contains(key) ? stored[key] : Document(""); };
      copy["scene"] = valueOf("heading");
      copy["environment"] = valueOf("environment");
      copy["look"] = valueOf("look");
      copy["ambience"] = valueOf("sound");
    }
    out.push_back(std::move(copy));
  }
  return out;
}

std::string takeDirection(const Document& chapter, double start, double end) {
  std::vector<std::string> lines;
  std::string lastScene;
  for (const Document& cue : cues(chapter, start, end)) {
    std::string scene;
    for (const std::string& part : {trimmedField(cue, "scene"), trimmedField(cue, "environment")}) {
      if (part.empty()) continue;
      if (!scene.empty()) scene += " \u2014 ";
      scene += part;
    }
    if (!scene.empty() && scene != lastScene) {
      lines.push_back("Scene: " + scene + ".");
      if (std::string look = trimmedField(cue, "look"); !look.empty()) lines.push_back("Look: " + look + ".");
      if (std::string ambience = trimmedField(cue, "ambience"); !ambience.empty())
        lines.push_back("Ambience: " + ambience + ".");
      lastScene = scene;
    }
    std::string line = trimmedField(cue, "speaker") + " \u2014 \u201C" +
                       Text::graphemePrefix(trimmedField(cue, "text"), 160) + "\u201D";
    for (const auto& [label, key] : {std::pair{"Delivery", "delivery"}, std::pair{"Action", "action"},
                                     std::pair{"Camera", "camera"}, std::pair{"Sound", "sound"}}) {
      const std::string value = trimmedField(cue, key);
      if (!value.empty()) line += std::string(" ") + label + ": " + value + ".";
    }
    lines.push_back(std::move(line));
  }
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += "\n";
    text += lines[i];
  }
  return Text::graphemePrefix(text, 3000);
}

void attachDirections(const Document& chapter, std::vector<Document>& takes) {
  if (!isScript(chapter) || takes.empty()) return;
  for (Document& take : takes) {
    if (!take.is_object()) continue;
    const std::string direction =
        takeDirection(chapter, fields::number(take, "start").value_or(0), fields::number(take, "end").value_or(0));
    if (direction.empty()) take.erase("scriptDirection");
    else take["scriptDirection"] = direction;
  }
}

}  // namespace vb::NativeScriptMode
