#pragma once
// The sidebar's reads of the library: every book and every chapter, in the engine's order.
#include <vector>

#include "VellumbrightCore/Library/LibraryRecords.hpp"

namespace vb {

class NativeEngine;

std::vector<Book> libraryBooks(NativeEngine& engine);
std::vector<Chapter> libraryChapters(NativeEngine& engine);

}  // namespace vb
