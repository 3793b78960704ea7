// A team's files under the session state root and its configuration record.
//
// Layout: "<state root>/teams/<team name>/" holds "config.json" (the team
// configuration), "inboxes/<member name>.json" (one inbox per member) and the
// lock and temporary files of those. Team and member names go into paths as
// they are, so every path builder accepts only plain names (A-Z, a-z, 0-9,
// "_" and "-", at least one byte): no name can reach outside the teams folder.
//
// "config.json" is one compact JSON object. The record below holds the keys
// the engine knows; every other key, of the configuration and of each member,
// is kept with its value and written back after the known ones, so data that
// other writers put there survives a read-modify-write. Changes to an existing
// configuration are made under the file lock of its path
// (varnell::file_lock::acquire).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.hpp"

namespace varnell::team {

// Paths are formed in 1024 bytes; a path of exactly 1024 bytes fits.
inline constexpr std::size_t kPathCapacity = 1024;
// The capacity callers give agentId.
inline constexpr std::size_t kAgentIdCapacity = 96;
// The lead's member name.
inline constexpr std::string_view kLeadMemberName = "team-lead";
inline constexpr std::string_view kProcessBackend = "process";
inline constexpr std::string_view kInProcessBackend = "in-process";

// True for a non-empty name of A-Z, a-z, 0-9, "_" and "-" only.
bool isPlainName(std::string_view name) noexcept;

// "<state root>/teams/<team name>". InvalidTeamConfig when the team name is
// not a plain name; BadPath when the state root is empty or the path does
// not fit in kPathCapacity bytes.
std::expected<std::string, Error> teamDirPath(std::string_view stateRoot,
                                              std::string_view teamName);

// "<state root>/teams/<team name>/config.json"; failures as teamDirPath.
std::expected<std::string, Error> configPath(std::string_view stateRoot, std::string_view teamName);

// "<state root>/teams/<team name>/inboxes/<member name>.json"; failures as
// teamDirPath, InvalidTeamConfig also for a member name that is not plain.
std::expected<std::string, Error> inboxPath(std::string_view stateRoot, std::string_view teamName,
                                            std::string_view memberName);

// "<member name>@<team name>", or nothing when it is longer than `capacity`.
std::optional<std::string> agentId(std::string_view memberName, std::string_view teamName,
                                   std::size_t capacity = kAgentIdCapacity);

// A key of a configuration or member object that the engine does not know,
// with its value as compact JSON text.
struct ExtraField {
  std::string key;
  std::string json;

  bool operator==(const ExtraField&) const = default;
};

struct TeamConfig;

// One teammate listed in "members". An optional text that is present but
// empty stays distinct from an absent one.
struct Member {
  std::string agentId;
  std::string name;
  std::optional<std::string> agentType;
  std::optional<std::string> model;
  std::optional<std::string> color;
  std::int64_t joinedAt = 0;
  std::string cwd;
  std::optional<std::string> worktreePath;
  std::optional<std::string> sessionId;
  std::optional<std::string> leaseId;
  std::string backendType{kInProcessBackend};
  std::optional<std::string> mode;
  bool isActive = true;
  // Keys of the member object the engine does not know, in file order.
  std::vector<ExtraField> extraFields;

  bool operator==(const Member&) const = default;

  // Appends a deep copy of `member` to the configuration's members.
  // OutOfMemory leaves the configuration as it was.
  static std::expected<void, Error> clone(TeamConfig& config, const Member& member);
};

struct TeamConfig {
  std::string name;
  std::optional<std::string> description;
  std::int64_t createdAt = 0;
  std::string leadAgentId;
  std::optional<std::string> leadSessionId;
  std::vector<Member> members;
  // Top-level keys the engine does not know, in file order.
  std::vector<ExtraField> extraFields;

  bool operator==(const TeamConfig&) const = default;

  // Reads a "config.json" without taking its lock. Nothing when the file is
  // missing or unreadable, is not one JSON object, names a key twice in any
  // object, lacks a string "name" or "leadAgentId", or lists two members of
  // the same name. A member element that is not an object or lacks a string
  // "agentId" or "name" is left out. "createdAt" and "joinedAt" take a JSON
  // integer that fits in 64 bits, or the integer part of a fraction of at
  // most 9.2e18 in size; anything else reads as 0. Missing member fields take
  // their defaults: cwd "", backendType "in-process", isActive true.
  static std::optional<TeamConfig> parse(std::string_view path);

  // The compact JSON text: the known keys in their fixed order (optional
  // ones only when present), then the kept unknown keys.
  std::string toJson() const;

  // Replaces the file atomically (temporary file, fsync, rename) with
  // toJson(). Takes no lock. OutOfMemory, PathTooLong, BadPath, OpenFailed,
  // WriteFailed, RenameFailed; on failure the old file is unchanged.
  std::expected<void, Error> write(std::string_view path) const;

  // The first member of exactly this name, or null.
  const Member* findMember(std::string_view memberName) const noexcept;
};

// A teammate session joining its team.
struct Membership {
  std::string_view memberName;
  std::string_view teamName;
  std::string_view sessionId;  // 24 lower-case hexadecimal characters
  std::string_view leaseId;    // 24 lower-case hexadecimal characters
};

// Registers a teammate session in the team configuration at `path`, under
// the configuration's file lock:
// - BadPath for an empty path or one of 1024 bytes or more; TeamNotFound
//   when the file does not exist, its folder is gone or it cannot be parsed;
//   LockBusy and the other lock failures as they come;
// - a member of the same name must carry this session id and lease id, else
//   InvalidTeamConfig; the configuration is then written back unchanged;
// - otherwise a member is appended (agent id "<member>@<team>", backend
//   "process", active) and the configuration written; InvalidTeamConfig when
//   the agent id does not fit in 96 bytes.
// Write failures come back as TeamConfig::write reports them.
std::expected<void, Error> registerMember(std::string_view path, const Membership& membership);

}  // namespace varnell::team
