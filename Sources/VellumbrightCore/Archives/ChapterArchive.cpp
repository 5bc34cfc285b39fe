/*
 * Runs the support layer's ZIP reader and writer and turns a failure into an exception carrying
 * the layer's own text. A call counts as done only when it returns 1; otherwise the error text is
 * released and thrown. The file name helper is separate and works on text alone.
 */
#include "VellumbrightCore/Archives/ChapterArchive.hpp"

#include <memory>


#include "NativeSupport.h"
#include "Platform/Text.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {
namespace {

// Takes the support layer's text, releases it, and throws it (or `fallback`) as a NativeFailure.
[[noreturn]] void throwSupportText(char* text, const char* fallback) {
  std::unique_ptr<char, void (*)(void*)> owned(text, vb_free);
  throw NativeFailure(owned ? std::string(owned.get()) : std::string(fallback));
}

// Text that cannot be normalised is used as it came, so a name is still produced.
std::string composed(const std::string& text) {
  try {
    return platform::Text::nfc(text);
  } catch (const std::runtime_error&) {
    return text;
  }
}

}  // namespace

void NativeArchive::extract(const std::filesystem::path& archive, const std::filesystem::path& folder) {
  char* error = nullptr;
  if (vb_zip_extract(archive.c_str(), folder.c_str(), &error) != 1) throwSupportText(error, "Invalid archive.");
  vb_free(error);
}

void NativeArchive::create(const std::filesystem::path& folder, const std::filesystem::path& archive) {
  char* error = nullptr;
  if (vb_zip_create(folder.c_str(), archive.c_str(), &error) != 1) throwSupportText(error, "Export failed.");
  vb_free(error);
}

std::string NativeArchive::chapterFileName(const std::string& title) {
  using platform::Regex;
  using platform::Text;
  static const Regex unsafe(R"([/\\:*?"<>|\x{00}-\x{1F}\x{7F}])");
  static const Regex space(R"(\s+)");
  // Traced: `..Part 1: Dawn  ` becomes `..Part 1- Dawn  `, then loses its end spaces and leading
  // dots, giving `Part 1- Dawn.zip`. Tabs and line breaks turn into "-" here, before white space
  // is folded.
  std::string name = unsafe.replaceAll(composed(title), std::string_view("-"));
  name = space.replaceAll(name, std::string_view(" "));
  name = Text::trimmed(name, Text::TrimSet::whitespace);
  std::size_t dots = name.find_first_not_of('.');
  name.erase(0, dots == std::string::npos ? name.size() : dots);
  // Trims again, because removing dots or cutting at 180 can leave a space at either end.
  name = Text::trimmed(Text::graphemePrefix(name, 180), Text::TrimSet::whitespace);
  if (name.empty()) name = "Chapter";
  return name + ".zip";
}

}  // namespace vb
