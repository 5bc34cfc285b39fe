#pragma once
// New media files of the cast: sheets, copied references and uploads, each written whole under
// a temporary name into the chapter's existing media folder.
#include <string>
#include <string_view>

#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {

class NativeEngine;

namespace castFiles {

// Writes `bytes` as `name` into the chapter's media folder, which must exist; a failure leaves
// no file under `name`.
void write(NativeEngine& engine, const std::string& chapterID, const std::string& name, std::string_view bytes);

// Lists `name` last in the chapter's "nativeArchiveFiles", starting the list where there is none.
void listInArchive(Document& project, const std::string& name);

// "png", "jpg" or "webp" for a detected image type ("image/png", "image/jpeg", "image/webp").
std::string extension(std::string_view mime);

}  // namespace castFiles
}  // namespace vb
