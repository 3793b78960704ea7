// How the engine calls a host tool or a host streaming tool and takes its
// answer back, the core built-in tool names a host may ask for, and the rules
// a host tool's input schema must follow.
//
// A host result stays the host's from execute until the engine hands it back
// through the tool's release function; every result is handed back exactly
// once, at once when the adapter refuses it, otherwise when the outcome that
// borrows its text is released or destroyed. An empty result ({null, 0})
// owns nothing and is not handed back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "engine/base/error.hpp"
#include "engine/base/tool_digest.hpp"
#include "engine/interface/varnell.h"

namespace varnell::tools {

// True for exactly the 17 core built-in tool names (compared byte for byte).
bool isCoreTool(std::string_view name) noexcept;

// A host result text above this many bytes is refused.
inline constexpr std::uint64_t kMaxHostResultBytes = 16777216;
// What a host streaming tool may write through its chunk sink in all.
inline constexpr std::uint64_t kHostChunkSinkCap = 134217728;
// Host tool input schemas: nesting depth and member counts.
inline constexpr std::size_t kMaxSchemaDepth = 32;
inline constexpr std::size_t kMaxSchemaMembers = 1024;

// The five words the tool execution core hands with every host tool call.
// The adapters copy word 1, words 2 to 4 (as one 24-byte block) and word 5
// into the host call record and interpret none of them.
struct HostInvocation {
  const void* word1 = nullptr;
  std::uint64_t word2 = 0;
  std::uint64_t word3 = 0;
  std::uint64_t word4 = 0;
  std::uint64_t word5 = 0;
};

// One registered host tool or host streaming tool: a host tool has execute,
// a streaming tool streamExecute.
struct HostToolAdapter {
  void* context = nullptr;
  VarnellHostToolExecuteFn execute = nullptr;
  VarnellHostStreamToolExecuteFn streamExecute = nullptr;
  VarnellHostToolReleaseFn release = nullptr;
  Digest bindingDigest{};
};

// Hands a result record back to the host through the tool's release function;
// a null record does nothing.
void releaseHostResult(const HostToolAdapter& adapter, HostResultV1* record) noexcept;

// What the tool execution core receives from a host tool call.
class AdapterOutcome {
 public:
  enum Kind : std::uint8_t {
    success = 0,
    hostStatus1 = 1,  // the host's non-failure status 1, or a refused status-0 text
    hostStatus2 = 2,  // the host's non-failure status 2
    failure = 3,
  };

  AdapterOutcome() = default;
  AdapterOutcome(AdapterOutcome&& other) noexcept;
  AdapterOutcome& operator=(AdapterOutcome&& other) noexcept;
  AdapterOutcome(const AdapterOutcome&) = delete;
  AdapterOutcome& operator=(const AdapterOutcome&) = delete;
  ~AdapterOutcome() { release(); }

  Kind kind() const noexcept { return kind_; }
  // Set when the host answered status 1 or 2.
  bool hostStatus() const noexcept { return hostStatus_; }
  bool hasText() const noexcept { return hasText_; }
  // The host's bytes (valid UTF-8, at most 16 MiB), borrowed until release;
  // empty when there is no text.
  std::string_view text() const noexcept {
    return hasText_ ? std::string_view(reinterpret_cast<const char*>(record_.ptr), record_.len)
                    : std::string_view();
  }
  // The stream status of a streaming tool's success (0, 1 or 2).
  std::uint32_t streamStatus() const noexcept { return streamStatus_; }

  // Hands the host's result back now; the text is gone afterwards. Further
  // calls do nothing.
  void release() noexcept;

 private:
  friend struct HostOutcomeAccess;

  Kind kind_ = failure;
  bool hostStatus_ = false;
  bool hasText_ = false;
  std::uint32_t streamStatus_ = 0;
  // The host's result while it is borrowed.
  void* context_ = nullptr;
  VarnellHostToolReleaseFn release_ = nullptr;
  HostResultV1 record_{};
  bool owned_ = false;
};

// Where a host streaming tool's chunks go; the tool execution core derives
// its spool from this. hostChunkSink keeps the running total against the
// 128 MiB cap. The host calls the sink one chunk at a time, only during its
// execute call.
class ChunkSinkState {
 public:
  virtual ~ChunkSinkState() = default;

  std::uint64_t total() const noexcept { return total_; }

 protected:
  // Takes one chunk (possibly empty). Failures: Aborted (the call was
  // cancelled), ArtifactTooLarge, ArtifactSinkClosed; any other failure
  // counts as a write failure.
  virtual std::expected<void, Error> take(std::string_view chunk) = 0;

 private:
  friend std::uint32_t hostChunkSink(void*, const std::uint8_t*, std::uint64_t) noexcept;
  std::uint64_t total_ = 0;
};

// The sink function handed to host streaming tools. Returns 0 when the chunk
// was taken, 1 when the call was cancelled, 2 when the cap was reached, 3 on
// a write failure, a missing sink state or a non-empty chunk without a
// pointer, 4 when the sink is closed. An empty chunk with a null pointer is
// taken as empty.
std::uint32_t hostChunkSink(void* sinkState, const std::uint8_t* chunk,
                            std::uint64_t chunkLength) noexcept;

// Calls the host tool's execute with the call record built from the
// invocation and the arguments (a null pointer when empty) and turns its
// status and result into an outcome:
//   status 3 or more: the result is handed back, failure;
//   an inconsistent result (pointer without length or length without
//     pointer): handed back; statuses 1 and 2 give their kind without text,
//     status 0 a failure;
//   an empty result: status 0 success with empty text, statuses 1 and 2
//     their kind without text;
//   a result above 16 MiB or not valid UTF-8: handed back; status 2 gives
//     kind 2, otherwise kind 1, without text;
//   otherwise the status is the kind and the text is the host's, borrowed.
AdapterOutcome hostToolExecute(const HostToolAdapter& adapter, const HostInvocation& invocation,
                               std::string_view argumentsJson);

// The same for a host streaming tool, whose output arrives through the chunk
// sink (sinkState may be null; the sink then answers 3). In addition: status
// 0 must come with an empty result (otherwise it is handed back and the call
// fails) and a stream status of 0, 1 or 2, which becomes the success's
// stream status (any other value fails); statuses 1 and 2 with a stream
// status other than 0 hand any result back and give their kind without text.
AdapterOutcome hostStreamToolExecute(const HostToolAdapter& adapter,
                                     const HostInvocation& invocation,
                                     std::string_view argumentsJson, ChunkSinkState* sinkState);

// Checks a host tool's input schema: a JSON object of nesting depth at most
// 32 whose only keys are "type" (required, "object"), "properties" (an object
// of at most 1024 members), "required" (an array of at most 1024 distinct
// strings, each a member of "properties") and "additionalProperties" (a
// boolean). A violation, invalid JSON or a repeated key anywhere is
// InvalidSchema; too many members, too deep nesting or more values than a
// canonical digest takes (65536) is ResourceLimit; OutOfMemory when memory
// runs out.
std::expected<void, Error> validateHostToolSchema(std::string_view json);

}  // namespace varnell::tools
