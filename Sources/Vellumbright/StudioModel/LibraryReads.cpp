/*
 * Passes both reads straight to the engine's own functions, adding no filter, sorting or cache in
 * between.
 */
#include "Vellumbright/StudioModel/LibraryReads.hpp"

#include <nlohmann/json.hpp>

#include "VellumbrightCore/Books/Books.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"

namespace vb {

std::vector<Book> libraryBooks(NativeEngine& engine) { return books(engine); }
std::vector<Chapter> libraryChapters(NativeEngine& engine) { return chapters(engine); }

}  // namespace vb
