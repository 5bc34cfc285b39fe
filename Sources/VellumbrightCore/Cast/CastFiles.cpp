#include "VellumbrightCore/Cast/CastFiles.hpp"

#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "Platform/AtomicFile.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframeVersions.hpp"

namespace vb::castFiles {

void write(NativeEngine& engine, const std::string& chapterID, const std::string& name, std::string_view bytes) {
  const std::filesystem::path folder = keyframeFiles::mediaFolder(engine, chapterID);
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error)) {
    throw std::filesystem::filesystem_error("The chapter's media folder is missing", folder,
                                            error ? error : std::make_error_code(std::errc::no_such_file_or_directory));
  }
  platform::writeFileAtomically(folder / name, bytes);
}

void listInArchive(Document& project, const std::string& name) {
  Document files = fields::listOf(project, "nativeArchiveFiles");
  files.push_back(name);
  project["nativeArchiveFiles"] = std::move(files);
}

std::string extension(std::string_view mime) {
  if (mime == "image/jpeg") return "jpg";
  if (mime == "image/webp") return "webp";
  return "png";
}

}  // namespace vb::castFiles
