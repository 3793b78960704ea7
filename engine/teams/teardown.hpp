// Stopping what a team session started: its process teammates with their git
// worktrees, its in-process teammates and, for a lead, the team directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "engine/base/error.hpp"
#include "engine/teams/team_context.hpp"

namespace varnell::team {

// True when the team may hold process teammates this session does not track,
// so its directory must stay: the session leads a named team and its
// "config.json" cannot be read, names another lead session, or lists a
// "process" member whose name and 24-byte lease id (under this lead session)
// match no entry of processMembers. False for a session that is not the lead
// or has no team name or state root.
bool hasUntrackedProcessMembers(const SessionTeamContext& context);

// Reaps the process teammates that have ended, without blocking and without
// sending a signal: an entry whose child has ended, or cannot be waited for,
// has its worktree removed (a failure is logged) and leaves the list (the last
// entry takes its place). Returns how many entries are left.
std::size_t stopMemberProcesses(SessionTeamContext& context);

// Runs "/usr/bin/env git [-C <repository>] worktree remove --force <worktree>"
// with the inherited environment, a 30 s limit and 16 MiB of output at most.
// The runner's failures as they come; WorktreeRemoveFailed when git does not
// exit with 0; WorktreeStillExists when the worktree is still there after.
std::expected<void, Error> gitWorktreeRemove(std::string_view worktreePath,
                                             std::string_view repositoryPath);

// Warns in scope "swarm": "removeWorktree(<path>) failed: <error name>".
void logRemoveWorktreeFailed(std::string_view worktreePath, std::string_view errorName);

// Removes a team directory with everything in it, never following a symbolic
// link, ignoring every failure. Does nothing unless `path` is exactly the
// state root (trailing "/" trimmed), "/teams/" and one plain name, so the
// teams folder itself and anything outside it are never touched.
void deleteTeamDir(std::string_view stateRoot, std::string_view path);

// How long process teammates get between SIGTERM and SIGKILL.
struct StopTiming {
  std::uint32_t maxPolls = 40;
  std::uint64_t pollMillis = 50;
};

// The team step of session teardown, in this order: drop the pending spawn
// requests; note whether the team has untracked process teammates; SIGTERM
// every process teammate and reap them, polling up to maxPolls times
// pollMillis apart; SIGKILL and wait for each one still running, removing its
// worktree; shut the in-process host down and drop it; for a lead without
// untracked teammates, delete the team directory; clear the team name. The
// context is left with no team, no teammates and no host. Cannot fail.
void teardownTeam(SessionTeamContext& context, const StopTiming& timing = {});

}  // namespace varnell::team
