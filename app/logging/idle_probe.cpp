#include "app/logging/idle_probe.hpp"

#include <sys/socket.h>

#include <cerrno>

#include "engine/base/http_client.hpp"

namespace idle_probe {

std::string_view resultName(Result result) noexcept {
  switch (result) {
    case Result::idle:
      return "idle";
    case Result::fin:
      return "fin";
    case Result::rst:
      return "rst";
    case Result::extra_data:
      return "extra_data";
    case Result::unknown:
      return "unknown";
  }
  return "unknown";
}

Result probe(const varnell::http::Connection& connection) noexcept {
  if (connection.bufferedReadBytes() > 0) return Result::extra_data;
  int fd = connection.socketHandle();
  if (fd < 0) return Result::unknown;
  char byte = 0;
  for (;;) {
    ssize_t got = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got > 0) return Result::extra_data;
    if (got == 0) return Result::fin;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Result::idle;
    if (errno == ECONNRESET) return Result::rst;
    return Result::unknown;
  }
}

}  // namespace idle_probe
