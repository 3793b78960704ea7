#include "engine/tools/projection.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "engine/base/content.hpp"
#include "engine/base/json.hpp"
#include "engine/base/jsonscan.hpp"
#include "engine/base/text.hpp"
#include "engine/base/tool_digest.hpp"
#include "engine/tools/blob_store.hpp"
#include "engine/base/saturating.hpp"

namespace varnell::tools::projection {

namespace {

using json::appendQuoted;
using text::appendDecimal;

using artifacts::MediaKind;

constexpr std::string_view kReadArtifactTool = "ReadArtifact";
constexpr std::string_view kBashResultMarker = "quillmarks.bash-result.v2";
// The Bash result marker is looked for within the first bytes of a result.
constexpr std::size_t kBashMarkerWindow = 96;
// The sha256 directory path of the quota cache lookup must fit this buffer
// (with its terminating NUL).
constexpr std::size_t kStorePathBuffer = 1045;
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::uint64_t floorSub(std::uint64_t a, std::uint64_t b) noexcept { return a > b ? a - b : 0; }

// Characters a byte takes inside a JSON string, as estimated for previews.
std::uint64_t escapedLength(unsigned char b) noexcept {
  switch (b) {
    case '"':
    case '\\':
    case 0x08:
    case '\t':
    case '\n':
    case 0x0C:
    case '\r':
      return 2;
    default:
      return b < 0x20 ? 6 : 1;
  }
}

bool isContinuation(unsigned char b) noexcept { return b >= 0x80 && b <= 0xBF; }

void appendBase64(std::string& out, std::string_view bytes) {
  std::size_t i = 0;
  const auto at = [&bytes](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out.push_back(kBase64Alphabet[(v >> 18) & 63]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.push_back(kBase64Alphabet[(v >> 6) & 63]);
    out.push_back(kBase64Alphabet[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t v = at(i) << 16;
    out.push_back(kBase64Alphabet[(v >> 18) & 63]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.append("==");
  } else if (rest == 2) {
    const std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
    out.push_back(kBase64Alphabet[(v >> 18) & 63]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.push_back(kBase64Alphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
}

struct HeadChoice {
  std::size_t bytes = 0;            // raw bytes shown
  std::uint64_t encodedLength = 0;  // characters they take
};

// The head of a preview budget: three quarters of it (rounded down to whole
// groups of four), cut on a character boundary for text.
HeadChoice chooseHead(std::string_view available, std::uint64_t budget, bool base64) noexcept {
  const std::uint64_t headBudget = budget / 4 * 3;
  HeadChoice head;
  if (base64) {
    head.bytes =
        static_cast<std::size_t>(std::min<std::uint64_t>(available.size(), headBudget / 4 * 3));
    head.encodedLength = encodedPreviewLength(available.substr(0, head.bytes), true);
    return head;
  }
  std::uint64_t sum = 0;
  std::size_t i = 0;
  for (; i < available.size(); ++i) {
    const std::uint64_t next = sum + escapedLength(static_cast<unsigned char>(available[i]));
    if (next > headBudget) break;
    sum = next;
  }
  if (i < available.size()) {
    while (i > 0 && isContinuation(static_cast<unsigned char>(available[i]))) {
      --i;
      sum -= escapedLength(static_cast<unsigned char>(available[i]));
    }
  }
  head.bytes = i;
  head.encodedLength = sum;
  return head;
}

// ---------------------------------------------------------------------------
// Reading projections

using Value = CanonicalValue;
using Kind = CanonicalValue::Kind;

const Value* member(const Value& object, std::string_view name) noexcept {
  if (object.kind != Kind::object || object.keys.size() != object.items.size()) return nullptr;
  for (std::size_t i = 0; i < object.keys.size(); ++i) {
    if (object.keys[i] == name) return &object.items[i];
  }
  return nullptr;
}

// A non-negative JSON integer that fits 64 bits.
std::optional<std::uint64_t> nonNegativeInteger(const Value* value) noexcept {
  if (value == nullptr) return std::nullopt;
  if (value->kind == Kind::integer) {
    if (value->integer < 0) return std::nullopt;
    return static_cast<std::uint64_t>(value->integer);
  }
  if (value->kind == Kind::numberText) {
    const std::string& t = value->text;
    if (t.empty() ||
        !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    std::uint64_t parsed = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), parsed);
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return parsed;
  }
  return std::nullopt;
}

// Parses a JSON text; OutOfMemory is thrown on so that it ends the operation,
// any other failure is "not JSON".
std::optional<CanonicalDocument> parseJson(std::string_view text) {
  auto parsed = parseCanonicalJson(text);
  if (!parsed) {
    if (parsed.error() == Error::OutOfMemory) throw std::bad_alloc();
    return std::nullopt;
  }
  return std::move(*parsed);
}

std::optional<ArtifactReference> referenceOf(const Value& object) {
  const Value* id = member(object, "artifact_id");
  const Value* media = member(object, "media_type");
  const Value* digest = member(object, "sha256");
  const Value* complete = member(object, "capture_complete");
  auto original = nonNegativeInteger(member(object, "original_bytes"));
  if (id == nullptr || id->kind != Kind::string || !artifacts::isArtifactId(id->text))
    return std::nullopt;
  if (!original) return std::nullopt;
  if (media == nullptr || media->kind != Kind::string) return std::nullopt;
  if (digest == nullptr || digest->kind != Kind::string ||
      digest->text.size() != artifacts::kDigestHexLength) {
    return std::nullopt;
  }
  if (complete == nullptr || complete->kind != Kind::boolean) return std::nullopt;
  return ArtifactReference{id->text, media->text, *original, digest->text, complete->boolean};
}

// A member counted only when it is a positive integer.
std::uint64_t positiveMember(const Value& object, std::string_view name) noexcept {
  auto value = nonNegativeInteger(member(object, name));
  return value ? *value : 0;
}

// A non-negative decimal integer given as raw JSON text.
std::optional<std::uint64_t> rawNonNegativeInteger(std::string_view raw) noexcept {
  if (raw.empty() ||
      !std::all_of(raw.begin(), raw.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  if (raw.size() > 1 && raw[0] == '0') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), value);
  if (ec != std::errc() || end != raw.data() + raw.size()) return std::nullopt;
  return value;
}

// The captured stdout plus stderr bytes a Bash result states, or nothing.
std::optional<std::uint64_t> bashCapturedBytes(std::string_view text) noexcept {
  if (text.substr(0, kBashMarkerWindow).find(kBashResultMarker) == std::string_view::npos) {
    return std::nullopt;
  }
  std::optional<std::uint64_t> sum;
  for (std::string_view name :
       {std::string_view("stdout_captured_bytes"), std::string_view("stderr_captured_bytes")}) {
    auto raw = jsonscan::rawField(text, name);
    if (!raw) continue;
    if (auto value = rawNonNegativeInteger(*raw)) sum = saturatingAdd(sum.value_or(0), *value);
  }
  return sum;
}

bool isJsonResult(std::string_view text) {
  if (text.starts_with(kProjectionPrefix)) {
    auto parsed = parseJson(text);
    if (!parsed) return false;
    const Value* media = member(parsed->root, "media_type");
    return media != nullptr && media->kind == Kind::string &&
           std::string_view(media->text).starts_with(kJsonMediaType);
  }
  return parseJson(text).has_value();
}

std::string_view mediaTypeOf(MediaKind kind) noexcept {
  switch (kind) {
    case MediaKind::json:
      return kJsonMediaType;
    case MediaKind::binary:
      return kBinaryMediaType;
    case MediaKind::text:
      break;
  }
  return kTextMediaType;
}

// The preview budget that goes with an inline threshold.
std::uint64_t previewBudgetFor(std::uint64_t threshold, std::uint64_t perResultLimit,
                               std::uint64_t previewBudget) noexcept {
  if (threshold >= perResultLimit) return previewBudget;
  return std::min(previewBudget, floorSub(threshold, kProjectionOverheadBytes));
}

// Reads the whole artifact in pieces of ReadArtifact's largest read; nothing
// when any piece fails or the artifact is not `size` bytes long.
std::optional<std::string> readWholeArtifact(std::string_view root,
                                             const ArtifactReference& reference) {
  std::string whole;
  while (whole.size() < reference.originalBytes) {
    auto range =
        artifacts::readArtifactRange(root, reference.artifactId, whole.size(), kReadLimitMax);
    if (!range) {
      if (range.error() == Error::OutOfMemory) throw std::bad_alloc();
      return std::nullopt;
    }
    if (range->bytes.empty() || range->totalSize != reference.originalBytes) return std::nullopt;
    whole.append(range->bytes);
  }
  return whole;
}

// One artifact range, or nothing when it cannot be read.
std::optional<std::string> readPiece(std::string_view root, std::string_view id,
                                     std::uint64_t offset, std::uint64_t limit) {
  auto range = artifacts::readArtifactRange(root, id, offset, limit);
  if (!range) {
    if (range.error() == Error::OutOfMemory) throw std::bad_alloc();
    return std::nullopt;
  }
  return std::move(range->bytes);
}

// Grows an earlier projection again, or puts its output back inline.
void regrow(std::string& text, std::string_view root, std::uint64_t threshold,
            std::uint64_t preview, std::uint64_t headRead, std::uint64_t tailRead,
            ProjectionStats& stats) {
  auto parsed = parseJson(text);
  if (!parsed) return;
  auto reference = referenceOf(parsed->root);
  if (!reference) return;
  const std::uint64_t oldPreview =
      saturatingAdd(positiveMember(parsed->root, "preview_head_bytes"),
                    positiveMember(parsed->root, "preview_tail_bytes"));

  if (reference->captureComplete && reference->originalBytes <= threshold) {
    if (auto whole = readWholeArtifact(root, *reference)) {
      text = std::move(*whole);
      ++stats.regrown;
      ++stats.reinlined;
      return;
    }
  }
  if (oldPreview > preview || preview <= 3) return;

  auto head = readPiece(root, reference->artifactId, 0, headRead);
  if (!head) return;
  std::string tail;
  const std::uint64_t tailOffset = floorSub(reference->originalBytes, tailRead);
  if (headRead < preview && tailOffset >= head->size()) {
    auto piece = readPiece(root, reference->artifactId, tailOffset, tailRead);
    if (!piece) return;
    tail = std::move(*piece);
  }
  const bool asText = isPreviewText(*head) && isPreviewText(tail);
  auto rendered = renderArtifactProjection(*reference, *head, tail, preview, asText);
  if (!rendered) throw std::bad_alloc();
  if (rendered->previewedBytes > oldPreview) {
    text = std::move(rendered->json);
    ++stats.regrown;
  }
}

struct SlotFacts {
  bool image = false;
  bool exempt = false;
  bool json = false;
};

// spillResult, its only failure (OutOfMemory) thrown on.
void spillOrThrow(std::string& text, bool isJson, std::string_view root, ProjectionStats& stats,
                  std::uint64_t previewBudget, bool turnFlag) {
  if (!spillResult(text, isJson, root, stats, previewBudget, turnFlag)) throw std::bad_alloc();
}

// "original_bytes" of an artifact projection; OutOfMemory is thrown on.
std::optional<std::uint64_t> projectedOriginalBytes(std::string_view text) {
  if (!text.starts_with(kArtifactProjectionPrefix)) return std::nullopt;
  auto parsed = parseJson(text);
  if (!parsed) return std::nullopt;
  return nonNegativeInteger(member(parsed->root, "original_bytes"));
}

ProjectionStats project(std::span<ResultSlot> slots, const ProjectionBudget& budget) {
  const std::uint64_t perResult = budget.perResultLimit;
  const std::uint64_t turnLimit = budget.turnLimit;
  const std::uint64_t previewBudget = budget.previewBudgetPresent
                                          ? budget.previewBudget
                                          : floorSub(perResult, kProjectionOverheadBytes);
  const std::string_view root = budget.root;
  ProjectionStats stats;
  const std::size_t n = slots.size();

  const auto textOf = [&slots](std::size_t i) -> std::string& { return *slots[i].text; };
  const auto isReadArtifact = [&slots](std::size_t i) {
    return slots[i].toolName == kReadArtifactTool;
  };
  std::vector<bool> image(n);
  for (std::size_t i = 0; i < n; ++i) image[i] = content::parseImageBlock(textOf(i)).has_value();

  // 1 and 2: earlier projections grow again under the threshold the turn
  // allows them.
  if (!root.empty() && n != 0) {
    std::vector<SizedResult> sized(n);
    std::uint64_t base = 0;
    bool foundProjection = false;
    for (std::size_t i = 0; i < n; ++i) {
      const std::string& text = textOf(i);
      sized[i].size = text.size();
      if (!slots[i].isError && !isReadArtifact(i) && text.starts_with(kArtifactProjectionPrefix)) {
        if (auto original = projectedOriginalBytes(text)) {
          sized[i].size = *original;
          foundProjection = true;
        }
      }
      sized[i].exempt =
          image[i] || slots[i].isError || isReadArtifact(i) ||
          (text.starts_with(kProjectionPrefix) && !text.starts_with(kArtifactProjectionPrefix));
      if (sized[i].exempt) base = saturatingAdd(base, image[i] ? kImageInlineBytes : text.size());
    }
    const std::uint64_t threshold =
        foundProjection ? inlineThreshold(sized, base, turnLimit, perResult, previewBudget)
                        : perResult;
    const std::uint64_t preview = previewBudgetFor(threshold, perResult, previewBudget);
    const std::uint64_t capped = std::min(preview, kRegrowPreviewCap);
    const std::uint64_t headRead = std::min(capped / 4 * 3, kReadLimitMax);
    const std::uint64_t tailRead = std::min(capped - headRead, kReadLimitMax);

    for (std::size_t i = 0; i < n; ++i) {
      if (slots[i].isError || isReadArtifact(i) ||
          !textOf(i).starts_with(kArtifactProjectionPrefix))
        continue;
      regrow(textOf(i), root, threshold, preview, headRead, tailRead, stats);
      if (!textOf(i).starts_with(kProjectionPrefix))
        image[i] = content::parseImageBlock(textOf(i)).has_value();
    }
  }

  // 3: counting and classification.
  std::vector<SlotFacts> facts(n);
  std::uint64_t base = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& text = textOf(i);
    if (auto original = projectedOriginalBytes(text)) {
      stats.raw = saturatingAdd(stats.raw, *original);
      stats.artifactBytes = saturatingAdd(stats.artifactBytes, *original);
      ++stats.spills;
    } else if (auto captured = bashCapturedBytes(text)) {
      stats.raw = saturatingAdd(stats.raw, *captured);
    } else {
      stats.raw = saturatingAdd(stats.raw, text.size());
    }
    facts[i].json = isJsonResult(text);
    if (facts[i].json) ++stats.jsonResults;
    facts[i].image = image[i];
    facts[i].exempt =
        image[i] || slots[i].isError || text.starts_with(kProjectionPrefix) || isReadArtifact(i);
    if (facts[i].exempt) base = saturatingAdd(base, image[i] ? kImageInlineBytes : text.size());
  }

  // 4: images over the image budget are spilled, the longest first, with
  // empty previews. An error's text is never projected.
  const auto spillableImage = [&](std::size_t i) { return facts[i].image && !slots[i].isError; };
  std::uint64_t imageBytes = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (spillableImage(i)) imageBytes = saturatingAdd(imageBytes, textOf(i).size());
  }
  while (imageBytes > budget.imageBudget) {
    std::optional<std::size_t> longest;
    for (std::size_t i = 0; i < n; ++i) {
      if (spillableImage(i) && (!longest || textOf(i).size() > textOf(*longest).size()))
        longest = i;
    }
    if (!longest) break;
    const std::size_t i = *longest;
    const std::uint64_t length = textOf(i).size();
    spillOrThrow(textOf(i), facts[i].json, root, stats, 0, false);
    ++stats.imageSpills;
    facts[i].image = false;
    base = saturatingAdd(floorSub(base, kImageInlineBytes), textOf(i).size());
    imageBytes = floorSub(imageBytes, length);
  }

  // 5: images are never projected for size; count those over the limit.
  for (std::size_t i = 0; i < n; ++i) {
    if (facts[i].image && textOf(i).size() > perResult) ++stats.imageExempt;
  }

  // 6: spilling for size.
  {
    std::vector<SizedResult> sized(n);
    for (std::size_t i = 0; i < n; ++i) sized[i] = SizedResult{textOf(i).size(), facts[i].exempt};
    const std::uint64_t threshold =
        inlineThreshold(sized, base, turnLimit, perResult, previewBudget);
    const std::uint64_t preview = previewBudgetFor(threshold, perResult, previewBudget);
    const std::uint64_t cut = std::max(saturatingAdd(preview, kProjectionOverheadBytes), threshold);
    const bool forTurn = threshold < perResult;
    for (std::size_t i = 0; i < n; ++i) {
      if (facts[i].exempt || textOf(i).size() <= cut) continue;
      spillOrThrow(textOf(i), facts[i].json, root, stats, preview, forTurn);
    }
  }

  // 7: what the turn carries now.
  std::uint64_t inlineBytes = 0;
  for (std::size_t i = 0; i < n; ++i) {
    stats.projected = saturatingAdd(stats.projected, textOf(i).size());
    inlineBytes = saturatingAdd(inlineBytes, facts[i].image ? kImageInlineBytes : textOf(i).size());
  }
  stats.budgetExhausted = inlineBytes > turnLimit;

  // 8: the store's size as publication last counted it.
  if (!root.empty()) {
    std::string shaDirectory = artifacts::shaDirPath(root);
    if (shaDirectory.size() < kStorePathBuffer) {
      if (auto used = artifacts::cachedStoreBytes(shaDirectory)) stats.sessionArtifactBytes = *used;
    }
  }
  return stats;
}

}  // namespace

// ---------------------------------------------------------------------------
// Codes, tests and lengths

std::string_view storageErrorCode(Error error) noexcept {
  switch (error) {
    case Error::ArtifactPathSymlink:
    case Error::ArtifactDirectoryUnsafe:
    case Error::ArtifactDirectoryUntrusted:
    case Error::ArtifactUnsafeFile:
      return "artifact_store_unsafe";
    case Error::SessionQuotaExceeded:
      return "artifact_session_quota_exceeded";
    case Error::ArtifactRootUnavailable:
      return "artifact_store_unavailable";
    case Error::ArtifactTooLarge:
      return "artifact_too_large";
    default:
      return "artifact_persist_failed";
  }
}

bool isPreviewText(std::string_view bytes) noexcept {
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 && b != '\t' && b != '\n' && b != '\r') return false;
  }
  return text::isValidUtf8(bytes);
}

std::uint64_t encodedPreviewLength(std::string_view bytes, bool base64) noexcept {
  if (base64) return (static_cast<std::uint64_t>(bytes.size()) + 2) / 3 * 4;
  std::uint64_t sum = 0;
  for (char c : bytes) sum = saturatingAdd(sum, escapedLength(static_cast<unsigned char>(c)));
  return sum;
}

std::size_t previewByteBudget(std::string_view bytes, std::uint64_t budget, bool base64) noexcept {
  if (base64)
    return static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), budget / 4 * 3));
  std::uint64_t sum = 0;
  std::size_t start = bytes.size();
  while (start > 0) {
    const std::uint64_t next = sum + escapedLength(static_cast<unsigned char>(bytes[start - 1]));
    if (next > budget) break;
    sum = next;
    --start;
  }
  while (start < bytes.size() && isContinuation(static_cast<unsigned char>(bytes[start]))) ++start;
  return bytes.size() - start;
}

// ---------------------------------------------------------------------------
// Writers

void writeProjectionHeader(std::string& out, std::string_view artifactId,
                           std::string_view mediaType, std::uint64_t originalBytes,
                           std::string_view digest, bool captureComplete) {
  out.append(kArtifactProjectionPrefix);
  out.append(",\"artifact_id\":");
  appendQuoted(out, artifactId);
  out.append(",\"media_type\":");
  appendQuoted(out, mediaType);
  out.append(",\"original_bytes\":");
  appendDecimal(out, originalBytes);
  out.append(",\"sha256\":");
  appendQuoted(out, digest);
  out.append(captureComplete ? ",\"capture_complete\":true" : ",\"capture_complete\":false");
  out.append(",\"recoverable\":true");
}

void writePreviewValue(std::string& out, std::string_view bytes, bool text) {
  if (text) {
    appendQuoted(out, bytes);
    return;
  }
  out.push_back('"');
  appendBase64(out, bytes);
  out.push_back('"');
}

void writePreviewCounts(std::string& out, std::uint64_t headBytes, std::uint64_t tailBytes,
                        std::uint64_t omitted) {
  out.append(",\"preview_head_bytes\":");
  appendDecimal(out, headBytes);
  out.append(",\"preview_tail_bytes\":");
  appendDecimal(out, tailBytes);
  out.append(",\"omitted_bytes\":");
  appendDecimal(out, omitted);
}

void writePreviewMembers(std::string& out, std::string_view head, std::string_view tail,
                         std::uint64_t omitted, bool text) {
  out.append(text ? ",\"preview_encoding\":\"utf-8\"" : ",\"preview_encoding\":\"base64\"");
  out.append(",\"preview_head\":");
  writePreviewValue(out, head, text);
  out.append(",\"preview_tail\":");
  writePreviewValue(out, tail, text);
  writePreviewCounts(out, head.size(), tail.size(), omitted);
}

void writeInlinePreviews(std::string& out, std::string_view output, std::uint64_t budget) {
  const bool text = isPreviewText(output);
  const HeadChoice head = chooseHead(output, budget, !text);
  const std::string_view rest = output.substr(head.bytes);
  const std::size_t tailBytes =
      previewByteBudget(rest, floorSub(budget, head.encodedLength), !text);
  const std::string_view tail = rest.substr(rest.size() - tailBytes);
  writePreviewMembers(out, output.substr(0, head.bytes), tail, rest.size() - tailBytes, text);
}

// ---------------------------------------------------------------------------
// Reading projections

std::optional<ArtifactReference> readArtifactReference(std::string_view json) {
  auto parsed = parseCanonicalJson(json);
  if (!parsed) return std::nullopt;
  return referenceOf(parsed->root);
}

std::optional<std::uint64_t> readProjectedOriginalBytes(std::string_view text) {
  try {
    return projectedOriginalBytes(text);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

// ---------------------------------------------------------------------------
// Rendering

std::expected<RenderedProjection, Error> renderArtifactProjection(
    const ArtifactReference& reference, std::string_view headBytes, std::string_view tailBytes,
    std::uint64_t budget, bool text) {
  try {
    const HeadChoice head = chooseHead(headBytes, budget, !text);
    const std::size_t tailCount =
        previewByteBudget(tailBytes, floorSub(budget, head.encodedLength), !text);
    const std::uint64_t omitted =
        floorSub(floorSub(reference.originalBytes, head.bytes), tailCount);
    RenderedProjection rendered;
    writeProjectionHeader(rendered.json, reference.artifactId, reference.mediaType,
                          reference.originalBytes, reference.sha256, reference.captureComplete);
    writePreviewMembers(rendered.json, headBytes.substr(0, head.bytes),
                        tailBytes.substr(tailBytes.size() - tailCount), omitted, text);
    rendered.json.append(kReadMember);
    rendered.previewedBytes = head.bytes + tailCount;
    return rendered;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<std::string, Error> renderPreviewProjection(const ArtifactDescription& description) {
  try {
    const artifacts::PreviewWindow empty;
    const artifacts::PreviewWindow& window = description.preview ? *description.preview : empty;
    const std::string_view head = window.headView();
    const std::uint64_t afterHead = floorSub(window.total, window.headLength);
    const auto tailCount =
        static_cast<std::size_t>(std::min<std::uint64_t>(window.tailLength, afterHead));
    const std::string_view fullTail = window.tailView();
    const std::string_view tail = fullTail.substr(fullTail.size() - tailCount);
    const bool text = isPreviewText(head) && isPreviewText(tail);
    std::string out;
    writeProjectionHeader(out, description.artifactId, mediaTypeOf(description.mediaKind),
                          description.originalBytes, description.sha256,
                          description.captureComplete);
    writePreviewMembers(out, head, tail, afterHead - tailCount, text);
    out.append(kReadMember);
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<ExternalResult, Error> projectExternalResult(const ToolOutcome& outcome) {
  ExternalResult result;
  switch (outcome.resultKind) {
    case ResultKind::publishedArtifact:
    case ResultKind::stagedArtifact: {
      const artifacts::OutputSlot& slot = outcome.outputSpools.slots[0];
      if (outcome.outputSpools.count == 0 || !slot.present) break;  // nothing to describe: the text
      try {
        const std::string id = std::string(artifacts::kArtifactIdPrefix) + slot.staged.sha256;
        ArtifactDescription description{slot.staged.bytesWritten, id,
                                        slot.staged.sha256,       slot.captureComplete,
                                        &slot.staged.preview,     slot.mediaKind};
        auto rendered = renderPreviewProjection(description);
        if (!rendered) return std::unexpected(rendered.error());
        result.owned = std::move(*rendered);
        result.isOwned = true;
        return result;
      } catch (const std::bad_alloc&) {
        return std::unexpected(Error::OutOfMemory);
      }
    }
    case ResultKind::errorText:
      result.borrowed = outcome.resultText;
      result.isError = true;
      return result;
    case ResultKind::text:
      break;
  }
  result.borrowed = outcome.resultText;
  return result;
}

// ---------------------------------------------------------------------------
// Thresholds and spills

std::uint64_t inlineThreshold(std::span<const SizedResult> results, std::uint64_t base,
                              std::uint64_t turnLimit, std::uint64_t perResultLimit,
                              std::uint64_t previewBudget) noexcept {
  const auto total = [&](std::uint64_t threshold) {
    const std::uint64_t projectedCost = saturatingAdd(
        previewBudgetFor(threshold, perResultLimit, previewBudget), kProjectionOverheadBytes);
    std::uint64_t sum = base;
    for (const SizedResult& r : results) {
      if (r.exempt) continue;
      sum = saturatingAdd(sum, r.size <= threshold ? r.size : std::min(r.size, projectedCost));
    }
    return sum;
  };
  if (total(perResultLimit) <= turnLimit) return perResultLimit;
  if (perResultLimit == 0) return 0;
  std::uint64_t lo = 0;
  std::uint64_t hi = perResultLimit;
  while (lo < hi) {
    const std::uint64_t mid = lo + (hi - lo + 1) / 2;
    if (total(mid) <= turnLimit) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return lo;
}

std::expected<void, Error> spillResult(std::string& text, bool isJson, std::string_view root,
                                       ProjectionStats& stats, std::uint64_t previewBudget,
                                       bool turnFlag) {
  try {
    const std::string_view mediaType = isJson ? kJsonMediaType : kTextMediaType;
    std::expected<artifacts::PublishedArtifact, Error> published =
        std::unexpected(Error::ArtifactRootUnavailable);
    {
      auto spool = artifacts::Spool::create(root);
      if (!spool) {
        published = std::unexpected(spool.error());
      } else if (auto appended = spool->append(text); !appended) {
        published = std::unexpected(appended.error());
      } else if (auto staged = spool->finish(); !staged) {
        published = std::unexpected(staged.error());
      } else {
        published = artifacts::publishBlob(*staged);
      }
    }

    std::string projection;
    if (published) {
      writeProjectionHeader(projection, published->artifactId, mediaType, text.size(),
                            published->sha256, true);
      writeInlinePreviews(projection, text, previewBudget);
      projection.append(kReadMember);
      ++stats.spills;
      stats.artifactBytes = saturatingAdd(stats.artifactBytes, text.size());
    } else {
      if (published.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
      auto hasher = Sha256::create();
      if (!hasher) return std::unexpected(hasher.error());
      hasher->update(text);
      const std::string digest = artifacts::digestHex(hasher->finish());
      projection.append(kProjectionPrefix);
      projection.append("\"fallback\",\"artifact_id\":null,\"media_type\":");
      appendQuoted(projection, mediaType);
      projection.append(",\"original_bytes\":");
      appendDecimal(projection, text.size());
      projection.append(",\"sha256\":\"");
      projection.append(digest);
      projection.append("\",\"capture_complete\":true,\"recoverable\":false,\"storage_error\":\"");
      projection.append(storageErrorCode(published.error()));
      projection.push_back('"');
      writeInlinePreviews(projection, text, previewBudget);
      projection.push_back('}');
      ++stats.fallback;
      if (isJson) ++stats.jsonFallbacks;
    }
    text = std::move(projection);
    if (turnFlag) ++stats.turnSpills;
    return {};
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<ProjectionStats, Error> projectToolResult(std::span<ResultSlot> slots,
                                                        const ProjectionBudget& budget) {
  try {
    return project(slots, budget);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace varnell::tools::projection
