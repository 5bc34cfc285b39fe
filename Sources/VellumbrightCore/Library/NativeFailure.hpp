#pragma once
// The error every user-facing operation fails with, and the document type of the library.
#include <exception>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace vb {

// A JSON object, copied, never shared. Keys stay sorted, integers stay apart from reals.
using Document = nlohmann::json;

// `message` is a finished sentence the apps show as it stands.
struct NativeFailure : std::exception {
  std::string message;
  NativeFailure() = default;
  explicit NativeFailure(std::string text) : message(std::move(text)) {}
  const char* what() const noexcept override { return message.c_str(); }
};

// What `error` says of itself (a NativeFailure's sentence, any other exception's text), or
// `fallback` for an error that says nothing or for no error at all.
std::string describeFailure(const std::exception_ptr& error, const std::string& fallback);

}  // namespace vb
