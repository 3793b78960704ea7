// Run body stage: the run journal at the run's start.
//
// The run body calls openRunJournal once its system prompt is rendered,
// passing
//   - the session's journal folder (empty: the session keeps no journal),
//   - the session's journal recovery flag (an unfinished previous turn is
//     closed as abandoned and a torn last line cut off; without it both fail
//     the run),
//   - the session id of the run binding (24 lowercase hexadecimal characters),
//   - the rendered prompt, whose manifest and digest "run_started" records.
//
// It gets back, on success, the run's journal handle (null for a session
// without a journal folder: no file is touched, and the notice and the
// project-rules gate are skipped, the run goes on to its input) and the run
// start report, cleared before the opening. When the report's
// abandoned_present is set the run body logs the notice
// (logAbandonedTurnNotice) before the project-rules gate. The handle holds the
// run lease, the open journal and its own copy of the folder; the run body
// owns it until it destroys it (resetting the pointer), once, after recording
// the run's end through project_rules::finishRunWithOutcome.
//
// On failure it gets the error, and nothing is left open or allocated: the
// run ends through the early-failure release (the session's run is closed,
// the prompt and the run's other temporaries freed; no end is recorded).
// Errors: OutOfMemory (the handle, its folder copy or the manifest list),
// JournalBusy (another run holds the lease), UnfinishedRun, PartialRecord,
// RunPublicationPending, PromptRecordTooLarge (more than 128 sections),
// InvalidRecord, NoSpaceLeft, NameTooLong, ArtifactTooLarge, OpenFailed,
// NotRegularFile, LeaseOpenFailed, LeaseLockFailed, LeaseRecordTooLarge,
// LeaseWriteFailed, CloseOnExecFailed, StatFailed, SeekFailed, ReadFailed,
// WriteFailed, TruncateFailed, SyncFailed, DirectoryOpenFailed.
#pragma once

#include <expected>
#include <memory>
#include <string_view>

#include "engine/base/error.hpp"
#include "engine/prompt/prompt_template.hpp"
#include "engine/run/journal.hpp"
#include "engine/run/run_journal.hpp"

namespace varnell::prompt {

struct RunJournalStage {
  std::unique_ptr<journal::RunJournal> journal;  // null: no journal folder
  journal::RunStartReport report;
};

std::expected<RunJournalStage, Error> openRunJournal(std::string_view journalDirectory, bool recover,
                                                     std::string_view sessionId, const SystemPrompt& prompt);

}  // namespace varnell::prompt
