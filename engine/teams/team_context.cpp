#include "engine/teams/team_context.hpp"

namespace varnell::team {

void clearPendingSpawns(SessionTeamContext& context) noexcept { context.pendingSpawns = {}; }

}  // namespace varnell::team
