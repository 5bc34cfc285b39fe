#pragma once
// One reference-sheet image, a character sheet or an object sheet, rendered from a finished
// prompt and its reference pictures: the primary image model with the PG-13 rewrite and one
// safety retry, one switch to the secondary model, and a "sheet" job kept while it works.
#include <cstddef>
#include <exception>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>  // the render's record is a document held by value

#include "VellumbrightCore/Cast/NativeCastRecords.hpp"
#include "VellumbrightCore/Keyframes/NativeImageCalls.hpp"
#include "VellumbrightCore/Keyframes/NativePG13.hpp"
#include "VellumbrightCore/Services/NativeScriptRequest.hpp"

namespace vb {

class NativeEngine;
namespace platform {
class UserDefaults;
}

// The outside calls of the sheet operations; tests point them at loopback servers.
struct NativeCastServices {
  // A provider's key ("openai", "xai", "gemini", "dezezeriv", or a text model's provider); a
  // failure, none or an empty text all mean no key.
  NativePG13::Credentials credentials;
  NativeImageCalls::Send send;  // every text and image request
  NativeImageCalls::Progress progress;
  NativeImageCalls::Options image;
  NativePG13::Options pg13;
  NativeScriptEndpoints text;      // where the text models of sheet directions are reached
  NativeScriptModels::Wait wait;   // pauses between repeated text requests; the standard wait when empty
  std::stop_token stop;            // a sheet run stops before its next subject
  const platform::UserDefaults* defaults = nullptr;  // the Ollama preference; the standard defaults when null
};

// One sheet image and the record of how it was made.
struct NativeCastRender {
  std::string png;
  std::string prompt;   // as finally submitted
  std::string model;    // the model that made the image
  std::string quality;  // the quality asked of that model
  Document extra = Document::object();  // "submittedReferences", and how the render retried or fell back
};

// The sentence a failed sheet shows: a provider's own description, a failure's sentence, an
// exception's text, or `fallback` for an error that carries none.
std::string describeSheetFailure(const std::exception_ptr& error, const std::string& fallback);

// The record of one image sent at `position` (from 0): "input" (position + 1), "id" (null
// without one), "kind" and "name".
Document submittedReference(std::size_t position, const NativeKeyframes::Reference& reference);

// Renders one sheet. `references` name media files of the chapter in sending order; they are
// cut to what the primary model takes and read before the job is made. Only the request's
// image settings, PG-13 switch and text model are read. Fails before any job exists for a
// missing key with no keyed secondary model, an unsafe or missing reference file, and
// "Style images must be PNG, JPEG or WebP files."; after that, the job ends "failed" (or
// "needs-attention" while a paid request's answer is outstanding) with the error's sentence and
// the same error is thrown.
NativeCastRender renderCastImage(NativeEngine& engine, const std::string& chapterID, const std::string& title,
                                 const std::string& prompt, const std::vector<NativeKeyframes::Reference>& references,
                                 const NativeSheetRequest& request, const NativeCastServices& services);

}  // namespace vb
