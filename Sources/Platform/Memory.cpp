#include "Platform/Memory.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace vb::platform::Memory {

namespace {
constexpr std::uintptr_t hugePage = std::uintptr_t{2} << 20;
}

void reserveLarge(std::string& text, std::size_t capacity) {
  text.reserve(capacity);
  if (capacity < 4 * hugePage) return;
  // Only whole huge pages inside the buffer: the hint must not reach memory the buffer does not own.
  const auto start = reinterpret_cast<std::uintptr_t>(text.data());
  const std::uintptr_t first = (start + hugePage - 1) & ~(hugePage - 1);
  const std::uintptr_t end = (start + text.capacity()) & ~(hugePage - 1);
  if (end > first) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

}  // namespace vb::platform::Memory
