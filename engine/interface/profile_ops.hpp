// The host prompt profile of a session: set through the session-control
// operation, and installed at session creation.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "engine/interface/abi.hpp"
#include "engine/interface/session_config.hpp"
#include "engine/interface/varnell.h"

namespace varnell::session {
class Session;
}

namespace varnell::abi {

// set_prompt_profile: replaces the session's whole profile (a null or empty
// record clears it) once it has been read, checked, found different from the
// current one and admitted by the checkpoint budget; the swap happens while
// the idle session is in maintenance. Statuses: 1 for a bad record or profile
// (with the fault message for a profile), 2 out of memory, 3 busy, 6 invalid
// state, 10 resource limit, 18 checkpoint budget required.
std::uint32_t sessionSetPromptProfile(VarnellSessionHandle* session, const PromptProfileV1* profile,
                                      BytesV1* out_error);

// At creation, right after the session's records are read (before the
// sandbox probe and the tool checks): the profile checked, status 1 and the
// fault message when a rule is broken.
std::expected<void, Refusal> checkCreationProfile(std::span<const ProfileEntry> entries);
// Installs the checked profile in the new session with its encoded
// checkpoint section.
void installCreationProfile(session::Session& session, std::span<const ProfileEntry> entries);

}  // namespace varnell::abi
