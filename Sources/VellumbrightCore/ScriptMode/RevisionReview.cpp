#include "VellumbrightCore/ScriptMode/RevisionReview.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "Platform/Clock.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframes.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/ScriptMode/RevisionMatching.hpp"
#include "VellumbrightCore/ScriptMode/RevisionPrompts.hpp"
#include "VellumbrightCore/ScriptPipeline/PlanValidation.hpp"
#include "VellumbrightCore/ScriptPipeline/TakePrompts.hpp"

namespace vb::NativeScriptRevisions {
namespace {

struct Row {
  const char* key;
  const char* label;
};

constexpr Row changeRows[] = {
    {"title", "Take title"},
    {"visual", "Camera & scene direction"},
    {"style", "Visual style"},
    {"voiceDirection", "Voice & performance"},
    {"continuity", "Continuity"},
    {"videoPrompt", "Custom video prompt"},
    {"silentCharacters", "Characters on screen (silent)"},
    {"objectNames", "Objects"},
};

// How a stored value reads in the review.
std::string shown(const Document* value) {
  if (!value) return {};
  if (value->is_string()) return value->get<std::string>();
  if (value->is_array()) {
    if (value->empty()) return "None";
    std::string joined;
    for (const Document& item : *value) {
      if (!joined.empty()) joined += ", ";
      if (item.is_string()) joined += item.get<std::string>();
    }
    return joined;
  }
  return {};
}

NativeRevisionProposal proposalView(const Document& entry, bool promptOnly) {
  NativeRevisionProposal view;
  view.takeID = fields::text(entry, "shotId").value_or("");
  view.number = fields::integer(entry, "number").value_or(0);
  const Document* before = fields::member(entry, "before");
  const Document* after = fields::member(entry, "after");
  static const Document none = Document::object();
  if (!before || !before->is_object()) before = &none;
  if (!after || !after->is_object()) after = &none;
  view.title = fields::text(*before, "title").value_or("");
  view.status = fields::text(entry, "status").value_or("");
  view.reason = fields::text(entry, "reason").value_or("");
  view.unchanged = fields::isTrue(entry, "unchanged");
  for (const Row& row : changeRows) {
    const std::string key = row.key;
    if ((key == "silentCharacters" || key == "objectNames") && !after->contains(key)) continue;
    const std::string was = key == "videoPrompt" && promptOnly ? fields::text(entry, "currentPrompt").value_or("")
                                                                : shown(fields::member(*before, key));
    const std::string will = shown(fields::member(*after, key));
    if (was != will) view.changes.push_back({key, row.label, was, will});
  }
  return view;
}

std::vector<std::string> matched(const Document& names, const Document& catalogue) {
  std::vector<std::string> result;
  for (const Document& name : names) {
    if (!name.is_string()) continue;
    const std::string key = NativeKeyframes::name(name);
    for (const Document& entry : catalogue) {
      const std::string* spelled = fields::textRef(entry, "name");
      if (spelled && NativeKeyframes::name(*spelled) == key) {
        result.push_back(*spelled);
        break;
      }
    }
  }
  return result;
}

bool textList(const Document* value) {
  return value && value->is_array() && std::all_of(value->begin(), value->end(), [](const Document& item) { return item.is_string(); });
}

}  // namespace

std::vector<NativeScriptRevision> scriptRevisions(NativeEngine& engine, const std::string& chapterID) {
  const Document chapter = load(engine, chapterID).project;
  std::vector<NativeScriptRevision> list;
  for (const Document& entry : fields::listOf(chapter, "scriptRevisions")) {
    if (!entry.is_object()) continue;
    NativeScriptRevision revision;
    revision.id = fields::text(entry, "id").value_or("");
    revision.notes = fields::text(entry, "notes").value_or("");
    revision.model = fields::text(entry, "model").value_or("");
    revision.promptOnly = fields::isTrue(entry, "promptOnly");
    revision.status = fields::text(entry, "status").value_or("");
    revision.message = fields::text(entry, "message").value_or("");
    double at = 0;
    if (const std::string* created = fields::textRef(entry, "createdAt");
        created && platform::Clock::parseISO8601(*created, at))
      revision.createdAt = at;
    for (const Document& source : fields::listOf(entry, "sources"))
      if (const auto number = fields::integer(source, "number")) revision.takeNumbers.push_back(*number);
    for (const Document& proposal : fields::listOf(entry, "proposals"))
      if (proposal.is_object()) revision.proposals.push_back(proposalView(proposal, revision.promptOnly));
    list.push_back(std::move(revision));
  }
  std::stable_sort(list.begin(), list.end(),
                   [](const NativeScriptRevision& a, const NativeScriptRevision& b) { return a.createdAt > b.createdAt; });
  return list;
}

void decideScriptRevision(NativeEngine& engine, const std::string& chapterID, const std::string& jobID,
                          const std::vector<std::string>& takeIDs, bool keep) {
  auto lock = engine.serialise();
  engine.heartbeat();
  const std::set<std::string> chosen(takeIDs.begin(), takeIDs.end());
  if (takeIDs.empty() || chosen.size() != takeIDs.size()) throw NativeFailure("Choose distinct proposed takes.");

  LoadedChapter loaded = load(engine, chapterID);
  Document& chapter = loaded.project;
  Document revisions = fields::listOf(chapter, "scriptRevisions");
  Document* entry = nullptr;
  for (Document& candidate : revisions)
    if (candidate.is_object() && fields::textIs(candidate, "id", jobID)) {
      entry = &candidate;
      break;
    }
  const std::string status = entry ? fields::text(*entry, "status").value_or("") : "";
  if (!entry || (status != "ready" && status != "reviewed" && status != "failed"))
    throw NativeFailure("This revision is not ready for review.");

  Document proposals = fields::listOf(*entry, "proposals");
  const bool promptOnly = fields::isTrue(*entry, "promptOnly");
  const Document* fingerprints = fields::member(*entry, "fingerprints");
  Document shots = fields::listOf(chapter, "shots");
  const double duration = fields::number(chapter, "duration").value_or(0);
  const std::vector<std::string> revisable =
      promptOnly ? std::vector<std::string>{"videoPrompt"} : NativeScriptPrompts::revisionFields();

  std::map<std::size_t, Document> changed;
  for (const std::string& id : takeIDs) {
    const Document* proposal = nullptr;
    for (const Document& candidate : proposals)
      if (fields::textIs(candidate, "shotId", id)) {
        proposal = &candidate;
        break;
      }
    if (!proposal || !fields::textIs(*proposal, "status", "pending"))
      throw NativeFailure("A selected proposal is missing or already reviewed.");
    if (!keep) continue;
    const std::string number = std::to_string(fields::integer(*proposal, "number").value_or(0));
    if (promptOnly && fields::isTrue(*proposal, "unchanged"))
      throw NativeFailure("Take " + number +
                          ": an unchanged output can't be kept as an improvement. Discard it or request a new revision.");
    if (const std::string* context = fields::textRef(*entry, "nativeContext"); context && *context != revisionContext(chapter))
      throw NativeFailure(
          "Chapter style or character references changed. Generate a new revision before saving these proposals.");
    const NativeFailure moved("Take " + number + " changed since the model reviewed it. Generate a new revision for that take.");
    std::size_t place = shots.size();
    for (std::size_t i = 0; i < shots.size(); ++i)
      if (fields::textIs(shots[i], "id", id)) {
        place = i;
        break;
      }
    if (place == shots.size()) throw moved;
    if (fingerprints && fingerprints->is_object())
      if (const std::string* stored = fields::textRef(*fingerprints, id); stored && *stored != revisionFingerprint(shots[place]))
        throw moved;

    Document take = shots[place];
    const Document* after = fields::member(*proposal, "after");
    static const Document none = Document::object();
    if (!after || !after->is_object()) after = &none;
    for (const std::string& key : revisable) {
      auto value = after->find(key);
      if (value == after->end()) continue;
      if (value->is_null()) take.erase(key);
      else take[key] = *value;
    }
    if (const Document* silent = fields::member(*after, "silentCharacters"); textList(silent)) {
      std::vector<std::string> names = matched(*silent, fields::listOf(chapter, "characters"));
      if (fields::textIs(take, "mode", "DIALOGUE")) {
        const std::string speaker = NativeKeyframes::name(fields::text(take, "role").value_or(""));
        std::erase_if(names, [&speaker](const std::string& name) { return NativeKeyframes::name(name) == speaker; });
      }
      take["silentCharacters"] = names;
    }
    if (const Document* objects = fields::member(*after, "objectNames"); textList(objects))
      take["objectNames"] = matched(*objects, fields::listOf(chapter, "objects"));
    if (const Document* references = fields::member(*after, "referenceIds"); textList(references))
      take["referenceIds"] = *references;
    take["reviewed"] = false;
    if (take.contains("videoPrompt") || !NativeScriptPlan::referenceRefs(chapter, take).empty())
      take["videoPrompt"] =
          NativeScriptPlan::bindPrompt(chapter, take, NativeScriptPlan::scriptPrompt(chapter, take), false);
    NativeScriptPlan::validateShot(take, duration);
    changed[place] = std::move(take);
  }
  for (auto& [place, take] : changed) shots[place] = std::move(take);

  const std::string now = platform::Clock::iso8601(engine.now());
  std::size_t pending = 0;
  std::size_t accepted = 0;
  for (Document& proposal : proposals) {
    if (chosen.contains(fields::text(proposal, "shotId").value_or(""))) {
      proposal["status"] = keep ? "accepted" : "rejected";
      proposal["reviewedAt"] = now;
    }
    if (fields::textIs(proposal, "status", "pending")) ++pending;
    if (fields::textIs(proposal, "status", "accepted")) ++accepted;
  }
  (*entry)["proposals"] = std::move(proposals);
  if (status != "failed") (*entry)["status"] = pending > 0 ? "ready" : "reviewed";
  (*entry)["message"] = std::to_string(accepted) + " saved \u00b7 " + std::to_string(pending) + " awaiting review.";
  chapter["scriptRevisions"] = std::move(revisions);
  chapter["shots"] = std::move(shots);
  if (keep) {
    Document queue = Document::array();
    for (const Document& item : fields::listOf(chapter, "queue")) {
      const std::string* shotID = fields::textRef(item, "shotId");
      if (!shotID || !chosen.contains(*shotID)) queue.push_back(item);
    }
    chapter["queue"] = std::move(queue);
  }
  if (!engine.store()) throw NativeFailure("Open the SQLite library first.");
  save(engine, chapter, loaded.revision);
}

}  // namespace vb::NativeScriptRevisions
