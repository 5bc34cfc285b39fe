#pragma once
// Byte counts as people read file sizes: decimal units (1 kB = 1,000 bytes).
#include <cstdint>
#include <string>

namespace vb::platform {

// "0 bytes", "1 byte", "999 bytes", "1 kB", "209.7 MB", "1.28 GB": whole kilobytes, megabytes
// to one decimal, larger units to two, trailing zeros dropped, a point as the decimal mark.
std::string fileSizeText(std::int64_t bytes);

// The same sizes as a file browser writes them for the user: "Zero KB", "1 byte", "1 KB",
// "314.6 MB" ("314,6 MB" in de_DE), with the decimal mark of `locale` (empty: the user's
// current locale).
std::string fileByteCount(std::int64_t bytes, const std::string& locale = {});

}  // namespace vb::platform
