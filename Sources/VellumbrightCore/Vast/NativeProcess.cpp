#include "VellumbrightCore/Vast/NativeProcess.hpp"

#include <stdexcept>

#include "Platform/Process.hpp"
#include "Platform/Text.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"
#include "VellumbrightCore/Vast/NativeVast.hpp"

namespace vb {

namespace {

constexpr std::size_t kFailureBytes = 4000;

}  // namespace

std::string NativeProcess::failureText(const std::string& output) {
  if (output.empty()) return "Server operation failed. Refresh and inspect its state before retrying.";
  const std::string window = output.size() > kFailureBytes ? output.substr(output.size() - kFailureBytes) : output;
  return NativeVast::redact(platform::Text::wellFormed(window));
}

std::string NativeProcess::run(const Call& call, std::stop_token stop) {
  platform::ProcessResult result;
  try {
    result = platform::Process::run(call, stop);
  } catch (const std::invalid_argument& refused) {
    throw NativeFailure(refused.what());
  } catch (const std::runtime_error& failure) {
    throw NativeFailure(failure.what());
  }
  if (result.timedOut) throw NativeFailure("The server operation timed out. Check server state before trying again.");
  if (result.status != 0) throw NativeFailure(failureText(result.output));
  return std::move(result.output);
}

}  // namespace vb
