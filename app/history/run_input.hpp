// Run inputs and submissions both ways: the runtime's in-memory form to the
// stored records and back, and the records' JSON form (minified, every key
// present in a fixed order, absent values as null; read strictly).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "app/history/candidate.hpp"
#include "app/history/restore_context.hpp"
#include "app/runtime/state.hpp"

namespace persistence {

// The stored record of an in-memory input. Only the argument value array of
// a skill input and the attachment array of a multimodal input are
// allocated (in the arena); every text is borrowed from `input`, which must
// stay unchanged while the record is used. OutOfMemory releases them.
std::expected<RunInputWire, Error> projectInput(Arena& arena, const state::RunInput& input);
// The stored record of a submission; its texts are borrowed.
SubmissionWire projectSubmission(const state::Submission& submission) noexcept;

// Checks the stored record and rebuilds the in-memory input, every text
// through the context's copy (input texts with max_text_bytes, names with
// max_field_bytes) and every list from its allocator. TaskStoreCorrupt for a
// broken rule; the copy's error for a text. On any failure everything copied
// so far is released through the context.
std::expected<state::RunInput, Error> restoreRunInput(const Restore& context,
                                                      const RunInputWire& stored);
// Releases a restored input through the context; it is empty afterwards.
void deinitRestoredRunInput(const Restore& context, state::RunInput& input);
// TaskStoreCorrupt unless the operation id is 1 to 64 bytes of 0x21..0x7E,
// a received-at time lies in 1..8640000000000000 and an anchor run id is
// not 0. Allocates nothing.
std::expected<state::Submission, Error> restoreSubmission(const SubmissionWire& stored);

// JSON form. Writing takes well-formed records; reading fails with
// TaskStoreCorrupt for anything but exactly the record's keys with values of
// their types, and copies texts into the arena.
std::string writeRunInputJson(const RunInputWire& input);
std::string writeSubmissionJson(const SubmissionWire& submission);
std::expected<RunInputWire, Error> readRunInputJson(Arena& arena, std::string_view json);
std::expected<SubmissionWire, Error> readSubmissionJson(Arena& arena, std::string_view json);

}  // namespace persistence
