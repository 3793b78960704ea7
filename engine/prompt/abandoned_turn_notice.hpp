// The notice about an abandoned previous turn. When the run journal reports
// that the session's previous turn ended with its process (it is now closed
// as abandoned), the run logs one warning in the scope "agent_session" saying
// when that turn started, when it was last active and, when a tool call was
// still open, which tool was running.
//
// The run body calls logAbandonedTurnNotice with the report of the journal
// opening (openRunJournal) right after it, before the project-rules gate. It
// changes nothing else and never fails the run.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "engine/run/journal.hpp"

namespace varnell::prompt {

inline constexpr std::size_t kNoticeBufferBytes = 512;
inline constexpr std::string_view kNoticeScope = "agent_session";
// Used in place of a notice that does not fit its buffer.
inline constexpr std::string_view kShortAbandonedNotice =
    "The previous turn in this session ended when its process exited; it is now closed as abandoned.";

// Composes the notice into the buffer and returns it. The tool name is
// written with JSON string escaping (no quotes), so a name holding control
// characters, quotes or bytes that are not UTF-8 cannot break or forge a log
// line; a name of plain printable characters stands as it is. A notice that
// does not fit is kShortAbandonedNotice.
std::string_view composeAbandonedTurnNotice(const journal::AbandonedRun& run,
                                            std::span<char, kNoticeBufferBytes> buffer) noexcept;

// Logs the notice at warn in "agent_session" when the report holds an
// abandoned turn; does nothing otherwise. The logger writes it only when the
// scope's threshold admits warnings.
void logAbandonedTurnNotice(const journal::RunStartReport& report) noexcept;

}  // namespace varnell::prompt
