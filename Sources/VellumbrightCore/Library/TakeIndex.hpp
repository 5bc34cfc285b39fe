#pragma once
// The take index: for every chapter generation, one row per 200,000-byte piece of each take's
// JSON in `native_take_rows`, with the take's keyframe names, framing and scene, so views can
// read a few takes without loading the chapter document.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "VellumbrightCore/Library/LibraryRecords.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {

class NativeEngine;

// A head whose `takeIndexVersion` is this value has current rows; any other needs a rebuild.
inline constexpr std::int64_t takeIndexVersion = 2;
// Bytes of a take's JSON per row.
inline constexpr std::size_t takeRowBytes = 200'000;
// Rows per insert command; the writer lease is renewed before each full batch.
inline constexpr std::size_t takeRowBatch = 10;

// The chapter id a document carries: its text `_id`, else its text `id` (the form a new chapter's
// first document takes); none when it has neither.
std::optional<std::string> chapterIdentity(const Document& document);

// Writes the rows of `document` under `generation`. The caller holds the engine's lock (and,
// for a save, the store's transaction).
void writeTakeIndex(NativeEngine& engine, const Document& document, const std::string& generation);

// The take that the rows of one take hold. Fails with "Take index is incomplete. Restore the
// chapter from a backup." when rows are missing, and "Take index is incomplete." when a row
// is out of sequence or its payload is not base64.
Take decodeIndexedTake(std::vector<Document> rows);

// The JSON text of a payload as a document: the same document, and for bad text the same
// parse error, as the general JSON parser gives, in a fraction of its time.
Document parsePayload(const std::string& bytes);

// A row's framing fields; never fails.
NativeTakeFraming framing(const Document& row);

// RFC 4648 base64, standard alphabet, padded, no line breaks.
std::string base64Encode(const std::string& bytes);
// Strict: false for any character outside the alphabet, bad padding or a length that is
// not a multiple of four.
bool base64Decode(const std::string& text, std::string& bytes);

}  // namespace vb
