/*
 * Stores a chapter as JSON text cut into pieces, with a small head that names the current
 * generation of pieces. A save writes the pieces and the take index under a new generation, then
 * moves the head to it, and only then deletes older generations. A load goes the other way: head,
 * pieces of its generation, joined text, parsed document. The head's revision makes a save fail if
 * the chapter was changed since it was loaded.
 */
#include "VellumbrightCore/Library/ChapterDocuments.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "Platform/Text.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Library/NativeSQLiteStore.hpp"
#include "VellumbrightCore/Library/TakeIndex.hpp"

namespace vb {
namespace {

// Callers show this when the head no longer has the revision they loaded.
const char* const changedElsewhere = "Chapter changed in another window. Refresh before saving.";

// The head a save writes: exactly these eleven fields.
Document chapterHead(const Document& project, const std::string& id, const std::string& generation, std::int64_t parts,
                     std::int64_t revision) {
  Document head = Document::object();
  head["_id"] = id;
  head["generation"] = generation;
  head["parts"] = parts;
  head["revision"] = revision;
  head["takeIndexVersion"] = takeIndexVersion;
  head["title"] = project.contains("title") ? project["title"] : Document("Untitled");
  head["chapter"] = project.contains("chapter") ? project["chapter"] : Document("Chapter");
  auto shots = project.find("shots");
  // The head holds the number of takes, not the takes, so it can be read without joining the
  // pieces.
  head["shots"] = static_cast<std::int64_t>(shots != project.end() && shots->is_array() ? shots->size() : 0);
  head["bookId"] = project.contains("bookId") ? project["bookId"] : Document(nullptr);
  head["sourceMode"] = project.contains("sourceMode") ? project["sourceMode"] : Document(nullptr);
  std::string status;
  auto job = project.find("job");
  if (job != project.end() && job->is_object()) status = fields::text(*job, "message").value_or("");
  head["status"] = status;
  return head;
}

// `previous` is the revision the caller loaded, or 0 for a chapter without a head yet. The order
// matters: the head is written after the pieces and index it refers to, and the clean-up runs last
// because the old head still needs the old pieces.
void saveTransaction(NativeEngine& engine, const Document& project, std::int64_t previous) {
  engine.heartbeat();
  const std::optional<std::string> identity = chapterIdentity(project);
  if (!identity) throw NativeFailure("Chapter identity missing.");
  const std::string id = *identity;
  // A new generation for each save keeps its pieces apart from those the current head refers to.
  const std::string generation = platform::Text::lowercased(engine.uuid());
  const std::string text = project.dump();

  std::vector<std::string> pieces = chapterPieces(text);
  for (std::size_t index = 0; index < pieces.size(); ++index) {
    Document piece = {{"_id", engine.uuid()},
                      {"project", id},
                      {"generation", generation},
                      {"index", static_cast<std::int64_t>(index)},
                      {"text", std::move(pieces[index])}};
    engine.command({{"insert", "native_parts"}, {"documents", Document::array({std::move(piece)})}});
  }

  writeTakeIndex(engine, project, generation);

  Document head = chapterHead(project, id, generation, static_cast<std::int64_t>(pieces.size()), previous + 1);
  if (previous != 0) {
    // The filter names the old revision, so the update matches only if nobody saved in between. A
    // chapter loaded at revision 7 is written as 8; if another save already made it 8, nothing
    // matches and `n` is not 1.
    Document update = {{"q", {{"_id", id}, {"revision", previous}}}, {"u", std::move(head)}};
    Document reply = engine.command({{"update", "native_projects"}, {"updates", Document::array({std::move(update)})}});
    auto n = reply.find("n");
    if (n == reply.end() || !n->is_number_integer() || n->get<std::int64_t>() != 1) throw NativeFailure(changedElsewhere);
  } else {
    engine.command({{"insert", "native_projects"}, {"documents", Document::array({std::move(head)})}});
  }

  // Old generations are clean-up work: a later save or the next connect removes leftovers.
  for (const char* collection : {"native_take_rows", "native_parts"}) {
    try {
      // The generation just written is excluded, and a limit of 0 removes all matches instead of
      // one.
      Document filter = {{"project", id}, {"generation", {{"$ne", generation}}}};
      engine.command({{"delete", collection}, {"deletes", Document::array({{{"q", std::move(filter)}, {"limit", 0}}})}});
    } catch (const std::exception&) {
    }
  }
}

}  // namespace

std::vector<std::string> chapterPieces(const std::string& text, std::int64_t characters) {
  // A limit below 1 is raised to 1, since a step of 0 would keep the loop below from ending.
  const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(characters, 1));
  // Text of ASCII alone (as compact JSON of plain text is) holds one character per byte, the
  // pair CR LF being the one exception.
  bool simple = std::none_of(text.begin(), text.end(), [](char c) { return (c & 0x80) != 0 || c == '\r'; });
  std::vector<std::string> pieces;
  if (simple) {
    // Ten characters with a limit of 4 give pieces of 4, 4 and 2.
    for (std::size_t at = 0; at < text.size(); at += limit) pieces.push_back(text.substr(at, limit));
  } else {
    pieces = platform::Text::graphemeChunks(text, limit);
  }
  // Empty text still gives one empty piece.
  if (pieces.empty()) pieces.emplace_back();
  return pieces;
}

LoadedChapter load(NativeEngine& engine, const std::string& chapterID) {
  // Callers such as `editAsset` already hold this lock when they call `load` and `save`, so it
  // must allow the same thread to take it again.
  auto lock = engine.serialise();
  std::vector<Document> heads = engine.find("native_projects", {{"_id", chapterID}});
  if (heads.empty() || !heads.front().contains("generation") || !heads.front()["generation"].is_string()) {
    throw NativeFailure("Chapter not found.");
  }
  const Document& head = heads.front();
  const std::string generation = head["generation"].get<std::string>();
  std::vector<Document> pieces = engine.find("native_parts", {{"project", chapterID}, {"generation", generation}});
  // The pieces are put in order by their index, as the text only parses when joined in the order
  // it was cut.
  std::stable_sort(pieces.begin(), pieces.end(), [](const Document& a, const Document& b) {
    return fields::integer(a, "index").value_or(0) < fields::integer(b, "index").value_or(0);
  });
  auto parts = head.find("parts");
  // Too few or too many pieces are refused before parsing, so a damaged chapter gets a clear
  // message instead of a JSON error.
  if (parts == head.end() || !parts->is_number_integer() || parts->get<std::int64_t>() != static_cast<std::int64_t>(pieces.size())) {
    throw NativeFailure("Chapter metadata is incomplete. Restore a backup.");
  }
  std::string text;
  for (const Document& piece : pieces) {
    auto found = piece.find("text");
    if (found != piece.end() && found->is_string()) text += found->get_ref<const std::string&>();
  }
  Document project = Document::parse(text);
  if (!project.is_object()) throw NativeFailure("Invalid chapter metadata.");
  // Pass this revision back to `save` with the changed document; a head without one counts as 0.
  return {std::move(project), fields::integer(head, "revision").value_or(0)};
}

void save(NativeEngine& engine, const Document& project, std::int64_t previous) {
  auto lock = engine.serialise();
  NativeSQLiteStore* store = engine.store();
  if (!store) throw NativeFailure("Open the SQLite library first.");
  // The pieces, index and head are written in one transaction, so an exception from the revision
  // check leaves it before the clean-up starts.
  store->transaction([&] { saveTransaction(engine, project, previous); });
}

}  // namespace vb
