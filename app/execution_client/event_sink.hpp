// One engine event owned by an event queue: who it belongs to, its place in
// the queue and an owned copy of its JSON body.
#pragma once

#include <cstdint>
#include <string>

namespace harrowby::event_sink {

struct OwnedCoreEvent {
  std::uint64_t sessionId = 0;
  std::uint64_t runId = 0;
  std::uint64_t sequence = 0;  // assigned by the queue, never 0
  std::string body;
};

}  // namespace harrowby::event_sink
