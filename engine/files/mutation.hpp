// File-mutation records: what a writing tool changed, as sizes and SHA-256
// digests of the path and of both texts, written into the tool call's
// mutation slot (its write evidence), from which the observation journal
// writes the call's "file_mutation_v1" effect. Only the first mutation of a
// call is recorded.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/tools/observation.hpp"

namespace varnell::files::mutation {

// The call's slot: the record and its path, a record being present when it
// names a target; `keep` is the single flag (the record describes the call's
// only mutation), owned by the slot's owner and only ever cleared here.
using MutationSlot = tools::exec::WriteEvidence;

enum class BeforeState : std::uint8_t { missing = 0, known = 1, unknown = 2 };

// The file's content before the write: known (with its bytes), missing (the
// file did not exist) or unknown (it existed but could not be read).
struct PreviousContent {
  BeforeState state = BeforeState::missing;
  std::string_view bytes;  // read only when known
};

// Fills the slot from a write of `written` to `path`, right after the file's
// new bytes were written. No slot: nothing. A slot that already holds a
// record, an empty path or one above 1024 bytes: only the single flag is
// cleared. The change is unchanged when the known previous content equals
// the written bytes, changed when it differs or the file was missing, and
// unknown when the previous content could not be read. Digests that cannot
// be computed (no memory for the digest context) leave the slot as it was.
void record(MutationSlot* slot, std::string_view path, const PreviousContent& previous,
            std::string_view written) noexcept;

}  // namespace varnell::files::mutation
