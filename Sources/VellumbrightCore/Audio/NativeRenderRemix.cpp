#include "VellumbrightCore/Audio/NativeRenderRemix.hpp"

namespace vb {

void muteFinishedRender(NativeEngine&, const std::string&, const std::string&) noexcept {}

}  // namespace vb
