// The checkpoint record a task keeps of its last exported session
// checkpoint.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace checkpoint_record {

enum class TerminalKind : std::uint8_t { run, compact, approval };

struct Record {
  std::uint64_t task_id = 0;
  std::uint64_t generation = 0;
  std::uint64_t byte_size = 0;
  std::array<std::uint8_t, 32> digest{};
  std::string logical_session_id;
  std::uint64_t last_run_id = 0;
  std::uint64_t last_compact_id = 0;
  std::string model;
  std::uint64_t terminal_id = 0;
  TerminalKind terminal_kind = TerminalKind::run;
  std::uint64_t binding_epoch = 0;
  bool present = false;
};

}  // namespace checkpoint_record
