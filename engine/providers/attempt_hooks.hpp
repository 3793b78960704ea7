// The hooks a model request carries for its physical attempts: the retry hook
// is asked before a connect-retry pause (closing the attempt given up), the
// open hook after it (opening the next one). A refusal ends the request with
// Aborted.
#pragma once

#include <cstdint>

namespace varnell::telemetry {

struct ProviderAttemptHooks {
  void* tracker = nullptr;
  bool (*retry)(void* tracker, std::uint32_t attempt, std::uint32_t maximum, std::uint64_t pauseMs) = nullptr;
  bool (*open)(void* tracker, std::uint32_t attempt, std::uint32_t maximum) = nullptr;
  std::uint32_t attempt = 0;  // the attempt open when the request is handed over
  bool present = false;
};

}  // namespace varnell::telemetry
