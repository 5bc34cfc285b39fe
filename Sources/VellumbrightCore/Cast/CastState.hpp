#pragma once
// The cast of a chapter as the cast view shows it: characters with their accepted and pending
// sheets, voices and take counts, objects with their sheets, the sheets models rendered, the
// style images and the takes' links.
#include <string>

#include "VellumbrightCore/Cast/NativeCastRecords.hpp"

namespace vb {

class NativeEngine;

// Loads the chapter once and derives everything from it; fails only where loading fails. An
// image whose file does not resolve has no location. Every list keeps the document's order.
NativeCastState castState(NativeEngine& engine, const std::string& chapterID);

}  // namespace vb
