#pragma once
// The run state a script run keeps in the chapter document, and the one save every step uses.
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>  // the saved copy is held by value

#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {

class NativeEngine;

// The copy of the chapter that a run last loaded or saved, and its revision: what the run's
// next save is checked against.
struct ScriptSaveBase {
  Document document;
  std::int64_t revision = 0;
};

// The sentence a run record gets when a stop cut a run off before it finished.
inline constexpr const char* scriptInterruptedMessage =
    "Script generation was interrupted before it finished. Completed work is saved; choose Resume "
    "Script Generation to continue.";

// Saves `document` (the run's copy of the chapter) against `base`. When another window saved
// the chapter since `base`, the stored chapter is merged in key by key: the run-state keys
// (`job`, `directionJob`, `sceneJob`, `scriptParts`) keep the run's value, any other key keeps
// the run's value when the run changed it and the stored value otherwise; a key both changed
// fails with "Chapter changed in another window. Refresh before saving." and writes nothing.
// On success `document` holds what was saved and `base` points at it.
// Fails with "Chapter not found. It may have been deleted." when the chapter has no id or no
// row, and with "Open the SQLite library first." when no library is open.
void persistScript(NativeEngine& engine, Document& document, ScriptSaveBase& base);

// Records the background response id of planning part `index` in the saved plan of the
// chapter, when that plan has `signature`; another planning's plan is left alone.
void checkpointResponse(NativeEngine& engine, const std::string& chapterID, const std::string& signature,
                        std::int64_t index, const std::string& responseID);

// Groups a fanned-out pass keeps in flight at once.
inline constexpr int scriptParallelism = 5;

// What one group of a fanned-out pass gives back.
struct BatchResult {
  std::int64_t index = 0;
  std::vector<Document> rows;
};

// The failure of one group of a fanned-out pass, naming the group.
struct BatchError : std::exception {
  std::int64_t index = 0;
  std::exception_ptr error;
  BatchError(std::int64_t group, std::exception_ptr cause) : index(group), error(std::move(cause)) {}
  const char* what() const noexcept override { return "A group of takes failed."; }
};

}  // namespace vb
