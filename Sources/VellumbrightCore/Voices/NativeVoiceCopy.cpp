#include "VellumbrightCore/Voices/NativeVoiceCopy.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "Platform/Clock.hpp"
#include "Platform/Text.hpp"
#include "VellumbrightCore/Books/Books.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframes.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Voices/NativeVoiceCasting.hpp"

namespace vb {

namespace {

const Document& characters(const Document& document) { return fields::objectsOf(document, "characters"); }

using NativeKeyframes::nameKeyOf;

void requireAnotherChapter(const std::string& chapterID, const std::string& sourceChapterID) {
  if (chapterID == sourceChapterID) throw NativeFailure("Choose another chapter.");
}

}  // namespace

std::vector<NativeVoiceSource> voiceSources(NativeEngine& engine, const std::string& chapterID) {
  // One consistent view of the library: no other operation changes it while the list is made.
  auto lock = engine.serialise();
  const Document asked = load(engine, chapterID).project;
  const std::optional<std::string> book = fields::text(asked, "bookId");

  std::vector<NativeVoiceSource> sources;
  for (const Chapter& chapter : chapters(engine)) {
    if (chapter.id == chapterID) continue;
    Document document;
    try {
      document = load(engine, chapter.id).project;
    } catch (const std::exception&) {
      continue;  // a chapter that can't be read has no voices to offer
    }
    NativeVoiceSource source;
    for (const Document& record : characters(document)) {
      const std::optional<NativeChosenVoice> voice = NativeVoiceCasting::chosen(record);
      const std::string* name = fields::textRef(record, "name");
      if (!voice || !name) continue;
      source.voices.push_back({*name, voice->voiceID, voice->name});
    }
    if (source.voices.empty()) continue;
    source.id = chapter.id;
    source.chapter = chapter.chapter;
    source.book = chapter.title;
    source.sameBook = book && chapter.bookId && *chapter.bookId == *book;
    sources.push_back(std::move(source));
  }

  const platform::LocalizedOrder order;
  std::stable_sort(sources.begin(), sources.end(), [&](const NativeVoiceSource& a, const NativeVoiceSource& b) {
    if (a.sameBook != b.sameBook) return a.sameBook;
    return order(a.chapter, b.chapter);
  });
  return sources;
}

NativeVoiceCopyPlan voiceCopyPlan(NativeEngine& engine, const std::string& chapterID,
                                  const std::string& sourceChapterID, bool overwrite) {
  requireAnotherChapter(chapterID, sourceChapterID);
  auto lock = engine.serialise();
  const Document target = load(engine, chapterID).project;
  const Document source = load(engine, sourceChapterID).project;

  std::map<std::string, std::vector<const Document*>> sourceByKey;
  for (const Document& record : characters(source)) sourceByKey[nameKeyOf(record)].push_back(&record);
  std::map<std::string, int> targetsByKey;
  for (const Document& record : characters(target)) ++targetsByKey[nameKeyOf(record)];

  NativeVoiceCopyPlan plan;
  for (const Document& record : characters(target)) {
    const std::string name = fields::text(record, "name").value_or("");
    const std::string key = nameKeyOf(record);
    const std::string current = fields::text(record, "elevenLabsVoiceId").value_or("");
    auto skip = [&](const char* reason) { plan.skipped.emplace_back(name, reason); };

    auto found = sourceByKey.find(key);
    if (found == sourceByKey.end()) {
      skip("No matching character");
      continue;
    }
    if (found->second.size() > 1 || targetsByKey[key] > 1) {
      skip("Ambiguous character name");
      continue;
    }
    const std::optional<NativeChosenVoice> voice = NativeVoiceCasting::chosen(*found->second.front());
    if (!voice) {
      skip("Source has no voice");
    } else if (voice->voiceID == current) {
      skip("Already uses this voice");
    } else if (!overwrite && !current.empty()) {
      skip("Keeping its current voice");
    } else {
      plan.matches.push_back({name, current, voice->voiceID, voice->name});
    }
  }
  return plan;
}

std::int64_t copyVoices(NativeEngine& engine, const std::string& chapterID, const std::string& sourceChapterID,
                        bool overwrite) {
  // Held for the whole copy; the copies inside find the lock already theirs.
  auto lock = engine.serialise();
  const NativeVoiceCopyPlan plan = voiceCopyPlan(engine, chapterID, sourceChapterID, overwrite);
  // The plan made sure that exactly one character on each side has each of these name keys.
  for (const NativeVoiceCopyPlan::Match& match : plan.matches)
    inheritVoice(engine, chapterID, match.name, sourceChapterID, match.name);
  return static_cast<std::int64_t>(plan.matches.size());
}

void inheritVoice(NativeEngine& engine, const std::string& chapterID, const std::string& name,
                  const std::string& sourceChapterID, const std::string& sourceName) {
  requireAnotherChapter(chapterID, sourceChapterID);
  auto lock = engine.serialise();
  const Document source = load(engine, sourceChapterID).project;
  const std::string key = NativeKeyframes::name(sourceName);
  const Document* from = nullptr;
  for (const Document& record : characters(source)) {
    if (nameKeyOf(record) == key) {
      from = &record;
      break;
    }
  }
  const std::optional<std::string> voiceID = from ? fields::text(*from, "elevenLabsVoiceId") : std::nullopt;
  if (!voiceID || voiceID->empty()) throw NativeFailure(sourceName + " has no voice in that chapter.");

  const Document* details = fields::member(*from, "elevenLabsVoice");
  Document voice = details && details->is_object() ? *details : Document{{"name", *voiceID}};
  const Document* storedName = fields::member(*from, "name");
  voice["inheritedFromChapter"] = sourceChapterID;
  voice["inheritedFromCharacter"] = storedName ? *storedName : Document(sourceName);
  voice["inheritedFromChapterTitle"] = fields::text(source, "chapter").value_or("Another chapter");
  voice["auto"] = false;
  voice["chosenAt"] = platform::Clock::iso8601(engine.now());
  const Document* traits = fields::member(*from, "voiceTraits");
  const std::optional<Document> sourceTraits = traits ? std::optional<Document>(*traits) : std::nullopt;

  updateCharacter(engine, chapterID, name, [&](Document& record) {
    record["elevenLabsVoiceId"] = *voiceID;
    record["elevenLabsVoice"] = voice;
    if (sourceTraits && !record.contains("voiceTraits")) record["voiceTraits"] = *sourceTraits;
  });
}

}  // namespace vb
