#include "VellumbrightCore/Services/NativeOllama.hpp"
#include "Platform/Text.hpp"

#include <algorithm>
#include <memory>

#include "Platform/Characters.hpp"
#include "Platform/UserDefaults.hpp"

#include "VellumbrightCore/Library/DocumentFields.hpp"

namespace vb {

namespace NativeOllama {

std::string defaultURL(const platform::UserDefaults& defaults) {
  auto stored = defaults.string(preferenceKey);
  if (stored && !stored->empty()) return *stored;
  return localURL;
}

void preserveEarlierDefault(platform::UserDefaults& defaults) {
  if (defaults.boolean(preservedKey).value_or(false)) return;
  defaults.set(preservedKey, true);
  if (defaults.value(preferenceKey)) return;
  auto keys = defaults.keys();
  bool earlierUser = std::any_of(keys.begin(), keys.end(), [](const std::string& key) {
    return key.rfind("native.", 0) == 0 && key != preservedKey;
  });
  if (earlierUser) defaults.set(preferenceKey, olderDefaultURL);
}

long long outputBudget(long long context, long long takesPerCall) {
  return std::min({takesPerCall * 2000, context * 4 / 10, 6000LL});
}

long long characterBudget(long long context, long long takesPerCall) {
  return 2 * (context - outputBudget(context, takesPerCall) - 1000);
}

}  // namespace NativeOllama

namespace NativeScriptModels {

namespace {

const char* const contextNote =
    "Limited-context excerpt. Adapt only the focused transcript/takes, preserve original events, and do not infer "
    "missing chapter facts.";
const char* const systemSuffix =
    "Return only the required JSON. Reference images are not supplied; use the provided descriptions. Keep "
    "descriptions concise enough for this batch.";

long long characterCount(const std::string& text) { return static_cast<long long>(platform::characterCount(text)); }

std::string prefix(const std::string& text, long long limit) {
  return limit <= 0 ? std::string() : platform::prefixCharacters(text, static_cast<size_t>(limit));
}

std::string collapseWhiteSpace(const std::string& text) {
  static const platform::Regex runs("\\s+");
  return runs.replaceAll(platform::Text::wellFormed(text), " ");
}

std::string trimWhiteSpace(const std::string& text) {
  return platform::Text::trimmed(platform::Text::wellFormed(text), platform::Text::isUnicodeWhitespace);
}

std::string lower(const std::string& text) { return platform::Text::lowercased(text); }

Document valueOr(const Document& object, const char* name, const Document& fallback) {
  if (!object.is_object()) return fallback;
  auto found = object.find(name);
  return found != object.end() ? *found : fallback;
}

bool listOfObjects(const Document& value) {
  return value.is_array() && std::all_of(value.begin(), value.end(), [](const Document& e) { return e.is_object(); });
}

std::vector<std::string> stringList(const Document& object, const char* name) {
  std::vector<std::string> out;
  if (!object.is_object()) return out;
  auto found = object.find(name);
  if (found == object.end() || !found->is_array()) return out;
  for (const auto& e : *found)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

const char* const catalogueKeys[] = {"knownCharacters", "knownObjects", "characters", "objects"};

}  // namespace

Document localContext(const Document& input) {
  Document context = input.is_object() ? input : Document::object();
  const Document takes = listOfObjects(valueOr(context, "selectedTakes", nullptr)) ? context["selectedTakes"] : Document::array();

  std::string focus;
  for (size_t i = 0; i < takes.size(); ++i) {
    if (i) focus += "\n";
    focus += fields::text(takes[i], "text").value_or("") + "\n" + fields::text(takes[i], "visual").value_or("");
  }
  if (focus.empty() && listOfObjects(valueOr(context, "transcriptWords", nullptr))) {
    bool first = true;
    for (const auto& word : context["transcriptWords"]) {
      if (!first) focus += " ";
      focus += fields::text(word, "word").value_or("");
      first = false;
    }
  }

  const std::string anchor = trimWhiteSpace(collapseWhiteSpace(focus.substr(0, focus.find('\n'))));
  // Positions and the excerpt's size count UTF-16 code units.
  const std::u16string chapter = platform::Text::utf16(collapseWhiteSpace(fields::text(context, "chapterText").value_or("")));
  std::size_t position = 0;
  if (!anchor.empty()) {
    const std::u16string foldedChapter = platform::Text::caseFoldedInPlace(chapter);
    const std::u16string foldedAnchor = platform::Text::caseFoldedInPlace(platform::Text::utf16(anchor));
    for (std::size_t length : {100, 60, 30}) {
      const auto found = platform::Text::findUTF16(foldedChapter, std::u16string_view(foldedAnchor).substr(0, length));
      if (found) {
        position = *found;
        break;
      }
    }
  }
  const std::size_t start = position > 1000 ? position - 1000 : 0;
  const std::size_t length = std::min<std::size_t>(3000, chapter.size() - start);
  const std::string excerpt = platform::Text::fromUTF16(std::u16string_view(chapter).substr(start, length));
  context["chapterText"] = excerpt;
  context["contextNote"] = contextNote;

  const Document references = listOfObjects(valueOr(context, "references", nullptr)) ? context["references"] : Document::array();
  std::vector<std::string> names;
  for (const auto& take : takes) {
    names.push_back(fields::text(take, "role").value_or(""));
    for (auto& name : stringList(take, "silentCharacters")) names.push_back(name);
    for (auto& name : stringList(take, "objectNames")) names.push_back(name);
    for (const auto& id : stringList(take, "referenceIds"))
      for (const auto& reference : references)
        if (reference.contains("id") && reference["id"] == id) names.push_back(fields::text(reference, "name").value_or(""));
  }
  std::string joinedNames;
  for (size_t i = 0; i < names.size(); ++i) joinedNames += (i ? " " : "") + names[i];
  const std::string previousText = context.contains("previousScene") ? context["previousScene"].dump() : "{}";
  const std::string search = lower(focus + " " + joinedNames + " " + previousText + " " + excerpt);
  auto mentioned = [&](const Document& entry) {
    std::string name = lower(fields::text(entry, "name").value_or(""));
    return !name.empty() && search.find(name) != std::string::npos;
  };

  if (!context.contains("contextOptions")) {
    for (const char* listKey : catalogueKeys) {
      if (!listOfObjects(valueOr(context, listKey, nullptr))) continue;
      Document kept = Document::array();
      for (const auto& entry : context[listKey]) {
        if (!mentioned(entry)) continue;
        Document reduced = {{"name", valueOr(entry, "name", "")}, {"description", prefix(fields::text(entry, "description").value_or(""), 600)}};
        if (!fields::text(entry, "voice").value_or("").empty()) reduced["voice"] = entry["voice"];
        kept.push_back(std::move(reduced));
      }
      context[listKey] = std::move(kept);
    }
    if (context.contains("references") && listOfObjects(context["references"])) {
      Document kept = Document::array();
      for (const auto& entry : context["references"]) {
        if (fields::text(entry, "kind").value_or("") != "style" && !mentioned(entry)) continue;
        kept.push_back({{"id", valueOr(entry, "id", "")},
                        {"kind", valueOr(entry, "kind", "")},
                        {"name", valueOr(entry, "name", "")},
                        {"description", prefix(fields::text(entry, "description").value_or(""), 300)}});
      }
      context["references"] = std::move(kept);
    }
  }

  if (context.contains("previousScene") && context["previousScene"].is_object()) {
    const Document scene = context["previousScene"];
    context["previousScene"] = {{"role", valueOr(scene, "role", nullptr)},
                                {"mode", valueOr(scene, "mode", nullptr)},
                                {"title", valueOr(scene, "title", nullptr)},
                                {"visual", prefix(fields::text(scene, "visual").value_or(""), 700)},
                                {"continuity", prefix(fields::text(scene, "continuity").value_or(""), 700)}};
  }
  if (context.contains("neighboringTakes") && listOfObjects(context["neighboringTakes"])) {
    Document reduced = Document::array();
    for (const auto& take : context["neighboringTakes"])
      reduced.push_back({{"title", valueOr(take, "title", "")},
                         {"text", valueOr(take, "text", "")},
                         {"role", valueOr(take, "role", "")},
                         {"visual", prefix(fields::text(take, "visual").value_or(""), 700)}});
    context["neighboringTakes"] = std::move(reduced);
  }
  return context;
}

std::string localChapterInstructions(long long takesPerCall) {
  return "Adapt the supplied numbered transcript into at most " + std::to_string(takesPerCall) +
         " consecutive takes. The first take begins at word 0; trailing words may be left for the next request, but "
         "every word you cover is used once, in order: never skip, repeat or reorder covered words. firstWord and "
         "lastWord are inclusive word IDs. Keep every take within takeSplitting.maxTakeSeconds using the word times. "
         "Split at speaker changes, at changes between narration and dialogue, and at natural action or subject "
         "boundaries. In subject split mode every take is VOICE_OVER. Follow takeSplitting.segmentationHints. Use "
         "known names exactly as given, and make every shot's role equal to a character's name, narrators included.\n\n"
         "Describe each character as a static portrait of who they are: apparent age or species, build, face, hair, "
         "distinguishing features, clothing, and the personality and motivations the book supports, in natural prose. "
         "Invent nothing, and leave out take-specific action, dialogue and camera blocking. Voice qualities belong in "
         "the separate voice field.\n\n"
         "Return every speaking or narrating role in the character catalogue with its description and voice notes; "
         "audio mode labels are not speaker names. Each take has one role: DIALOGUE is visible speech, VOICE_OVER is "
         "silent imagery under narration. Put visible silent people in silentCharacters, and objects (signs, sigils "
         "and emblems included) in objects and objectNames, never in characters. referenceIds is always an empty list; "
         "never generate image IDs. Give each take a concise, filmable visual, style, voiceDirection and continuity "
         "grounded in the supplied story and the previous scene. Invent no story events. No images are supplied: "
         "return only JSON that follows the schema.";
}

namespace {

void tightenChapterScript(Document& schema, Document& context, long long takesPerCall) {
  auto object = [](Document& parent, const char* name) -> Document* {
    if (!parent.is_object()) return nullptr;
    auto found = parent.find(name);
    return found != parent.end() && found->is_object() ? &*found : nullptr;
  };
  Document* properties = object(schema, "properties");
  Document* shots = properties ? object(*properties, "shots") : nullptr;
  if (shots) {
    (*shots)["minItems"] = 1;
    (*shots)["maxItems"] = takesPerCall;
  }
  Document* items = shots ? object(*shots, "items") : nullptr;
  if (Document* itemProperties = items ? object(*items, "properties") : nullptr)
    if (Document* referenceIds = object(*itemProperties, "referenceIds")) (*referenceIds)["maxItems"] = 0;

  if (!context.contains("transcriptWords") || !context["transcriptWords"].is_array() || context["transcriptWords"].empty())
    return;
  const long long last = static_cast<long long>(context["transcriptWords"].size()) - 1;
  context["wordIndexRules"] = {{"firstWordMustBe", 0},
                               {"lastAllowedWord", last},
                               {"indexing", "Local zero-based IDs; lastWord is inclusive. Do not use timestamps or previous batch indices."}};
  if (!items) return;
  if (!items->contains("properties")) (*items)["properties"] = Document::object();
  Document* itemProperties = object(*items, "properties");
  if (!itemProperties) return;
  for (const char* name : {"firstWord", "lastWord"}) {
    Document field = object(*itemProperties, name) ? (*itemProperties)[name] : Document::object();
    field["minimum"] = 0;
    field["maximum"] = last;
    (*itemProperties)[name] = std::move(field);
  }
}

std::string compact(const Document& value) {
  try {
    return value.dump();
  } catch (const std::exception&) {
    return "{}";
  }
}

long long requestSize(const std::string& system, const Document& context, const Document& schema) {
  return characterCount(system) + characterCount(compact(context)) + characterCount(compact(schema)) + 80;
}

void shorten(Document& context, long long limit) {
  context["chapterText"] = prefix(fields::text(context, "chapterText").value_or(""), 3 * limit);
  for (const char* listKey : {"knownCharacters", "knownObjects", "characters", "objects", "references"}) {
    if (!context.contains(listKey) || !listOfObjects(context[listKey])) continue;
    for (auto& entry : context[listKey])
      if (entry.contains("description") && entry["description"].is_string())
        entry["description"] = prefix(entry["description"].get<std::string>(), limit);
  }
  if (context.contains("previousScene") && context["previousScene"].is_object()) {
    const Document scene = context["previousScene"];
    context["previousScene"] = {{"role", valueOr(scene, "role", nullptr)},
                                {"visual", prefix(fields::text(scene, "visual").value_or(""), limit)},
                                {"continuity", prefix(fields::text(scene, "continuity").value_or(""), limit)}};
  }
  if (limit == 0) context.erase("neighboringTakes");
}

}  // namespace

std::string ollama(const NativeScriptRequest& request, const NativeScriptSettings& settings, const Send& send) {
  const NativeScriptInput* first = nullptr;
  for (const auto& part : request.input)
    if (part.kind == NativeScriptInput::Kind::text) {
      first = &part;
      break;
    }
  Document input = first ? Document::parse(first->text, nullptr, false) : Document();
  if (!first || input.is_discarded() || !input.is_object()) throw NativeFailure("Ollama requests need JSON input.");

  Document context = localContext(input);
  Document schema = request.schema;
  std::string instructions = request.instructions;
  if (request.name == "chapter_script") {
    tightenChapterScript(schema, context, settings.ollamaTakesPerCall);
    instructions = localChapterInstructions(settings.ollamaTakesPerCall);
  }
  const std::string system = instructions + "\n" + systemSuffix;

  const long long predict = NativeOllama::outputBudget(settings.ollamaContext, settings.ollamaTakesPerCall);
  const long long budget = NativeOllama::characterBudget(settings.ollamaContext, settings.ollamaTakesPerCall);
  for (long long limit : {300, 100, 0}) {
    if (requestSize(system, context, schema) <= budget) break;
    shorten(context, limit);
  }
  if (requestSize(system, context, schema) > budget)
    throw NativeFailure(
        "This local request exceeds the conservative Ollama context budget. Increase the context setting or shorten "
        "take directions/hints. No request was sent.");

  Document body = {
      {"model", settings.ollamaModel},
      {"stream", false},
      {"think", false},
      {"format", schema},
      {"options", {{"num_ctx", settings.ollamaContext}, {"num_predict", predict}, {"temperature", 0.2}}},
      {"messages", Document::array({{{"role", "system"}, {"content", system}}, {{"role", "user"}, {"content", compact(context)}}})},
  };
  std::string base = settings.ollamaURL;
  if (!base.empty() && base.back() == '/') base.pop_back();
  auto reply = parseObject(send(post(base + "/api/chat", body)));
  if (reply.contains("error") && reply["error"].is_string()) throw NativeFailure("Ollama: " + reply["error"].get<std::string>());
  const bool interrupted = (reply.contains("done") && reply["done"].is_boolean() && !reply["done"].get<bool>()) ||
                           fields::text(reply, "done_reason").value_or("") == "length";
  if (interrupted)
    throw NativeFailure(
        "Ollama response was interrupted or reached its output limit. Completed batches are saved; retry this batch or "
        "increase context.");
  return fields::text(valueOr(reply, "message", Document::object()), "content").value_or("");
}

}  // namespace NativeScriptModels

}  // namespace vb
