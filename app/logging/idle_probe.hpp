// A look at a pooled connection before it is used again: is it still idle,
// or did the server close it, reset it or send something meanwhile?
#pragma once

#include <cstdint>
#include <string_view>

namespace varnell::http {
class Connection;
}

namespace idle_probe {

// Only `idle` allows reuse.
enum class Result : std::uint8_t { idle = 0, fin = 1, rst = 2, extra_data = 3, unknown = 4 };

// "idle", "fin", "rst", "extra_data", "unknown".
std::string_view resultName(Result result) noexcept;

// Unread bytes in the connection's buffers are extra_data. Otherwise one
// non-blocking peek at one byte of the socket: nothing to read, idle; the
// end of the stream, fin; a byte, extra_data; a reset, rst; anything else,
// unknown. Nothing is consumed.
Result probe(const varnell::http::Connection& connection) noexcept;

}  // namespace idle_probe
