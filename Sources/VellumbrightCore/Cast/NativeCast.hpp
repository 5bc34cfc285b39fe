#pragma once
// A chapter's recurring story objects: a description suggested by the script model, creating
// and editing an object with the takes that show it, changing only those links, and deleting it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "VellumbrightCore/Billing/NativeCostRecords.hpp"
#include "VellumbrightCore/Cast/CastImageRendering.hpp"
#include "VellumbrightCore/Cast/NativeCastRecords.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {

class NativeEngine;

// The description the script model `model` suggests for the object from the author's notes,
// the chapter and up to 20 of the chosen takes. Writes nothing. Only `credentials`, `send`,
// `text`, `wait`, `stop` and `defaults` of `services` are used.
std::string describeObject(NativeEngine& engine, const std::string& chapterID, const std::string& name,
                           const std::string& notes, const std::vector<std::string>& takeIDs, const std::string& model,
                           const NativeCastServices& services);

// Creates (`isNew`) or edits the object and makes `takeIDs` the takes that show it. An object
// is known by its name key: an edit under another spelling of the same key renames it and
// moves it to the end of the list; the description is stored as given and also becomes the
// description of the object's sheet images.
void saveObject(NativeEngine& engine, const std::string& chapterID, const std::string& name,
                const std::string& description, const std::vector<std::string>& takeIDs, bool isNew);

// Makes `takeIDs` the takes that show the existing object.
void setObjectLinks(NativeEngine& engine, const std::string& chapterID, const std::string& name,
                    const std::vector<std::string>& takeIDs);

// Removes the object, its sheet images' entries and every take's links to both; the image files
// stay in the media folder.
void deleteObject(NativeEngine& engine, const std::string& chapterID, const std::string& name);

// Whether one take shows an object, as the link scan proposes it.
struct NativeObjectLinkSuggestion {
  std::string id;
  std::int64_t number = 0;
  std::string title;
  std::string text;
  bool linked = false;   // the take links the object now
  bool appears = false;  // the model says it is on screen
  bool checked = false;  // the model answered for this take
  std::string reason;

  bool operator==(const NativeObjectLinkSuggestion&) const = default;
};

// The cost of scanning every take for the object ("Scan takes for <name>").
NativeCostEstimate estimateObjectLinkScan(NativeEngine& engine, const std::string& chapterID, const std::string& name);

// Asks the chapter's character-link model, 15 takes at a time, whether each take shows the
// object, and asks once more for the takes it left out. Returns one suggestion per take with an
// id and writes nothing. Progress texts go to `services.progress`; a stop ends the scan before
// its next model call with platform::TaskCancelled.
std::vector<NativeObjectLinkSuggestion> scanObjectLinks(NativeEngine& engine, const std::string& chapterID,
                                                        const std::string& name, const NativeCastServices& services);

// What the image model gets for a sheet, and where that text comes from.
struct NativeSheetPromptPreview {
  std::string prompt;
  std::optional<std::string> direction;  // only for a character's latest rendered sheet
  std::string note;

  bool operator==(const NativeSheetPromptPreview&) const = default;
};

namespace NativeCastPrompts {
// The prompt of a six-view object sheet; trimmed `hints` that are not empty go in front.
std::string objectSheetPrompt(const std::string& name, const std::string& description, const std::string& style,
                              bool pg13, const std::string& hints);
// The appearance hints block that goes in front of an object sheet's prompt; empty when the
// trimmed hints are.
std::string objectHints(const std::string& hints);
}  // namespace NativeCastPrompts

// The prompt of the subject's current sheet, or the one a render would send now. Reads only.
// `kind` is "character" or "object".
NativeSheetPromptPreview sheetPromptPreview(NativeEngine& engine, const std::string& chapterID, const std::string& kind,
                                            const std::string& name, const std::string& notes, bool pg13,
                                            NativeSheetLayout layout);

// A text file's contents with the models, the PG-13 state, the style images and the prompt (for
// a character without a sheet, both steps of its render). Reads only; stamped with the engine's
// clock.
std::string sheetPromptExport(NativeEngine& engine, const std::string& chapterID, const std::string& kind,
                              const std::string& name, const NativeSheetRequest& request);

// Renders six-view sheets for 1 to 200 objects of the chapter, one after another, and returns
// the summary ("Object sheets finished: …"). Objects that already have an image are kept unless
// the request replaces them. The run fails before anything is sent for a bad request, and
// afterwards only when every attempted object failed and none was rendered or kept, with the
// summary as its sentence. Each sheet is saved before the next object starts; a stop is
// honoured between objects.
std::string renderObjectSheets(NativeEngine& engine, const std::string& chapterID, const NativeSheetRequest& request,
                               const NativeCastServices& services);

}  // namespace vb
