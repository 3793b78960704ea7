// The allocations whose failure the engine answers with a text or a status of
// its own: runtime creation's (the runtime and its four adapter arrays), the
// copy of the in-flight tool list that every run_state event carries, and the
// restore report.
// Each goes through allocationPoint, which a test can make fail as if memory
// had run out; nothing fails by default.
#pragma once

#include <cstdint>

namespace varnell::abi {

enum class NamedAllocation : std::uint8_t {
  none = 0,
  runtime,
  hostTools,
  hostStreamTools,
  hostDefinitions,
  hostStreamDefinitions,
  inFlightTools,
  restoreReport,
};

// Throws std::bad_alloc when `which` is the allocation a test made fail.
void allocationPoint(NamedAllocation which);

// Makes every later allocationPoint(which) fail until it is set back to none.
void failNamedAllocationForTest(NamedAllocation which) noexcept;

}  // namespace varnell::abi
