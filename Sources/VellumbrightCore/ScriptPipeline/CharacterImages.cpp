#include "VellumbrightCore/ScriptPipeline/CharacterImages.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "VellumbrightCore/Keyframes/NativeKeyframes.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"

namespace vb::NativeScriptPlan {

namespace {

// The chapter's character pictures, by the name key of the character they show.
class CharacterPictures {
 public:
  explicit CharacterPictures(const Document& references) {
    if (!references.is_array()) return;
    for (const Document& reference : references) {
      if (!fields::textIs(reference, "kind", "character")) continue;
      const Document* name = fields::member(reference, "name");
      byName_[NativeKeyframes::name(name ? *name : Document())].push_back(&reference);
      if (const std::string* id = fields::textRef(reference, "id")) ids_.insert(*id);
    }
  }

  // The take's speaker's picture: the only character picture with the speaker's name key.
  const Document* speaker(const Document& take) const {
    const Document* role = fields::member(take, "role");
    auto found = byName_.find(NativeKeyframes::name(role ? *role : Document()));
    return found != byName_.end() && found->second.size() == 1 ? found->second.front() : nullptr;
  }

  bool isCharacterPicture(const Document& id) const { return id.is_string() && ids_.count(id.get<std::string>()); }

 private:
  std::unordered_map<std::string, std::vector<const Document*>> byName_;
  std::unordered_set<std::string> ids_;
};

Document* takesOf(Document& plan) {
  if (!plan.is_object()) return nullptr;
  auto shots = plan.find("shots");
  return shots != plan.end() && fields::isEntryList(&*shots) ? &*shots : nullptr;
}

}  // namespace

void bindCharacterImages(Document& plan, const Document& references) {
  Document* shots = takesOf(plan);
  if (!shots) return;
  const CharacterPictures pictures(references);
  for (Document& take : *shots) {
    Document bound = Document::array();
    if (fields::textIs(take, "mode", "DIALOGUE")) {
      if (const Document* picture = pictures.speaker(take)) bound.push_back(fields::text(*picture, "id").value_or(""));
    }
    take["referenceIds"] = std::move(bound);
  }
}

void repairCharacterImages(Document& plan, const Document& references) {
  Document* shots = takesOf(plan);
  if (!shots) return;
  const CharacterPictures pictures(references);
  for (Document& take : *shots) {
    const Document* ids = fields::member(take, "referenceIds");
    if (!ids || !ids->is_array()) continue;
    Document kept = Document::array();
    for (const Document& id : *ids)
      if (pictures.isCharacterPicture(id)) kept.push_back(id);
    if (kept.size() == ids->size()) continue;  // nothing removed: the model's choice stands
    if (fields::textIs(take, "mode", "DIALOGUE")) {
      const Document* picture = pictures.speaker(take);
      const Document* id = picture ? fields::member(*picture, "id") : nullptr;
      if (id && id->is_string() && std::find(kept.begin(), kept.end(), *id) == kept.end()) kept.push_back(*id);
    }
    take["referenceIds"] = std::move(kept);
  }
}

}  // namespace vb::NativeScriptPlan
