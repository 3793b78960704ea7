// The execution process from the moment the shell hands over: the link is
// moved off the standard descriptors (which become "/dev/null", so nothing
// printed by the engine, a tool or a child can reach the link), the
// identities are exchanged as the execution side, and the serve function
// runs until the link ends. The result is the process's exit status.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>

#include "app/execution_server/server.hpp"
#include "app/link/handshake.hpp"

namespace harrowby::execution_mode {

struct Configuration {
  link::handshake::LocalIdentity identity;
  link::channel::Limits inbound;
  execution_server::OutboundLimits outbound;
  std::function<std::uint8_t(const execution_server::LinkDescription&)> serve;
};

struct LinkDescriptors {
  int input = -1;
  int output = -1;
};

// Duplicates descriptors 0 and 1 (close-on-exec, at 3 or above) for the
// link and puts "/dev/null" on 0 and 1. Standard error stays. Status 12
// when any step fails.
std::expected<LinkDescriptors, execution_server::Exit> moveLinkDescriptors() noexcept;

std::uint8_t run(const Configuration& configuration);

}  // namespace harrowby::execution_mode
