#pragma once
// Script revisions: a script model rewrites chosen takes of a chapter after written directions,
// and each answered take is kept as a proposal until the user keeps or discards it. This file
// holds the records that travel between the revision sheet, the runs, the request and the
// review. A revision is stored only as an entry of the chapter document's "scriptRevisions":
//
//   {"id", "promptOnly", "includeCharacters", "includeObjects", "scanLinks", "addCharacters",
//    "addObjects", "model", "modelSettings": {"scriptModel"}, "notes", "shotIds", "sources",
//    "fingerprints": {take id: fingerprint}, "nativeContext", "status", "message", "createdAt",
//    "completedAt", "proposals"}
//
// "status" is "running", "ready", "failed" or "reviewed". A proposal entry is a change record of
// the request (see RevisionAnswers.hpp) with "status" "pending", later "accepted" or "rejected",
// and "reviewedAt" once decided.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "VellumbrightCore/Keyframes/NativeKeyframeRecords.hpp"

namespace vb {

// What the revision sheet asks for. The switches and `addSubjects` may be changed after
// construction.
struct NativeRevisionRequest {
  std::vector<std::string> takeIDs;
  std::string notes;  // the user's directions
  std::string model;  // the script model that revises
  // Only each take's render prompt changes (up to 2,000 takes); otherwise the script fields and
  // the prompt (up to 200 takes).
  bool promptOnly = false;
  // Prompt-only revisions send the linked characters and objects as context; a full revision
  // sends the whole cast whatever these say.
  bool includeCharacters = true;
  bool includeObjects = true;
  // The model also reassesses each take's silent characters and objects.
  bool scanLinks = true;
  // Subjects every revised take must show; names the chapter doesn't know are dropped.
  NativeKeyframeSubjects addSubjects;

  NativeRevisionRequest(std::vector<std::string> takeIDs, std::string notes, std::string model)
      : takeIDs(std::move(takeIDs)), notes(std::move(notes)), model(std::move(model)) {}

  // The directions the sheet offers for prompt-only revisions.
  static const std::string& defaultPromptDirections();
};

// One changed field of a proposal, as the review shows it.
struct NativeRevisionChange {
  std::string key;    // the take field's key
  std::string label;  // its name for the user
  std::string before;
  std::string after;

  bool operator==(const NativeRevisionChange&) const = default;
};

// One proposal of a revision, as the review shows it.
struct NativeRevisionProposal {
  std::string takeID;
  std::int64_t number = 0;
  std::string title;
  std::string status;  // "pending", "accepted" or "rejected"
  std::string reason;
  bool unchanged = false;
  std::vector<NativeRevisionChange> changes;

  bool operator==(const NativeRevisionProposal&) const = default;
};

// One stored revision, as the review lists it.
struct NativeScriptRevision {
  // The date of an entry whose "createdAt" can't be read: 0001-01-01 00:00:00 UTC.
  static constexpr double distantPast = -62'135'596'800.0;

  std::string id;
  std::string notes;
  std::string model;
  bool promptOnly = false;
  std::string status;
  std::string message;
  double createdAt = distantPast;  // seconds since 1970
  std::vector<std::int64_t> takeNumbers;
  std::vector<NativeRevisionProposal> proposals;

  // How many proposals still wait for a decision.
  std::size_t pending() const;
};

}  // namespace vb

template <>
struct std::hash<vb::NativeRevisionChange> {
  std::size_t operator()(const vb::NativeRevisionChange& change) const noexcept;
};
template <>
struct std::hash<vb::NativeRevisionProposal> {
  std::size_t operator()(const vb::NativeRevisionProposal& proposal) const noexcept;
};
