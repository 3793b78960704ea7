#include "engine/interface/allocation_faults.hpp"

#include <atomic>
#include <new>

namespace varnell::abi {
namespace {

std::atomic<NamedAllocation> gFailing{NamedAllocation::none};

}  // namespace

void allocationPoint(NamedAllocation which) {
  if (which != NamedAllocation::none && gFailing.load(std::memory_order_relaxed) == which) {
    throw std::bad_alloc();
  }
}

void failNamedAllocationForTest(NamedAllocation which) noexcept {
  gFailing.store(which, std::memory_order_relaxed);
}

}  // namespace varnell::abi
