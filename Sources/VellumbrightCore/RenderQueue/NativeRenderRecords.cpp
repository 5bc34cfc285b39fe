#include "VellumbrightCore/RenderQueue/NativeRenderRecords.hpp"

namespace vb {

const std::vector<std::string>& NativeRenderOptions::aspects() {
  static const std::vector<std::string> list{"16:9", "9:16", "1:1", "2:3", "3:2", "3:4", "4:3", "21:9"};
  return list;
}

}  // namespace vb
