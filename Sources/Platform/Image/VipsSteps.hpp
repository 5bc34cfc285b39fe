#pragma once
// How the image stand-ins call libvips: started first, and its errors turned into the caller's
// own error type with libvips's error buffer cleared. For the stand-ins' sources only; nothing
// outside Platform sees libvips.
#include <string>
#include <utility>

#include <vips/vips8>

#include "Platform/Image.hpp"

namespace vb::platform::vipsSteps {

// Throws `Error` with the reason when libvips could not start.
template <class Error>
void start() {
  if (const std::string& reason = Image::libraryFailure(); !reason.empty())
    throw Error("The image library could not start: " + reason);
}

// Runs one libvips step, turning its errors into `Error`.
template <class Error, class F>
auto guarded(F&& step) {
  start<Error>();
  try {
    return std::forward<F>(step)();
  } catch (const vips::VError& error) {
    vips_error_clear();
    throw Error(error.what());
  }
}

}  // namespace vb::platform::vipsSteps
