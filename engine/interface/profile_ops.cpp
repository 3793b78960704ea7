#include "engine/interface/profile_ops.hpp"

#include <string>
#include <vector>

#include "engine/interface/checkpoint_ops.hpp"
#include "engine/interface/session.hpp"
#include "engine/prompt/prompt_profile.hpp"

namespace varnell::abi {
namespace {

using session::RunState;

std::vector<prompt::ProfileEntry> toPromptEntries(std::span<const ProfileEntry> entries) {
  return {entries.begin(), entries.end()};
}

std::uint32_t configureFailure(Error error, BytesV1* out_error) {
  return statusMessage(statusFromCallError(error), error, out_error);
}

bool busyState(RunState state) noexcept {
  const auto value = static_cast<std::uint8_t>(state);
  return value >= 1 && value <= 6;
}

}  // namespace

std::uint32_t sessionSetPromptProfile(VarnellSessionHandle* h, const PromptProfileV1* record,
                                      BytesV1* out_error) {
  clearBytes(out_error);
  return guarded(out_error, [&]() -> std::uint32_t {
    SessionCall call;
    if (auto status = call.enter(h, kConfigureCall, out_error)) return status;
    auto read = readPromptProfileConfig(record);
    if (!read) return statusMessage(statusFromRecordError(read.error()), read.error(), out_error);
    const std::vector<prompt::ProfileEntry> entries = toPromptEntries(*read);
    if (auto valid = prompt::validateProfile(entries); !valid) {
      return fail(Status::InvalidArgument, valid.error(), out_error);
    }
    SessionHandle& handle = call.handle();
    session::Session& s = *handle.session();
    if (prompt::profilesEqual(s.promptProfile().entries(), entries)) return 0;

    std::string section = prompt::encodeProfileSection(entries);
    auto after = checkStateChangeBudget(handle, s.promptProfileSection().size(), section.size());
    if (!after) return configureFailure(after.error(), out_error);
    if (prompt::checkProfile(entries).failed) return configureFailure(Error::InvalidPromptProfile, out_error);
    {
      auto lock = s.lockState();
      const RunState state = s.runStateLocked();
      if (s.pendingOperationLocked() || s.compactionLocked().cancelCallbacksInFlight > 0 ||
          busyState(state)) {
        return configureFailure(Error::SessionBusy, out_error);
      }
      if (state == RunState::closed || state == RunState::tornDown) {
        return configureFailure(Error::InvalidSessionState, out_error);
      }
      s.runStateLocked() = RunState::maintenance;
    }
    if (!prompt::profilesEqual(s.promptProfile().entries(), entries)) {
      prompt::Profile built;
      try {
        built = prompt::Profile::build(entries);
      } catch (const std::bad_alloc&) {
        s.setRunState(RunState::idle);
        return configureFailure(Error::OutOfMemory, out_error);
      }
      s.setPromptProfile(std::move(built));
    }
    s.setRunState(RunState::idle);
    s.setPromptProfileSection(std::move(section));
    commitStateChange(handle, *after);
    return 0;
  });
}

std::expected<void, Refusal> checkCreationProfile(std::span<const ProfileEntry> entries) {
  if (auto valid = prompt::validateProfile(toPromptEntries(entries)); !valid) {
    return std::unexpected(Refusal::literal(Status::InvalidArgument, valid.error()));
  }
  return {};
}

void installCreationProfile(session::Session& session, std::span<const ProfileEntry> entries) {
  const std::vector<prompt::ProfileEntry> converted = toPromptEntries(entries);
  session.setPromptProfileSection(prompt::encodeProfileSection(converted));
  session.setPromptProfile(prompt::Profile::build(converted));
}

}  // namespace varnell::abi
