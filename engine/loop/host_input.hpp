// The host's inputs as the turn loop adopts them at turn boundaries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace varnell::agent {

// Inputs the host submitted while the run is going; adopted at turn
// boundaries in queue order. Implementations are safe to call from the run's
// thread while other threads submit.
class HostInputQueue {
 public:
  struct Input {
    std::uint64_t id = 0;
    std::string text;
    std::uint32_t position = 0;  // 0-based; the sequence is position + 1
  };
  virtual ~HostInputQueue() = default;
  // The next input not yet adopted, while the queue accepts inputs.
  virtual std::optional<Input> next() = 0;
  // The input at `position` is in the conversation: its reservation goes
  // back and it counts as adopted.
  virtual void adopted(std::uint32_t position) = 0;
};

}  // namespace varnell::agent
