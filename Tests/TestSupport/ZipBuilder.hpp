#pragma once
// ZIP files written by the tests with libarchive, hostile ones included: links, odd names,
// duplicate entries, and entries whose declared size differs from their data.
#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "TestSupport/TempDir.hpp"

namespace vb::test {

struct ZipEntry {
  std::string name;
  std::string data;
  unsigned type = AE_IFREG;  // AE_IFREG, AE_IFDIR or AE_IFLNK
  std::string linkTarget;    // for AE_IFLNK
  // A size for the headers other than the data's length: the file is patched after writing
  // (libarchive's writer itself never writes more than it declared).
  std::optional<std::uint32_t> declared;
};

inline ZipEntry zipFile(std::string name, std::string data = "x") {
  ZipEntry entry;
  entry.name = std::move(name);
  entry.data = std::move(data);
  return entry;
}
inline ZipEntry zipFolder(std::string name) {
  ZipEntry entry = zipFile(std::move(name), "");
  entry.type = AE_IFDIR;
  return entry;
}
inline ZipEntry zipLink(std::string name, std::string target) {
  ZipEntry entry = zipFile(std::move(name), "");
  entry.type = AE_IFLNK;
  entry.linkTarget = std::move(target);
  return entry;
}
// A stored entry holding `data` whose headers declare `declared` bytes.
inline ZipEntry zipMisdeclared(std::string name, std::string data, std::uint32_t declared) {
  ZipEntry entry = zipFile(std::move(name), std::move(data));
  entry.declared = declared;
  return entry;
}

namespace detail {

inline void put32(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; i++) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}
inline std::uint32_t get32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; i--) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}
inline std::uint16_t get16(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

// Rewrites the uncompressed size of `name` in its local header, data descriptor and central
// directory record, so a stored entry carries more or less data than it declares.
inline void patchDeclaredSize(const std::filesystem::path& zip, const std::string& name, std::uint32_t size) {
  std::string bytes = readFile(zip);
  bool patched = false;
  for (std::size_t at = 0; at + 46 <= bytes.size(); at++) {
    if (bytes.compare(at, 4, std::string("PK\x03\x04", 4)) == 0) {
      std::uint16_t nameLength = get16(bytes, at + 26), extraLength = get16(bytes, at + 28);
      if (bytes.compare(at + 30, nameLength, name) != 0 || nameLength != name.size()) continue;
      std::uint32_t stored = get32(bytes, at + 18);
      put32(bytes, at + 22, size);
      std::size_t after = at + 30 + nameLength + extraLength + stored;
      if ((get16(bytes, at + 6) & 8) && bytes.compare(after, 4, std::string("PK\x07\x08", 4)) == 0)
        put32(bytes, after + 12, size);
      patched = true;
    } else if (bytes.compare(at, 4, std::string("PK\x01\x02", 4)) == 0) {
      std::uint16_t nameLength = get16(bytes, at + 28);
      if (bytes.compare(at + 46, nameLength, name) != 0 || nameLength != name.size()) continue;
      put32(bytes, at + 24, size);
    }
  }
  if (!patched) throw std::runtime_error("no entry " + name);
  writeFile(zip, bytes);
}

}  // namespace detail

inline void writeZip(const std::filesystem::path& zip, const std::vector<ZipEntry>& entries) {
  struct archive* writer = archive_write_new();
  archive_write_set_format_zip(writer);
  archive_write_set_options(writer, "zip:compression=store");
  if (archive_write_open_filename(writer, zip.c_str()) != ARCHIVE_OK)
    throw std::runtime_error(archive_error_string(writer));
  for (const auto& item : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, item.name.c_str());
    archive_entry_set_filetype(entry, item.type);
    archive_entry_set_perm(entry, item.type == AE_IFDIR ? 0700 : 0600);
    if (item.type == AE_IFLNK) archive_entry_set_symlink(entry, item.linkTarget.c_str());
    archive_entry_set_size(entry, item.type == AE_IFREG ? static_cast<la_int64_t>(item.data.size()) : 0);
    if (archive_write_header(writer, entry) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(writer));
    if (item.type == AE_IFREG && !item.data.empty()) archive_write_data(writer, item.data.data(), item.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(writer);
  archive_write_free(writer);
  for (const auto& item : entries)
    if (item.declared) detail::patchDeclaredSize(zip, item.name, *item.declared);
}

// The compression method of every local header, in order (0 is stored).
inline std::vector<int> zipMethods(const std::filesystem::path& zip) {
  std::string bytes = readFile(zip);
  std::vector<int> methods;
  for (std::size_t at = 0; at + 30 <= bytes.size(); at++) {
    if (bytes.compare(at, 4, std::string("PK\x03\x04", 4)) == 0) methods.push_back(detail::get16(bytes, at + 8));
  }
  return methods;
}

// Names of the entries in order, with their sizes and permission bits.
struct ZipListing {
  std::string name;
  std::int64_t size = 0;
  unsigned type = 0;
  unsigned perm = 0;
};

inline std::vector<ZipListing> listZip(const std::filesystem::path& zip) {
  struct archive* reader = archive_read_new();
  archive_read_support_format_zip(reader);
  if (archive_read_open_filename(reader, zip.c_str(), 65536) != ARCHIVE_OK)
    throw std::runtime_error(archive_error_string(reader));
  std::vector<ZipListing> result;
  struct archive_entry* entry = nullptr;
  while (archive_read_next_header(reader, &entry) == ARCHIVE_OK) {
    result.push_back({archive_entry_pathname(entry), archive_entry_size(entry),
                      static_cast<unsigned>(archive_entry_filetype(entry)),
                      static_cast<unsigned>(archive_entry_perm(entry))});
  }
  archive_read_free(reader);
  return result;
}

// The data of one entry, or nothing when the archive lacks it.
inline std::optional<std::string> readZipEntry(const std::filesystem::path& zip, const std::string& name) {
  struct archive* reader = archive_read_new();
  archive_read_support_format_zip(reader);
  if (archive_read_open_filename(reader, zip.c_str(), 65536) != ARCHIVE_OK)
    throw std::runtime_error(archive_error_string(reader));
  std::optional<std::string> result;
  struct archive_entry* entry = nullptr;
  while (archive_read_next_header(reader, &entry) == ARCHIVE_OK) {
    if (name != archive_entry_pathname(entry)) continue;
    std::string data;
    char buffer[65536];
    la_ssize_t got;
    while ((got = archive_read_data(reader, buffer, sizeof buffer)) > 0) data.append(buffer, static_cast<std::size_t>(got));
    result = data;
    break;
  }
  archive_read_free(reader);
  return result;
}

}  // namespace vb::test
