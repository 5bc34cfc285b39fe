#include "VellumbrightCore/ScriptMode/LinkedSubjects.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "Platform/Text.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframes.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/MediaReferences.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"

namespace vb::NativeScriptRevisions {
namespace {

struct Collected {
  std::string kind;
  std::string name;  // as first written
  std::set<std::int64_t> numbers;
};

bool blank(const std::string& text) {
  return platform::Text::trimmed(text, platform::Text::TrimSet::whitespace).empty();
}


}  // namespace

std::vector<NativeLinkedSubject> linkedSubjects(NativeEngine& engine, const std::string& chapterID,
                                                const std::vector<std::string>& takeIDs) {
  const Document chapter = load(engine, chapterID).project;
  const std::set<std::string> chosen(takeIDs.begin(), takeIDs.end());
  const Document& references = fields::listOf(chapter, "references");

  std::map<std::string, Collected> subjects;
  const auto add = [&subjects](const std::string& kind, const std::string& name, std::int64_t number) {
    auto [at, fresh] = subjects.try_emplace(kind + ":" + NativeKeyframes::name(name), Collected{kind, name, {}});
    at->second.numbers.insert(number);
  };
  for (const Document& take : fields::listOf(chapter, "shots")) {
    const std::string* id = fields::textRef(take, "id");
    if (!id || !chosen.contains(*id)) continue;
    const std::int64_t number = fields::integer(take, "number").value_or(0);
    if (const std::string* role = fields::textRef(take, "role"); role && !blank(*role)) add("character", *role, number);
    for (const Document& name : fields::listOf(take, "silentCharacters"))
      if (name.is_string() && !blank(name.get<std::string>())) add("character", name.get<std::string>(), number);
    for (const Document& name : fields::listOf(take, "objectNames"))
      if (name.is_string() && !blank(name.get<std::string>())) add("object", name.get<std::string>(), number);
    for (const Document& referenceID : fields::listOf(take, "referenceIds")) {
      if (!referenceID.is_string()) continue;
      const auto found = std::find_if(references.begin(), references.end(), [&referenceID](const Document& reference) {
        return fields::textIs(reference, "id", referenceID.get<std::string>());
      });
      if (found == references.end()) continue;
      const std::string kind = fields::text(*found, "kind").value_or("");
      const std::string* name = fields::textRef(*found, "name");
      if ((kind == "character" || kind == "object") && name && !blank(*name)) add(kind, *name, number);
    }
  }

  std::vector<NativeLinkedSubject> rows;
  for (const auto& [key, subject] : subjects) {
    const std::string nameKey = NativeKeyframes::name(subject.name);
    NativeLinkedSubject row{subject.kind, subject.name, "", std::nullopt,
                            std::vector<std::int64_t>(subject.numbers.begin(), subject.numbers.end())};
    for (const Document& entry : fields::listOf(chapter, subject.kind == "character" ? "characters" : "objects")) {
      const std::string* name = fields::textRef(entry, "name");
      if (!name || NativeKeyframes::name(*name) != nameKey) continue;
      row.name = *name;
      row.description = fields::text(entry, "description").value_or("");
      break;
    }
    for (const Document& reference : references) {
      const std::string* name = fields::textRef(reference, "name");
      const std::string* file = fields::textRef(reference, "file");
      if (!fields::textIs(reference, "kind", subject.kind) || !name || NativeKeyframes::name(*name) != nameKey || !file ||
          file->empty())
        continue;
      row.image = mediaURLIfSafe(engine, chapterID, *file);
      break;
    }
    rows.push_back(std::move(row));
  }
  std::stable_sort(rows.begin(), rows.end(), [](const NativeLinkedSubject& a, const NativeLinkedSubject& b) {
    if (a.kind != b.kind) return a.kind < b.kind;
    return platform::Text::lowercased(a.name) < platform::Text::lowercased(b.name);
  });
  return rows;
}

}  // namespace vb::NativeScriptRevisions

std::size_t std::hash<vb::NativeLinkedSubject>::operator()(const vb::NativeLinkedSubject& subject) const noexcept {
  std::size_t seed = 0;
  const auto mix = [&seed](std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
  mix(std::hash<std::string>{}(subject.kind));
  mix(std::hash<std::string>{}(subject.name));
  mix(std::hash<std::string>{}(subject.description));
  mix(subject.image.has_value());
  if (subject.image) mix(std::hash<std::string>{}(subject.image->string()));
  mix(subject.takeNumbers.size());
  for (std::int64_t number : subject.takeNumbers) mix(std::hash<std::int64_t>{}(number));
  return seed;
}
