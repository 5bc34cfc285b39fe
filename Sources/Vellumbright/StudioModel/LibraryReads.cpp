#include "Vellumbright/StudioModel/LibraryReads.hpp"

#include "VellumbrightCore/Library/NativeEngine.hpp"

namespace vb {

// The chapter documents' own reads are not in this build yet: the library shows as empty.
std::vector<Book> libraryBooks(NativeEngine&) { return {}; }
std::vector<Chapter> libraryChapters(NativeEngine&) { return {}; }

}  // namespace vb
