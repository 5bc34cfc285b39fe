/*
 * Splits a stored text at its newlines, so "a\n\nb" gives a and b.
 */
#include "Vellumbright/KeyframeEditor/KeyframeStyleExclusions.hpp"

namespace vb::KeyframeStyleExclusions {

std::vector<std::string> decode(const std::string& text) {
  std::vector<std::string> ids;
  std::size_t from = 0;
  while (from <= text.size()) {
    const std::size_t end = text.find('\n', from);
    const std::size_t stop = end == std::string::npos ? text.size() : end;
    // An empty line has stop equal to from; so has the end of a text that closes with a newline.
    if (stop > from) ids.push_back(text.substr(from, stop - from));
    if (end == std::string::npos) break;
    from = end + 1;
  }
  return ids;
}

}  // namespace vb::KeyframeStyleExclusions
