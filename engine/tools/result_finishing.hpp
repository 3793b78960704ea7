// Finishing a tool call's result: the tool error JSON of a host tool that
// failed or was rejected, the file-change observation of a file tool, the
// fallback experience packet after a failed enrichment, and taking a call's
// output spools out of its outcome. All of it runs on the call's thread and
// touches only the call's own data.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.hpp"
#include "engine/tools/spool.hpp"

namespace varnell::tools {
struct ToolContext;
struct ToolOutcome;
}  // namespace varnell::tools

namespace varnell::tools::exec {

// One observed file of a call.
struct FileChangeObservation {
  std::string path;           // as the mutation records carry it
  std::uint8_t pathForm = 0;  // 0 relative to the working directory, 1 absolute, 2 a URL
  std::string fileName;       // the last component of the path; empty when it has none
  std::string kind;           // "read", "notebook", "created", "modified" or "file"
  std::uint64_t reserved0 = 0;
  std::uint64_t reserved1 = 0;
  std::uint32_t reserved2 = 0;
};

// File names longer than this are not observed.
inline constexpr std::size_t kMaxObservedFileName = 256;

// A host tool's result is carried whole only up to this size of tool error
// JSON.
inline constexpr std::size_t kMaxHostFailureJsonBytes = 1048576;

// The tool error JSON for a host tool that ended with "HostToolFailed" or
// "HostToolRejected" (any error name is classified the same way): the host's
// text as the detail when it is non-empty, valid UTF-8 and its JSON fits in
// 1 MiB; otherwise "<tool> failed with <error name>". Allocation failure
// throws std::bad_alloc.
std::string hostFailureResult(std::string_view errorName, std::string_view toolName,
                              std::string_view hostText);

// The file observed by a Read, Write, Edit or NotebookEdit call (0 or 1
// entries). Write, Edit and NotebookEdit are observed only when their target
// kind is 1 (the file did not exist) or 2 (an existing regular file); a call
// without a path argument, another tool, or a file name longer than 256
// bytes gives nothing. Allocation failure throws std::bad_alloc.
std::vector<FileChangeObservation> observeFileChange(const ToolContext& context,
                                                     std::string_view toolName,
                                                     std::string_view arguments,
                                                     std::uint8_t fileTargetKind);

// After a failed experience-packet enrichment: for an enrichable claimed
// graph task, the result with an "unavailable" packet of reason
// "adapter_internal_error"; nothing for any other call (the result stays).
// Errors: OutOfMemory, InvalidResultEnvelope.
std::expected<std::optional<std::string>, Error> unavailablePacketOnEnrichmentError(
    std::string_view toolName, std::string_view arguments, std::string_view resultText);

}  // namespace varnell::tools::exec

namespace varnell::tools::artifacts {

// The output spools a call's result keeps, taken out of its outcome by the
// outcome's result kind: a text result takes the whole area (the outcome's
// is left empty); a staged artifact result takes the first slot as its only
// slot, and the outcome is left with no spools, an empty text and the text
// kind; a published artifact or an error text keeps its area where it is and
// the result has no spools.
OutputSpools takeFromOutcome(ToolOutcome& outcome);

}  // namespace varnell::tools::artifacts
