#pragma once
// The sentence a failing call ends with: what a user would read, for checking it word for word.
#include <exception>
#include <string>

#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb::test {

// `body`'s NativeFailure message; "other: ..." for any other exception, "(no failure)" when
// `body` returns normally.
template <class Body>
std::string failureMessage(Body&& body) {
  try {
    body();
  } catch (const NativeFailure& failure) {
    return failure.message;
  } catch (const std::exception& error) {
    return std::string("other: ") + error.what();
  }
  return "(no failure)";
}

}  // namespace vb::test
