// A running set of MCP servers as the engine runtime sees it: its members
// and the host stream tools the runtime hands the engine. A runtime starts
// with the empty set; members arrive with an applied configuration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "engine/interface/varnell.h"

namespace harrowby::runtime {

struct Member {
  std::string name;
};

enum class Error : std::uint8_t { InvalidConfig, OutOfMemory };

std::string_view errorName(Error error) noexcept;

class Servers {
 public:
  // A set with room for `count` members; 0 gives the empty set without
  // stream tools.
  static std::expected<Servers, Error> allocate(std::size_t count);

  const std::vector<Member>& members() const noexcept { return members_; }
  const std::vector<HostStreamToolV1>& streamTools() const noexcept { return streamTools_; }

 private:
  std::vector<Member> members_;
  std::vector<HostStreamToolV1> streamTools_;
};

}  // namespace harrowby::runtime
