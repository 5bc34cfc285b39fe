#pragma once
// The one way the core runs a local program (ssh, tar, Demucs, its Python interpreter, ...):
// arguments as a list, a time limit, and the program's printed output back, with failures as
// finished sentences and secrets taken out of any output shown.
#include <functional>
#include <stop_token>
#include <string>

#include "Platform/Process.hpp"

namespace vb {

struct NativeProcess {
  // The program, its arguments and input, a time limit in seconds (counted while the computer
  // sleeps too), and the environment laid over the app's own.
  using Call = platform::ProcessRequest;
  // `run` itself, or a stand-in that plays it.
  using Runner = std::function<std::string(const Call& call, std::stop_token stop)>;

  // The output (standard output and standard error together), at most its last 128,000 bytes.
  // Fails with NativeFailure "The server operation timed out. Check server state before trying
  // again." when the limit passes (the program's group is stopped first); with the redacted last
  // 4,000 bytes of the output as the message when the program exits with a failure, or "Server
  // operation failed. Refresh and inspect its state before retrying." when it printed nothing;
  // with NativeFailure naming the cause when it can't be started; and with
  // platform::TaskCancelled when `stop` is requested (the program's group is stopped first).
  static std::string run(const Call& call, std::stop_token stop = {});

  // The failure sentence of a program that ended with a failure status after printing `output`.
  static std::string failureText(const std::string& output);
};

}  // namespace vb
