#pragma once
// Hints to the kernel about how large buffers are used.
#include <cstddef>
#include <string>

namespace vb::platform::Memory {

// Reserves `capacity` bytes in `text` and asks the kernel to back them with huge pages where it
// allows that on request: a request body of a hundred megabytes is then mapped in a few dozen
// faults instead of tens of thousands. Only a hint; small buffers are left alone.
void reserveLarge(std::string& text, std::size_t capacity);

}  // namespace vb::platform::Memory
