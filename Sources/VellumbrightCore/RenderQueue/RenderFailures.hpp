#pragma once
// What the render queue writes on a job when one of its steps fails: the one-line description
// of the failure, and the HTTP status a refused exchange carries.
#include <exception>
#include <optional>
#include <string>

namespace vb {

// The failure's user-facing text: a NativeFailure's message, a transport error's text, the file
// and reason of a file-system error, or what any other error says about itself.
std::string failureDescription(std::exception_ptr failure);

// The HTTP status of a provider or bridge reply that failed, or none.
std::optional<long> failureStatus(std::exception_ptr failure);

}  // namespace vb
