// The checkpoint sections: a session's checkpointed settings as
// self-describing byte buffers. Each begins with its 8-byte tag (ASCII padded
// with NUL bytes); integers are little-endian; entries follow one another
// without padding; every byte not written holds 0. An absent setting gives
// an empty section, which the stream leaves out.
//
// "R23GOAL" (80 + objective bytes): u8 status, u8 has-budget flag, u16 0,
//   u32 objective length, 24-byte id, u64 token budget (0 without), u64
//   tokens used, u64 time used (ms), i64 created and i64 updated (Unix ms),
//   the objective.
// "MCPSEL" (96 + per tool 72 + name bytes): u64 0, u64 catalog generation,
//   32-byte catalog digest, 32-byte selection fingerprint, u32 tool count,
//   u32 0; per tool: 32-byte server binding identity, 32-byte schema
//   fingerprint, u32 name length, u8 protocol code, 3 bytes 0, the name.
// "R6PERM" (96 + per grant 112 + name bytes): u16 version 1, u8 mode code,
//   u8 0, u32 grant count, u64 policy generation, 32-byte policy
//   fingerprint, 40 bytes 0; per grant: u8 decision (1 allow, 0 deny), u8
//   namespace, u8 scope, u8 0, u32 name length, 32-byte tool binding digest,
//   32-byte target digest, 32-byte rule id digest, 8 bytes 0, the name.
// "R6SKILL" (80 + 72 per Skill): u16 version 1, u16 0, u32 Skill count,
//   64-character catalog revision; per Skill: 64-character skill id, u8
//   policy value, 7 bytes 0.
// The prompt profile section "R18PRMT" is the session's own encoding of its
// profile and is carried as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "engine/base/error.hpp"
#include "engine/mcp/session_selection.hpp"
#include "engine/permissions/session_grants.hpp"
#include "engine/skills/session_binding.hpp"
#include "engine/teams/goal.hpp"

namespace varnell::checkpoint {

inline constexpr std::size_t kGoalSectionBaseBytes = 80;
inline constexpr std::size_t kMcpSectionBaseBytes = 96;
inline constexpr std::size_t kMcpToolEntryBaseBytes = 72;
inline constexpr std::uint64_t kMaxMcpSectionBytes = 2097152;
inline constexpr std::size_t kMaxMcpToolNameBytes = 256;
inline constexpr std::size_t kPermissionSectionBaseBytes = 96;
inline constexpr std::size_t kGrantEntryBaseBytes = 112;
inline constexpr std::size_t kSkillSectionBaseBytes = 80;
inline constexpr std::size_t kSkillEntryBytes = 72;
inline constexpr std::size_t kMaxSectionSkills = 1024;

// A section's bytes; empty when the setting is absent.
using Section = std::string;

// No goal (or one not present): empty.
std::expected<Section, Error> encodeGoalSection(const goal::Goal* goal);

// No selection: empty. InvalidState for catalog generation 0, more than 1024
// tools, a fingerprint that differs from the one recomputed, a name that
// fails checkSectionText with 256, an identity or schema fingerprint of all
// 0 bytes, or two tools with the same binding identity and name;
// ResourceLimit for a section above `maxBytes` (2 MiB).
std::expected<Section, Error> encodeMcpSelectionSection(const mcp::SessionSelection* selection,
                                                        std::uint64_t maxBytes = kMaxMcpSectionBytes);

// Always a section. Corrupt for a mode without a code (before the list is
// locked), a policy generation of 0 or more than 128 grants; ResourceLimit
// for a size overflow. The grant list is held locked while it is copied.
std::expected<Section, Error> encodePermissionSection(std::uint8_t mode, const permissions::SessionGrants& grants,
                                                      const std::array<std::uint8_t, 32>& policyFingerprint);

// Catalog and binding both absent: empty. InvalidState for only one of them,
// a binding made for another catalog or with another count of policy
// values, or a revision or skill id that is not 64 lowercase hexadecimal
// characters; ResourceLimit for more than 1024 Skills.
std::expected<Section, Error> encodeSkillSection(const skills::Catalog* catalog,
                                                 const skills::SessionSkillBinding* binding);

// A text a section may hold as a name: 1 to `max` bytes of UTF-8 without
// control bytes other than TAB, LF and CR; InvalidValue otherwise.
std::expected<void, Error> checkSectionText(std::string_view text, std::size_t max);

}  // namespace varnell::checkpoint
