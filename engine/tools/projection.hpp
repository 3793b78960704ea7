// Tool-result projections: after a turn's calls have run, results too large
// for the conversation are stored in the blob store and replaced by a small
// JSON text that names the artifact, shows a head and a tail of it within a
// byte budget and points at ReadArtifact for the rest. Earlier projections
// grow again (or go back inline) when the budget allows, oversized images are
// spilled, and a fallback projection stands in when the store cannot take an
// output.
//
// An artifact projection, written without whitespace:
//   {"schema_version":"quillmarks.tool-result-projection.v1","projection":"artifact",
//    "artifact_id":"sha256:<64 hex>","media_type":...,"original_bytes":N,"sha256":"<64 hex>",
//    "capture_complete":B,"recoverable":true,"preview_encoding":"utf-8"|"base64",
//    "preview_head":...,"preview_tail":...,"preview_head_bytes":N,"preview_tail_bytes":N,
//    "omitted_bytes":N,"read":{"tool":"ReadArtifact","offset":0,"limit_max":32768}}
// A fallback projection has "projection":"fallback", "artifact_id":null,
// "capture_complete":true, "recoverable":false and "storage_error" before the
// preview members, and no "read" member.
//
// Writers append to a std::string; an allocation failure throws
// std::bad_alloc. The operations that return std::expected report it as
// OutOfMemory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/base/error.hpp"
#include "engine/tools/spool.hpp"
#include "engine/tools/tool_outcome.hpp"

namespace varnell::tools::projection {

inline constexpr std::string_view kSchemaVersion = "quillmarks.tool-result-projection.v1";
// Any projection begins with this text; an artifact projection with the
// second.
inline constexpr std::string_view kProjectionPrefix =
    R"({"schema_version":"quillmarks.tool-result-projection.v1","projection":)";
inline constexpr std::string_view kArtifactProjectionPrefix =
    R"({"schema_version":"quillmarks.tool-result-projection.v1","projection":"artifact")";
inline constexpr std::string_view kReadMember =
    R"(,"read":{"tool":"ReadArtifact","offset":0,"limit_max":32768}})";

inline constexpr std::string_view kTextMediaType = "text/plain; charset=utf-8";
inline constexpr std::string_view kJsonMediaType = "application/json";
inline constexpr std::string_view kBinaryMediaType = "application/octet-stream";

// A projection with a preview budget of P is counted as P + 640 bytes.
inline constexpr std::uint64_t kProjectionOverheadBytes = 640;
// An image result counts as this many inline bytes.
inline constexpr std::uint64_t kImageInlineBytes = 6400;
// ReadArtifact's largest read; also the largest head or tail read when an
// earlier projection is regrown.
inline constexpr std::uint64_t kReadLimitMax = 32768;
// Regrowing previews at most this many bytes.
inline constexpr std::uint64_t kRegrowPreviewCap = 65536;

// "artifact_store_unsafe", "artifact_session_quota_exceeded",
// "artifact_store_unavailable", "artifact_too_large" or
// "artifact_persist_failed".
std::string_view storageErrorCode(Error error) noexcept;

// Valid UTF-8 with no byte below 0x20 other than tab, line feed and carriage
// return: previewed as text; anything else as base64.
bool isPreviewText(std::string_view bytes) noexcept;

// Length of the bytes as a preview: 4 * ceil(n / 3) for base64, else the sum
// of the escaped lengths (2 for quote, backslash, backspace, tab, line feed,
// form feed, carriage return; 6 for other bytes below 0x20; 1 otherwise).
std::uint64_t encodedPreviewLength(std::string_view bytes, bool base64) noexcept;

// How many bytes at the end of `bytes` fit `budget` preview characters; a
// text suffix starts on a character boundary.
std::size_t previewByteBudget(std::string_view bytes, std::uint64_t budget, bool base64) noexcept;

// Members 1 to 8 (opening brace included).
void writeProjectionHeader(std::string& out, std::string_view artifactId,
                           std::string_view mediaType, std::uint64_t originalBytes,
                           std::string_view digest, bool captureComplete);
// One JSON string: the bytes as text, or their base64 encoding.
void writePreviewValue(std::string& out, std::string_view bytes, bool text);
// Members 9 to 14.
void writePreviewMembers(std::string& out, std::string_view head, std::string_view tail,
                         std::uint64_t omitted, bool text);
// Members 12 to 14.
void writePreviewCounts(std::string& out, std::uint64_t headBytes, std::uint64_t tailBytes,
                        std::uint64_t omitted);
// Members 9 to 14 chosen from the whole output: three quarters of the budget
// for the head, the rest for a tail that never overlaps it.
void writeInlinePreviews(std::string& out, std::string_view output, std::uint64_t budget);

// What a projection says about its artifact.
struct ArtifactReference {
  std::string artifactId;
  std::string mediaType;
  std::uint64_t originalBytes = 0;
  std::string sha256;
  bool captureComplete = false;
};

// The reference of a projection text: "artifact_id" (a well-formed id),
// "original_bytes" (a non-negative integer), "media_type" (a string), "sha256"
// (64 characters) and "capture_complete" (a boolean) must all be there; else
// nothing.
std::optional<ArtifactReference> readArtifactReference(std::string_view json);

// "original_bytes" of an artifact projection, or nothing for any other text.
std::optional<std::uint64_t> readProjectedOriginalBytes(std::string_view text);

struct RenderedProjection {
  std::string json;
  std::uint64_t previewedBytes = 0;  // raw bytes in head and tail
};

// A projection of the reference with head and tail chosen from the given
// buffers under the budget.
std::expected<RenderedProjection, Error> renderArtifactProjection(
    const ArtifactReference& reference, std::string_view headBytes, std::string_view tailBytes,
    std::uint64_t budget, bool text);

// A published (or staged) artifact as a producer describes it.
struct ArtifactDescription {
  std::uint64_t originalBytes = 0;
  std::string_view artifactId;
  std::string_view sha256;
  bool captureComplete = false;
  const artifacts::PreviewWindow* preview = nullptr;
  artifacts::MediaKind mediaKind = artifacts::MediaKind::text;
};

// A projection whose previews come from the description's preview window
// (the overlap of head and tail removed); no budget applies.
std::expected<std::string, Error> renderPreviewProjection(const ArtifactDescription& description);

// The text a tool outcome puts into the conversation.
struct ExternalResult {
  std::string_view borrowed;  // the outcome's own text when nothing is owned
  std::string owned;
  bool isOwned = false;
  bool isError = false;

  std::string_view text() const noexcept { return isOwned ? std::string_view(owned) : borrowed; }
};

// Kind text: the outcome's text. Kind publishedArtifact and stagedArtifact:
// a preview projection of the first output slot (a staged artifact is
// published at the batch commit boundary, which repairs this text if that
// fails); without a present first slot, the outcome's text. Kind errorText:
// the outcome's text, as an error.
std::expected<ExternalResult, Error> projectExternalResult(const ToolOutcome& outcome);

// One result's size and whether it is exempt from projection for size.
struct SizedResult {
  std::uint64_t size = 0;
  bool exempt = false;
};

// The largest size up to perResultLimit that results may keep inline so that
// base plus every non-exempt result (projected ones counted as their preview
// budget + 640) fits turnLimit; 0 when nothing fits.
std::uint64_t inlineThreshold(std::span<const SizedResult> results, std::uint64_t base,
                              std::uint64_t turnLimit, std::uint64_t perResultLimit,
                              std::uint64_t previewBudget) noexcept;

// One result of the turn; the projection may replace *text.
struct ResultSlot {
  std::string_view toolName;
  std::string* text = nullptr;
  bool isError = false;
};

struct ProjectionBudget {
  std::string_view root;  // the blob store's state root; empty: no store
  std::uint64_t perResultLimit = 0;
  std::uint64_t turnLimit = 0;
  std::uint64_t previewBudget = 0;
  // Without it the preview budget is the per-result limit minus 640.
  bool previewBudgetPresent = false;
  std::uint64_t imageBudget = 0;
};

struct ProjectionStats {
  std::uint64_t raw = 0;
  std::uint64_t projected = 0;
  std::uint64_t artifactBytes = 0;
  std::uint64_t spills = 0;
  std::uint64_t fallback = 0;
  std::uint64_t jsonResults = 0;
  std::uint64_t jsonFallbacks = 0;
  std::uint64_t turnSpills = 0;
  std::uint64_t imageSpills = 0;
  std::uint64_t imageExempt = 0;
  std::uint64_t regrown = 0;
  std::uint64_t reinlined = 0;
  std::uint64_t sessionArtifactBytes = 0;
  bool budgetExhausted = false;
};

// Stores the text as an artifact and replaces it with an artifact projection
// (or, when the store fails, a fallback projection naming the storage
// error). Fails only with OutOfMemory, leaving the text unchanged.
std::expected<void, Error> spillResult(std::string& text, bool isJson, std::string_view root,
                                       ProjectionStats& stats, std::uint64_t previewBudget,
                                       bool turnFlag);

// Projects the turn's results under the budget, replacing texts in place.
// Fails only with OutOfMemory; texts replaced before stay replaced.
std::expected<ProjectionStats, Error> projectToolResult(std::span<ResultSlot> slots,
                                                        const ProjectionBudget& budget);

}  // namespace varnell::tools::projection
