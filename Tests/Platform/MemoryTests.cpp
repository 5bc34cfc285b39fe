#include "Platform/Memory.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace {

// Below and above the size where the hint is given, on buffers that do and do not start on a
// huge-page boundary: the text keeps what it held and takes the whole capacity asked for.
TEST(Memory, LargeReservationsKeepTheTextAndTakeTheWholeCapacity) {
  for (std::size_t capacity : {std::size_t{0}, std::size_t{100}, std::size_t{8} << 20, (std::size_t{20} << 20) + 1}) {
    SCOPED_TRACE(capacity);
    std::string text = "data:video/mp4;base64,";
    vb::platform::Memory::reserveLarge(text, capacity);
    EXPECT_GE(text.capacity(), capacity);
    EXPECT_EQ(text, "data:video/mp4;base64,");
    const char* before = text.data();
    if (capacity > text.size()) text.append(capacity - text.size(), 'A');
    if (capacity > 22) {
      EXPECT_EQ(text.data(), before);
    }
    EXPECT_EQ(text.find_first_not_of('A', 22), std::string::npos);
  }
}

}  // namespace
