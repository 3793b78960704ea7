#include "app/app.hpp"

#include <signal.h>

#include <algorithm>
#include <cstdio>

#include "app/execution_half.hpp"

namespace harrowby::app {

int run(std::span<const std::string_view> arguments) {
  // A write to a peer that has gone fails with EPIPE instead of ending the
  // process.
  ::signal(SIGPIPE, SIG_IGN);
  if (std::ranges::find(arguments, kExecutionHostFlag) != arguments.end()) {
    runExecutionHalf(arguments);
  }
  std::fputs("harrowby: this build runs only as the execution process (--execution-host)\n", stderr);
  return 2;
}

}  // namespace harrowby::app
