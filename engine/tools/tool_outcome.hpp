// What a tool handler (a built-in tool's, an MCP tool's or the run's tool
// dispatcher's) hands back for one call, and the handler signature of the
// built-in tool table.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "engine/base/error.hpp"
#include "engine/tools/spool.hpp"

namespace varnell::tools {

// The per-run tool context; every call runs with a private copy.
struct ToolContext;

// How a host-run tool ended; built-in and MCP tools always answer ok.
enum class HostToolOutcome : std::uint8_t { ok = 0, host_failed = 1, host_rejected = 2, host_fatal = 3 };

// What an outcome's result holds.
enum class ResultKind : std::uint8_t {
  text = 0,               // a text, with the output spools as they are
  publishedArtifact = 1,  // a published artifact description (in the spools area)
  stagedArtifact = 2,     // one output slot with a staged artifact (the first slot)
  errorText = 3,          // an error text (a structured tool error)
};

// The call outcome record. A handler whose record fills the outcome writes it
// whole; for a handler that returns a text the dispatcher makes a record
// holding that text with every other field zero.
struct ToolOutcome {
  artifacts::OutputSpools outputSpools;
  std::string resultText;  // the answer, or for a host outcome other than ok the host's text
  ResultKind resultKind = ResultKind::text;
  HostToolOutcome hostOutcome = HostToolOutcome::ok;
  Error error = Error::None;  // None when the record is valid
};

// The content of a tool's output as a capture file hands it over: inline
// bytes, or the whole content staged as an artifact for publication at the
// commit boundary (its slot records the inline retention limit, the content
// class and whether inline content was permitted).
struct ContentResult {
  enum Tag : std::uint8_t { kInline = 0, kStaged = 2 };
  std::uint8_t tag = kInline;
  std::string inlineBytes;
  artifacts::OutputSlot staged;  // with kStaged: present, inline retention limit 65536
  std::uint8_t contentClass = 0;  // 2 bits: 1 fetched or symbol content, 0 search output
  bool inlinePermitted = false;
  Error error = Error::None;
};

// A built-in tool's handler: (out outcome, context copy, arguments JSON text)
// -> the result text, or an error value. A handler that fills the outcome
// writes `out` and returns an empty text; any other handler returns its text
// and leaves `out` alone. A failing handler may leave a detail text in the
// context's error-detail slot.
using ToolHandler = std::expected<std::string, Error> (*)(ToolOutcome& out, ToolContext& context,
                                                         std::string_view arguments);

}  // namespace varnell::tools
