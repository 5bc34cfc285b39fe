#include "VellumbrightCore/Keyframes/NativeKeyframes.hpp"

#include <algorithm>
#include <charconv>
#include <map>

#include <nlohmann/json.hpp>

#include "VellumbrightCore/Keyframes/NativeImageModel.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "Platform/Text.hpp"

namespace vb::NativeKeyframes {
namespace {

bool hasFileKey(const Document* entry) { return entry && entry->is_object() && entry->contains("file"); }

int rank(const std::string& kind) {
  if (kind == "opening") return -1;
  if (kind == "character") return 0;
  if (kind == "object") return 1;
  return 2;
}

}  // namespace

const Document* selectedFrame(const Document& take, const Document& frames) {
  if (!frames.is_array()) return nullptr;
  const auto takeID = fields::textView(take, "id");
  // Entries that are not records belong to no take.
  auto isCandidate = [&](const Document& frame) { return frame.is_object() && fields::textView(frame, "shotId") == takeID; };

  if (take.is_object()) {
    if (auto chosen = take.find("keyframeId"); chosen != take.end()) {
      // A null (or any other non-text) marks a take that explicitly has no opening keyframe.
      if (!chosen->is_string()) return nullptr;
      const auto& wanted = chosen->get_ref<const std::string&>();
      for (const Document& frame : frames) {
        if (isCandidate(frame) && fields::textView(frame, "id") == wanted) return &frame;
      }
      return nullptr;
    }
  }
  const Document* newest = nullptr;
  for (const Document& frame : frames) {
    if (isCandidate(frame) && fields::textView(frame, "position") != "end") newest = &frame;
  }
  return newest;
}

const Document* selectedFrame(const Document& take, const VersionsByTake& versions) {
  const std::vector<const Document*>& candidates = versions.of(take);
  if (take.is_object()) {
    if (auto chosen = take.find("keyframeId"); chosen != take.end()) {
      if (!chosen->is_string()) return nullptr;
      const auto& wanted = chosen->get_ref<const std::string&>();
      for (const Document* frame : candidates) {
        if (fields::textView(*frame, "id") == wanted) return frame;
      }
      return nullptr;
    }
  }
  for (auto frame = candidates.rbegin(); frame != candidates.rend(); ++frame) {
    if (fields::textView(**frame, "position") != "end") return *frame;
  }
  return nullptr;
}

std::string name(const Document& value) {
  return value.is_string() ? name(std::string_view(value.get_ref<const std::string&>())) : std::string();
}

std::string name(std::string_view text) { return platform::Text::nameKey(text); }

std::string nameKeyOf(const Document& entry, std::string_view key) {
  const Document* value = fields::member(entry, key);
  return value ? name(*value) : std::string();
}

std::optional<std::string> imageType(std::string_view bytes) {
  // The leading bytes decide, as every reader of the library's images does; nothing is decoded.
  if (bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "image/png";
  if (bytes.substr(0, 3) == std::string_view("\xFF\xD8\xFF", 3)) return "image/jpeg";
  if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP") return "image/webp";
  return std::nullopt;
}

std::string mime(std::string_view fileName) {
  const auto slash = fileName.find_last_of('/');
  const std::string_view last = slash == std::string_view::npos ? fileName : fileName.substr(slash + 1);
  const auto dot = last.find_last_of('.');
  if (dot == std::string_view::npos) return "image/png";
  std::string extension(last.substr(dot + 1));
  for (char& c : extension) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (extension == "jpg" || extension == "jpeg") return "image/jpeg";
  if (extension == "webp") return "image/webp";
  return "image/png";
}

std::vector<TakeSubject> takeSubjects(const Document& chapter, const Document& take, bool includeSpeaker) {
  const Document& refs = fields::listOf(chapter, "references");
  std::vector<TakeSubject> subjects;

  // The first sheet of that kind and name that has a picture file.
  auto sheet = [&](const std::string& kind, const std::string& key) -> const Document* {
    for (const Document& entry : refs) {
      if (fields::textView(entry, "kind") == kind && fields::textView(entry, "file") && name(entry.value("name", Document())) == key) return &entry;
    }
    return nullptr;
  };
  auto add = [&](const std::string& kind, const Document& nameValue, const Document* entry) {
    const std::string key = name(nameValue);
    if (key.empty()) return;
    for (TakeSubject& held : subjects) {
      if (held.kind == kind && name(held.name) == key) {
        if (!hasFileKey(held.ref) && hasFileKey(entry)) held.ref = entry;
        return;
      }
    }
    subjects.push_back({kind, nameValue.get<std::string>(), entry ? entry : sheet(kind, key)});
  };

  for (const Document& id : fields::listOf(take, "referenceIds")) {
    if (!id.is_string()) continue;
    for (const Document& entry : refs) {
      const auto kind = fields::textView(entry, "kind");
      if (fields::textView(entry, "id") == id.get_ref<const std::string&>() && (kind == "character" || kind == "object")) {
        add(std::string(*kind), entry.value("name", Document()), &entry);
        break;
      }
    }
  }
  if (includeSpeaker && fields::textView(take, "mode") == "DIALOGUE") {
    add("character", take.value("role", Document()), nullptr);
  }
  for (const Document& silent : fields::listOf(take, "silentCharacters")) add("character", silent, nullptr);
  for (const Document& object : fields::listOf(take, "objectNames")) add("object", object, nullptr);

  std::stable_partition(subjects.begin(), subjects.end(), [](const TakeSubject& s) { return s.kind == "character"; });
  return subjects;
}

std::vector<Prioritized> prioritized(const std::vector<Reference>& refs, std::size_t limit) {
  std::vector<Prioritized> pairs;
  pairs.reserve(refs.size());
  for (std::size_t i = 0; i < refs.size(); ++i) pairs.push_back({i, refs[i]});
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const Prioritized& a, const Prioritized& b) { return rank(a.ref.kind) < rank(b.ref.kind); });
  if (pairs.size() > limit) pairs.resize(limit);
  return pairs;
}

std::vector<Reference> imageReferences(const std::string& model, const std::vector<Reference>& refs) {
  std::size_t limit = 0;
  if (model == NativeImageModel::grok) {
    limit = 5;
  } else if (refs.size() < 10) {
    return refs;
  } else {
    limit = 9;
  }
  std::vector<Reference> kept;
  for (auto& pair : prioritized(refs, limit)) kept.push_back(std::move(pair.ref));
  return kept;
}

std::string grokReferencePrompt(const std::string& prompt, const std::vector<Reference>& refs,
                                const std::vector<Prioritized>& kept) {
  bool same = kept.size() == refs.size();
  for (std::size_t i = 0; same && i < kept.size(); ++i) same = kept[i].index == i;
  if (same) return prompt;

  std::map<long long, long long> numbers;  // old number -> new number
  for (std::size_t k = 0; k < kept.size(); ++k) {
    numbers.emplace(static_cast<long long>(kept[k].index) + 1, static_cast<long long>(k) + 1);
  }
  // A number that does not read as an integer (too long) counts as none.
  auto parse = [](const std::optional<std::string>& digits) -> std::optional<long long> {
    if (!digits) return std::nullopt;
    long long value = 0;
    auto [end, error] = std::from_chars(digits->data(), digits->data() + digits->size(), value);
    if (error != std::errc() || end != digits->data() + digits->size()) return std::nullopt;
    return value;
  };

  static const platform::Regex legend(R"(^\s*(?:Input(?: image)? (\d+):|<Picture (\d+)> is ))",
                                      platform::Regex::caseInsensitive);
  std::string joined;
  bool first = true;
  std::size_t from = 0;
  while (true) {
    const auto cut = prompt.find('\n', from);
    const std::string line = prompt.substr(from, cut == std::string::npos ? std::string::npos : cut - from);
    bool drop = false;
    if (auto match = legend.firstMatch(line)) {
      const auto number = parse(match->group(1) ? match->group(1) : match->group(2));
      drop = number && !numbers.count(*number);
    }
    if (!drop) {
      if (!first) joined += '\n';
      joined += line;
      first = false;
    }
    if (cut == std::string::npos) break;
    from = cut + 1;
  }

  static const platform::Regex mention(R"(<Picture (\d+)>|\b(Input(?: image)?|Image) (\d+)\b)",
                                       platform::Regex::caseInsensitive);
  return mention.replaceAll(joined, [&](const platform::Regex::Match& match) -> std::string {
    const bool picture = match.group(1).has_value();
    const long long number = parse(picture ? match.group(1) : match.group(3)).value_or(0);
    if (auto found = numbers.find(number); found != numbers.end()) {
      const std::string to = std::to_string(found->second);
      return picture ? "<Picture " + to + ">" : *match.group(2) + " " + to;
    }
    if (number >= 1 && static_cast<std::size_t>(number) <= refs.size() && !refs[number - 1].name.empty()) {
      return refs[number - 1].name + " (no attached reference image)";
    }
    return "unattached reference";
  });
}

}  // namespace vb::NativeKeyframes
