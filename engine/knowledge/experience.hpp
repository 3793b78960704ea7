// Experience packets on task results: which TaskGet and TaskUpdate results
// name a claimed graph task, the enrichment that splices a packet into such a
// result, the "unavailable" packet given when no history can be gathered, and
// the two log lines the tool executor writes around the enrichment.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/error.hpp"

namespace varnell::lodestar {

struct Client;

inline constexpr std::string_view kExperiencePacketSchema = "quillmarks-experience-packet-v1";

// The engine's unsigned decimal reader: an optional leading "+", then digits
// with single or repeated "_" allowed between them (never first or last).
// Nothing for an empty text, any other byte, or a value beyond 64 bits.
std::optional<std::uint64_t> parseUnsignedDecimal(std::string_view text) noexcept;

// The task number of an id "kg-<number>", or nothing when the id has another
// form, the number does not parse or is 0.
std::optional<std::uint64_t> graphTaskNumber(std::string_view taskId) noexcept;

// The query task number when the result is an enrichable claimed task: the
// tool is "TaskUpdate" with "claimed" true or "TaskGet" with "kg_status"
// "claimed", the result is a JSON object with an object "task_packet" and no
// "experience_packet" yet, and the arguments' "taskId" is a graph task id.
// Nothing otherwise. Allocation failure throws std::bad_alloc.
std::optional<std::uint64_t> taskIdForEnrichment(std::string_view toolName, std::string_view arguments,
                                                 std::string_view resultText);

// The result object with the member "experience_packet" (the packet text as
// given) appended after trimming spaces, tabs, carriage returns and line
// feeds at both ends; InvalidResultEnvelope when the trimmed text is not
// "{...}". A result with no members gets the packet as its only member.
std::expected<std::string, Error> spliceExperiencePacket(std::string_view resultText,
                                                         std::string_view packet);

// The result with a packet of status "unavailable", the given reason, an
// empty history and all-zero metrics spliced in; the splice's error is
// returned unchanged.
std::expected<std::string, Error> unavailableExperiencePacket(std::uint64_t queryTaskId,
                                                              std::string_view resultText,
                                                              std::string_view reason);

// Reasons of an "unavailable" packet.
inline constexpr std::string_view kReasonClientMissing = "kg_client_missing";
inline constexpr std::string_view kReasonClientNotReady = "kg_client_not_ready";
inline constexpr std::string_view kReasonSearchUnavailable = "lexical_search_unavailable";
inline constexpr std::string_view kReasonAdapterInternalError = "adapter_internal_error";

// The tool result with an experience packet spliced in, when the call is an
// enrichable claimed graph task (taskIdForEnrichment); nothing when it is not
// (the tool's result stays). Without a client the packet is "unavailable"
// with the reason "kg_client_missing", with a client whose store is not ready
// "kg_client_not_ready". This build has no lexical probe of the graph: a
// ready client gives "lexical_search_unavailable". Errors: OutOfMemory.
std::expected<std::optional<std::string>, Error> enrichTaskResult(const Client* client,
                                                                  std::string_view toolName,
                                                                  std::string_view arguments,
                                                                  std::string_view resultText);

// What the executor reports once a call's final result is settled.
struct EnrichmentDone {
  std::string_view toolName;
  std::uint64_t outputBytes = 0;  // length of the final result text
  std::uint64_t durationMs = 0;   // since the call started
};

// INFO in scope "agent": "tool.exec done(par) name=<name> output_bytes=<n>
// duration_ms=<ms>", with the request id in the prefix (none when empty).
void logEnrichmentDone(std::string_view requestId, const EnrichmentDone& done);

// WARN in scope "kg": "experience packet enrichment failed: <error name>".
void logEnrichmentFailed(std::string_view requestId, Error error);

}  // namespace varnell::lodestar
