// A session's agent team context: the session's place in its team, the
// teammates it started as child processes, the spawn requests waiting for the
// host application and the optional in-process teammate host. The session
// owns it; the tool context of each of its agents points to it. It has no
// lock: the session's team tools, its interface calls between runs and its
// teardown touch it one at a time.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/teams/spawn_request.hpp"
#include "engine/teams/in_process_host.hpp"

namespace varnell::team {

// One teammate started as a child process of this session.
struct ProcessMember {
  pid_t pid = 0;  // the child; also its process group
  std::string name;
  std::string worktreePath;    // its git worktree; empty when it has none
  std::string repositoryPath;  // handed to git with "-C"; may be empty
  std::string leadSessionId;   // the team's lead session id when it was started
  std::string leaseId;         // the lease id drawn for it
};

struct SessionTeamContext {
  // The active team; empty while the session leads no team.
  std::string teamName;
  // The session's state directory; team directories lie below
  // "<stateRoot>/teams/".
  std::string stateRoot;
  // "team-lead" for the lead, the sanitised member name for a teammate.
  std::string memberName;
  // The team's lead session id (the lead's own id for the lead).
  std::string sessionId;
  // This member's lease id; 24 "0" characters for the lead.
  std::string leaseId;
  bool isLead = false;
  std::vector<ProcessMember> processMembers;
  SpawnRequestList pendingSpawns;
  // Present while an in-process teammate host is built.
  std::unique_ptr<InProcessHost> host;
};

// Drops every pending spawn request.
void clearPendingSpawns(SessionTeamContext& context) noexcept;

}  // namespace varnell::team
