#include "VellumbrightCore/Voices/NativeVoiceSelection.hpp"

#include <algorithm>
#include <cstdint>
#include <set>

#include <nlohmann/json.hpp>

#include "Platform/TaskContext.hpp"
#include "Platform/Wait.hpp"
#include "VellumbrightCore/Billing/NativeMeter.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/ScriptPipeline/NativeScriptPrompts.hpp"
#include "VellumbrightCore/Services/NativeScriptDispatch.hpp"
#include "VellumbrightCore/Voices/NativeVoiceCasting.hpp"

namespace vb {

const char* const voiceChoiceInstructions =
    "You cast audiobook voices. Choose the single best ElevenLabs voice for this character from the candidates. "
    "Match the sex, age and accent the story establishes first, then the voice notes and personality. Avoid voices "
    "already used by other characters in this chapter so listeners can tell characters apart. Return one candidate "
    "voiceId exactly as given and a one-sentence reason.";

namespace {

// Searching stops once this many candidates are gathered; the model sees at most `offered`.
constexpr std::size_t enough = 8;
constexpr std::size_t offered = 16;

const Document* characterNamed(const Document& document, const std::string& name) {
  for (const Document& record : fields::listOf(document, "characters")) {
    if (fields::textIs(record, "name", name)) return &record;
  }
  return nullptr;
}

// The voices the chapter's other characters use, account ids and the library ids they came
// from, in character order.
std::vector<std::string> usedByOthers(const Document& document, const std::string& name) {
  std::vector<std::string> used;
  for (const Document& record : fields::listOf(document, "characters")) {
    if (fields::textIs(record, "name", name)) continue;
    auto add = [&](const std::string* id) {
      if (id && !id->empty()) used.push_back(*id);
    };
    add(fields::textRef(record, "elevenLabsVoiceId"));
    const Document* voice = fields::member(record, "elevenLabsVoice");
    if (voice) add(fields::textRef(*voice, "libraryVoiceId"));
  }
  return used;
}

// The filters of each search, from the narrowest to gender alone.
NativeVoiceFilters attempt(const NativeVoiceTraits& traits, int number) {
  NativeVoiceFilters filters;
  filters.gender = traits.gender;
  if (number <= 1) filters.accent = traits.accent;
  if (number <= 2) filters.age = traits.age;
  if (number <= 3) filters.language = traits.language;
  return filters;
}

std::string searchedFor(const NativeVoiceTraits& traits, const std::string& name) {
  std::string words;
  for (const std::string* trait : {&traits.gender, &traits.accent}) {
    if (trait->empty()) continue;
    if (!words.empty()) words += ", ";
    words += *trait;
  }
  return words.empty() ? name : words;
}

Document candidateEntry(const NativeVoice& voice) {
  return {{"voiceId", voice.voiceID},   {"name", voice.name},
          {"gender", voice.gender},     {"age", voice.age},
          {"accent", voice.accent},     {"language", voice.language},
          {"description", voice.description}, {"useCase", voice.useCase}};
}

NativeScriptRequest choiceRequest(const Document& document, const Document& record, const NativeVoiceTraits& traits,
                                  const std::vector<std::string>& used, const std::vector<NativeVoice>& candidates) {
  Document ids = Document::array();
  Document listed = Document::array();
  for (const NativeVoice& voice : candidates) {
    ids.push_back(voice.voiceID);
    listed.push_back(candidateEntry(voice));
  }
  Document context = NativeVoiceCasting::context(document, record);
  context["traits"] = {{"gender", traits.gender},
                       {"age", traits.age},
                       {"accent", traits.accent},
                       {"language", traits.language},
                       {"notes", traits.notes}};
  context["alreadyUsed"] = Document(used);
  context["candidates"] = std::move(listed);

  NativeScriptRequest request;
  request.name = "voice_choice";
  request.instructions = voiceChoiceInstructions;
  request.schema = NativeScriptPrompts::object(
      {{"voiceId", {{"type", "string"}, {"enum", std::move(ids)}}}, {"reason", {{"type", "string"}}}});
  std::string input;
  try {
    input = context.dump();
  } catch (const Document::exception&) {
    input = "null";
  }
  request.input = {NativeScriptInput::makeText(std::move(input))};
  request.maxOutputTokens = 2000;
  return request;
}

struct Cast {
  NativeVoiceAPI::Credentials credentials;
  NativeVoiceAPI::Send send;
  NativeVoiceAPI::Send modelSend;
};

// One character's steps and the entry they end with.
NativeVoiceSelection castOne(NativeEngine& engine, const std::string& chapterID, const std::string& name,
                             bool overwrite, const Cast& cast, const std::function<void(std::string)>& report,
                             std::stop_token stop) {
  if (stop.stop_requested()) throw platform::TaskCancelled();
  const Document first = load(engine, chapterID).project;
  const Document* record = characterNamed(first, name);
  if (!record) throw NativeFailure("Character not found.");
  if (!overwrite) {
    if (auto current = NativeVoiceCasting::chosen(*record))
      return NativeVoiceSelection{name, "kept " + current->name, std::nullopt, std::nullopt};
  }

  report("Reading " + name + "'s description\u2026");
  const NativeVoiceTraits traits = voiceTraits(engine, chapterID, name, false, cast.credentials, cast.modelSend, stop);

  // Read again: the traits may have been stored, and earlier characters of this run are cast.
  const Document document = load(engine, chapterID).project;
  const Document* current = characterNamed(document, name);
  const Document characterRecord = current ? *current : *record;
  const std::vector<std::string> used = usedByOthers(document, name);

  report("Searching the ElevenLabs library for " + searchedFor(traits, name) + "\u2026");
  std::vector<NativeVoice> candidates;
  std::set<std::string> taken(used.begin(), used.end());
  for (int number = 1; number <= 4 && candidates.size() < enough; ++number) {
    const NativeVoiceSearch found = NativeVoiceAPI::search(attempt(traits, number), cast.credentials, cast.send);
    for (const NativeVoice& voice : found.voices) {
      if (taken.insert(voice.voiceID).second) candidates.push_back(voice);
    }
  }
  if (candidates.size() > offered) candidates.resize(offered);
  if (candidates.empty()) throw NativeFailure("No library voices matched. Browse voices to choose one yourself.");

  report("Choosing " + name + "'s voice from " + std::to_string(candidates.size()) + " candidates\u2026");
  const std::string model = fields::text(document, "characterLinkModel").value_or("gpt-6-luna");
  const NativeScriptSettings settings = NativeScriptSettings::from(document, model);
  const NativeScriptRequest request = choiceRequest(document, characterRecord, traits, used, candidates);
  if (stop.stop_requested()) throw platform::TaskCancelled();
  const std::string reply =
      NativeScriptModels::run(request, settings, std::nullopt, NativeVoiceCasting::credentialsOrVault(cast.credentials),
                              NativeVoiceCasting::sendOrShared(cast.modelSend), {}, {},
                              NativeScriptModels::defaultWait(stop), stop);

  Document answer = Document::parse(reply, nullptr, false);
  if (!answer.is_object()) answer = Document::object();
  const std::optional<std::string> chosenID = fields::text(answer, "voiceId");
  auto chosen = std::find_if(candidates.begin(), candidates.end(),
                             [&](const NativeVoice& voice) { return chosenID && voice.voiceID == *chosenID; });
  if (chosen == candidates.end()) throw NativeFailure(settings.model + " chose a voice that was not offered.");
  const std::string reason = fields::text(answer, "reason").value_or("");

  const std::string id = NativeVoiceAPI::add(*chosen, cast.credentials, cast.send);
  updateCharacter(engine, chapterID, name, [&](Document& stored) {
    stored["elevenLabsVoiceId"] = id;
    stored["elevenLabsVoice"] = NativeVoiceCasting::record(*chosen, id, true, reason, engine.now());
  });
  return NativeVoiceSelection{name, chosen->name, reason, std::nullopt};
}

}  // namespace

std::vector<NativeVoiceSelection> autoSelectVoices(NativeEngine& engine, const std::string& chapterID,
                                                   const std::vector<std::string>& names, bool overwrite,
                                                   const NativeVoiceAPI::Credentials& credentials,
                                                   const NativeVoiceAPI::Send& send,
                                                   const NativeVoiceAPI::Send& modelSend,
                                                   const ScriptProgress& progress, std::stop_token stop) {
  Document document;
  {
    auto lock = engine.serialise();
    engine.heartbeat();
    document = load(engine, chapterID).project;
  }
  const bool everyoneSpeaks =
      !names.empty() && std::all_of(names.begin(), names.end(), [&](const std::string& name) { return speaks(document, name); });
  if (!everyoneSpeaks) throw NativeFailure("Choose characters who speak or narrate in this chapter.");

  // The ElevenLabs and model requests are charged to this chapter.
  NativeMeterContext bound;
  bound.chapterID = chapterID;
  TaskContext::Scope scope(bound);

  const auto total = static_cast<std::int64_t>(names.size());
  const Cast cast{credentials, send, modelSend};
  std::vector<NativeVoiceSelection> results;
  for (std::int64_t index = 0; index < total; ++index) {
    const std::string& name = names[static_cast<std::size_t>(index)];
    auto report = [&](std::string message) {
      if (progress) progress(NativeScriptProgress{"voices", std::move(message), name, index, total});
    };
    bool leftAlone = false;
    try {
      results.push_back(castOne(engine, chapterID, name, overwrite, cast, report, stop));
      // Only a character left alone has a voice without a reason.
      leftAlone = !results.back().reason;
    } catch (const platform::TaskCancelled&) {
      throw;
    } catch (const std::exception& error) {
      // A step that failed because the run was stopped meanwhile ends the run all the same.
      if (stop.stop_requested()) throw platform::TaskCancelled();
      results.push_back(NativeVoiceSelection{name, std::nullopt, std::nullopt, std::string(error.what())});
    }
    if (leftAlone) continue;
    const auto voiced = std::count_if(results.begin(), results.end(),
                                      [](const NativeVoiceSelection& entry) { return entry.voice.has_value(); });
    if (progress) {
      progress(NativeScriptProgress{"voices",
                                    "Chose " + std::to_string(voiced) + " of " + std::to_string(total) + " voices\u2026",
                                    std::nullopt, index + 1, total});
    }
  }
  return results;
}

}  // namespace vb
