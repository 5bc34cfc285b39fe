#pragma once
// What the stage planning roles share: the outside calls they take, the chapter as they read it
// (once per call, under the engine's lock), the batches of takes they send, the answer schemas,
// the input documents that describe takes, sets and blockings to the model, and the one request
// step that runs a role's request with retries and reads its answer.
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "VellumbrightCore/Billing/NativeMeter.hpp"
#include "VellumbrightCore/Services/NativeScriptRequest.hpp"
#include "VellumbrightCore/StagePlan/StageBlocking.hpp"
#include "VellumbrightCore/StagePlan/StageSet.hpp"
#include "VellumbrightCore/StagePlan/StageTakes.hpp"

namespace vb {

class NativeEngine;

// Per take id, the characters and objects the user left out of that take.
using StageExclusions = std::map<std::string, std::vector<std::string>>;

// Receives the finished blockings of one batch, in take order.
using StageSaved = std::function<void(const std::vector<StageBlocking>& blockings)>;

// The outside calls of a planning role. An empty `wait` sleeps on the monotonic clock and ends
// early with platform::TaskCancelled once `stop` is requested; it paces the retries after server
// errors (10 s, then 20 s) and a background job's polling.
struct StagePlanCalls {
  NativeScriptModels::Credentials credentials;
  NativeScriptModels::Send send = NativeScriptModels::defaultSend;
  // One finished line for the user: the role's own lines and the retry messages.
  NativeScriptModels::Progress progress;
  NativeScriptModels::Wait wait = {};
  std::stop_token stop = {};
};

// Takes of one set (or of none) that go to the model together, in chapter order.
struct StageBatch {
  std::optional<StageSet> scene;
  std::vector<StageTake> takes;  // never empty

  bool operator==(const StageBatch&) const = default;
};

// Takes a batch of the stage director, the reviser and the director of photography holds.
inline constexpr int stageBatchSize = 9;

// The chapter's takes as stage takes, in script order, each without the names `exclude` lists
// for it. Fails as loading the chapter fails.
std::vector<StageTake> stageTakes(NativeEngine& engine, const std::string& chapterID, const StageExclusions& exclude);

// The takes, in the order given, cut into runs of consecutive takes of one set, at most `size`
// takes a run (one take a run for a size of 1 or less). A take belongs to the first set in
// `scenes` that lists it, or to none.
std::vector<StageBatch> stageBatches(const std::vector<StageTake>& takes, const std::vector<StageSet>& scenes, int size);

// Map from character or object name to its description, for the input documents.
using StageDescriptions = std::map<std::string, std::string>;

// What one role call reads of the library, once.
struct StageChapter {
  NativeScriptSettings settings;  // the chapter's script model, no override
  StageDescriptions descriptions;
  std::vector<StageTake> takes;  // every take, in chapter order, exclusions applied
  std::unordered_map<std::string, std::size_t> position;  // take id to its first index in `takes`

  // The takes whose id is in `ids`, in chapter order (an id repeated in `ids` counts once).
  std::vector<StageTake> chosen(const std::vector<std::string>& ids) const;
  // The take just before `take` in the chapter, when it shares the set: null for the chapter's
  // first take, and when `set` is given but does not list the take before. Without a set (null)
  // any take before counts.
  const StageTake* before(const StageTake& take, const StageSet* set) const;
};

// Reads the chapter document and its takes in one load, holding the engine's lock only for it.
StageChapter readStageChapter(NativeEngine& engine, const std::string& chapterID, const StageExclusions& exclude);

namespace StageRequests {

// Answer schemas. Every object schema is strict: all its properties required (in ascending
// order) and no other allowed.
Document propSchema();
// `name` from `names` when there are any, else free text.
Document sizeSchema(const std::vector<std::string>& names);
const Document& groupSchema();
const Document& cameraKeySchema();
// The director of photography's whole answer over the batch's take ids.
Document cameraSchema(const std::vector<std::string>& ids);
// One take's blocking; with `camera` also its shot, move and camera keys.
Document takeSchema(const std::vector<std::string>& ids, const std::vector<std::string>& names, bool camera);
// The production designer's whole answer over one request's take ids and cast names.
Document scenesSchema(const std::vector<std::string>& ids, const std::vector<std::string>& names);

// Input documents. Texts are cut to user-perceived characters.
// The chapter's "characters" then "objects", each description cut to 300; the first entry of a
// name wins.
StageDescriptions stageDescriptions(const Document& chapter);
Document stageTakeInput(const StageTake& take, const StageDescriptions& descriptions, bool full);
// A set's title, setting, environment, size and lists; without one, empty texts and lists and
// the whole number 10.
Document sceneInput(const StageSet* scene);
Document blockingInput(const StageBlocking& blocking);
// Where each actor with keys ends.
Document lastPositions(const StageBlocking& blocking);

// The characters then the objects of the takes, each once, sorted ascending.
std::vector<std::string> castNames(const std::vector<StageTake>& takes);
// The ids of the takes, in order.
std::vector<std::string> takeIDs(const std::vector<StageTake>& takes);

// "takes 1–9 (1 of 2)" for batch `number` of `count`, followed by " in scene 3, Hall" when
// `naming` the batch's set and it has one.
std::string batchLine(const StageBatch& batch, std::size_t number, std::size_t count, bool naming);

// The document as compact JSON text, or "null" when it can't be written (text that is not UTF-8).
std::string inputText(const Document& input);

// The metering context a role's requests run under, so the gate and the ledger see the chapter:
//   TaskContext::Scope scope(StageRequests::meterContext(chapterID));
NativeMeterContext meterContext(const std::string& chapterID);

// Runs the request on the chapter's model with 3 attempts, `progress` hearing the retries, and
// returns the answer as an object: {} when its top level is anything else. Fails as the model
// clients fail (no result, invalid JSON, the last server error, cancellation).
Document run(const NativeScriptRequest& request, const NativeScriptSettings& settings, const StagePlanCalls& calls);

// The array of objects under `key` of an answer, or an empty array.
const Document& entries(const Document& answer, const char* key);
// The first entry whose "shotId" is the take id, or an empty object.
const Document& itemFor(const Document& entries, const std::string& takeID);

}  // namespace StageRequests

}  // namespace vb
