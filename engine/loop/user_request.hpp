// The user's request as the run sees it: the latest words the user (not the
// engine) wrote, and whether they ask for an enumeration ("how many",
// "list all", ...).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/base/conversation.hpp"

namespace varnell::agent {

// From the newest message back, skipping assistant messages and messages the
// engine wrote itself: the first text block that is not empty and does not
// begin with "[progress update]", "[delivery cadence]" or "[test integrity]".
// Empty when there is none.
std::string latestUserRequest(const conversation::Conversation& conversation);
// That text of one message, when the message holds it.
std::optional<std::string_view> userRequestText(const conversation::Message& message);

// True when the text holds one of the English enumeration phrases ("how
// many", "number of", "count of", "count the", "list all", "list every",
// "all matching", "every matching"; ASCII letters compared without regard to
// case, standing at word boundaries) or one of the Chinese ones as a plain
// substring.
bool mentionsEnumeration(std::string_view text) noexcept;

}  // namespace varnell::agent

namespace varnell::agent {

// Walks back from the newest message to the latest request the host wrote (a
// user message not written by the engine whose blocks are all text or
// images), skipping assistant messages, empty messages and tool results: true
// when an engine-written message on the way holds a text block beginning
// with `prefix` (an injection that already follows the latest request).
bool injectedSinceLatestRequest(const conversation::Conversation& conversation,
                                std::string_view prefix);

}  // namespace varnell::agent
