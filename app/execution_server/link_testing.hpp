// Raw frames for the tests that play the UI process: write any frame,
// well formed or not, and read what comes back, frame by frame.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "app/link/frame.hpp"
#include "app/link/rpc.hpp"

namespace harrowby::execution_testing {

struct Frame {
  link::frame::Header header;
  std::vector<std::uint8_t> payload;
};

// The next frame, or nothing once the input ends (or holds no valid header).
std::optional<Frame> readFrame(link::frame::Reader& reader);

bool writeFrame(int fd, link::frame::Kind kind, std::uint64_t id, std::span<const std::uint8_t> payload);

// A call payload: the u16 method code, the u64 target, then the body.
std::vector<std::uint8_t> callPayload(std::uint16_t method, std::uint64_t target,
                                      std::span<const std::uint8_t> body = {});

std::vector<std::uint8_t> controlPayload(const link::control::Message& message);

// A route record the codec accepts.
link::rpc::SessionRoute sampleRoute();
std::vector<std::uint8_t> encodedRoute(const link::rpc::SessionRoute& route);

}  // namespace harrowby::execution_testing
