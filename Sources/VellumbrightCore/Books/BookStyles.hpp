#pragma once
// The style pictures a book's chapters already use, offered to the new-chapter form so that a
// new chapter can look like the earlier ones.
#include <string>
#include <vector>

#include "VellumbrightCore/Books/NewChapter.hpp"

namespace vb {

class NativeEngine;

// One chapter of the book and its usable style pictures, in the order its document lists them.
struct NativeChapterStyles {
  std::string id;
  std::string chapter;
  std::vector<NativeStyleReferenceDraft> styles;
};

// For every chapter of the book, its style pictures whose files are still in its media folder,
// as drafts for a new chapter (each with a new id on every call; a picture without a text name is
// offered as "Style"). Chapters without any are left out; the rest come in the order a file
// browser lists their names in `locale` (empty: the user's), stably. Writes nothing. Fails with
// the store's failure when the chapters cannot be read.
std::vector<NativeChapterStyles> bookStyles(NativeEngine& engine, const std::string& bookID,
                                            const std::string& locale = {});

}  // namespace vb
