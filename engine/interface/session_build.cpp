#include "engine/interface/session_build.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "engine/base/clock.hpp"
#include "engine/interface/runtime.hpp"
#include "engine/interface/tool_catalogue.hpp"
#include "engine/base/fs.hpp"
#include "engine/teams/team_config.hpp"
#include "engine/teams/team_context.hpp"

namespace varnell::authority {
namespace {

constexpr std::array<std::string_view, 4> kShellTools = {"Bash", "BashOutput", "KillShell", "Monitor"};

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool isHexId24(std::string_view text) {
  return text.size() == kSessionIdBytes &&
         std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::string generateSessionId() { return clock::newUniqueId(); }

std::expected<std::string, Error> reserveSessionId(runtime::Runtime& runtime,
                                                   std::optional<std::string_view> given,
                                                   const SessionIdGenerator& generator) {
  if (given) {
    if (!runtime.registerSessionId(*given)) return std::unexpected(Error::SessionAlreadyOpen);
    return std::string(*given);
  }
  for (int attempt = 0; attempt < kSessionIdAttempts; ++attempt) {
    std::string id = generator ? generator() : generateSessionId();
    if (runtime.registerSessionId(id)) return id;
  }
  return std::unexpected(Error::SessionIdGeneratorBroken);
}

std::string sessionStateDir(std::string_view root, std::string_view id) {
  std::string path(root);
  path += "/varnell/sessions/";
  path += id;
  return path;
}

std::string defaultStateRoot() {
  const char* xdg = std::getenv("XDG_STATE_HOME");
  if (xdg != nullptr && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.local/state";
  return {};
}

std::expected<void, Error> checkToolSelection(std::span<const std::string> names,
                                              const runtime::ToolCatalogue* catalogue,
                                              abi::ShellPolicy shellPolicy) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (std::find(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(i), names[i]) !=
        names.begin() + static_cast<std::ptrdiff_t>(i)) {
      return std::unexpected(Error::DuplicateToolName);
    }
    if (catalogue == nullptr || catalogue->find(names[i]) == nullptr) {
      return std::unexpected(Error::ToolNotInRuntime);
    }
  }
  for (const std::string& name : names) {
    if (shellPolicy == abi::ShellPolicy::noShell &&
        std::find(kShellTools.begin(), kShellTools.end(), name) != kShellTools.end()) {
      return std::unexpected(Error::ShellToolDisabled);
    }
  }
  return {};
}

std::expected<void, Error> checkModelDeclarations(std::span<const abi::ModelDeclaration> models) {
  for (std::size_t i = 0; i < models.size(); ++i) {
    const abi::ModelDeclaration& model = models[i];
    if (model.name.empty()) return std::unexpected(Error::EmptyModel);
    const bool limits = (model.maxOutputTokensPresent && model.maxOutputTokens > 0) ||
                        (model.contextWindowPresent && model.contextWindow > 0);
    const bool image = (model.imageInput >> 8) != 0;
    if (!limits && !image) return std::unexpected(Error::EmptyDeclaration);
    for (std::size_t j = 0; j < i; ++j) {
      if (equalsIgnoringAsciiCase(models[j].name, model.name)) {
        return std::unexpected(Error::DuplicateModel);
      }
    }
  }
  return {};
}

std::expected<void, Error> checkMcpSelection(std::span<const abi::ServerSelection> selection) {
  if (selection.empty()) return {};
  return std::unexpected(Error::InvalidMcpBinding);
}

std::string sanitizeMemberName(std::string_view name) {
  std::string out(name.substr(0, 64));
  for (char& c : out) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '-';
    if (!plain) c = '-';
  }
  return out;
}

std::expected<std::unique_ptr<team::SessionTeamContext>, Error> setUpTeamRole(
    const abi::TeamMembership& membership, std::string_view stateRoot) {
  if (!membership.present) return nullptr;
  if (stateRoot.empty()) return std::unexpected(Error::TeamStateRootRequired);
  auto role = std::make_unique<team::SessionTeamContext>();
  role->teamName = membership.teamName;
  role->stateRoot = std::string(stateRoot);
  if (!membership.teammate) {
    role->isLead = true;
    role->memberName = "team-lead";
    role->sessionId = std::string(kSessionIdBytes, '0');
    role->leaseId = std::string(kSessionIdBytes, '0');
    return role;
  }
  if (membership.teamName.empty() || membership.memberName.empty() ||
      !isHexId24(membership.sessionId) || !isHexId24(membership.leaseId)) {
    return std::unexpected(Error::InvalidTeamConfig);
  }
  role->memberName = sanitizeMemberName(membership.memberName);
  if (role->memberName == "team-lead") return std::unexpected(Error::InvalidTeamConfig);
  role->sessionId = membership.sessionId;
  role->leaseId = membership.leaseId;

  auto config = team::configPath(stateRoot, role->teamName);
  if (!config) return std::unexpected(config.error());
  const team::Membership member{role->memberName, role->teamName, role->sessionId, role->leaseId};
  if (auto registered = team::registerMember(*config, member); !registered) {
    return std::unexpected(registered.error());
  }
  auto inbox = team::inboxPath(stateRoot, role->teamName, role->memberName);
  if (!inbox) return std::unexpected(inbox.error());
  if (auto made = fs::ensureJsonArrayFile(*inbox); !made) return std::unexpected(made.error());
  return role;
}

}  // namespace varnell::authority
