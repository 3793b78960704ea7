// The Messages-API request body: one model request turned into compact JSON
// (no whitespace, members in a fixed order, every string quoted by
// json::appendQuoted), with what differs between model families delegated to
// a request dialect. The tool-definition and schema writers and the image
// omission text are shared with the other providers' body writers.
//
// Allocation failure throws std::bad_alloc; the writers report only the
// failures named below.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.hpp"
#include "engine/base/text.hpp"
#include "engine/base/tool_digest.hpp"
#include "engine/providers/dialect.hpp"
#include "engine/providers/provider.hpp"

namespace varnell::provider {

// The prompt-cache mark written once at the top level of the body.
struct CacheControl {
  std::string type;  // "ephemeral"
  std::optional<std::string> ttl;
  bool present = false;
};

// One model request as the body writers read it. The messages, system text
// and tools are borrowed and only read.
struct ModelRequest {
  std::string model;
  Messages messages;
  std::optional<std::string_view> system;  // absent and empty both write none
  std::optional<Tools> tools;              // absent: no "tools"; empty: "tools":[]
  ToolChoice toolChoice;                   // the name is written when not empty
  CacheControl cacheControl;
  std::uint32_t maxTokens = 0;
  bool stream = true;
  ReasoningEffort effort;
};

// The shared prompt-cache mark: type "ephemeral", no ttl, present.
CacheControl defaultCacheControl();

}  // namespace varnell::provider

namespace varnell::anthropic {

// What the body writer tells about images held in tool results. The caller
// starts it at zero; the writer adds to it, also before a failure.
struct BodyReport {
  std::uint64_t toolResultImages = 0;
  std::uint64_t omittedImages = 0;
  // tool_use ids (borrowed from the messages) whose image was replaced by
  // the omission text.
  std::vector<std::string_view> omittedToolUseIds;
};

}  // namespace varnell::anthropic

namespace varnell::provider {

// One streaming model request whose body is written once per attempt and
// then serves everything that needs it: the token estimate, the durable
// budget's estimate (the body's length), the attempt report's digest and
// size, and the send. The caller sets the request, the provider writes the
// body (ProviderInterface::prepareStream) exactly as its stream sends it,
// and the stream (streamPrepared) sends those bytes, writing them again only
// when what they were written for no longer holds (the endpoint stopped
// taking the prompt-cache mark, or its model changed meanwhile).
//
// Kept by the caller from one request to the next. Its buffer keeps its
// capacity, so no request grows it again; and when the caller says the
// request's first messages are those of the request before (a repaired list
// that only grew, conversation::RequestList), their part of the body stays
// as it is, with its tally, and the digest resumes from where they end: a
// request then costs what its conversation added, not its length. Used by
// one thread at a time.
class PreparedRequest {
 public:
  PreparedRequest();
  ~PreparedRequest();
  PreparedRequest(const PreparedRequest&) = delete;
  PreparedRequest& operator=(const PreparedRequest&) = delete;

  // A new request (as ModelRequest reads the members; an empty override
  // means the provider's current model); its texts are borrowed until it has
  // been sent. `keptMessages`: how many leading messages are those of the
  // request set before, borrowing the same texts. Forgets the body written
  // for the request before, but not what of it can stay.
  void setRequest(Messages messages, std::optional<std::string_view> system,
                  std::optional<Tools> tools, std::string_view modelOverride, ToolChoice toolChoice,
                  std::size_t keptMessages = 0);
  // Replaces the tools of the request set (before its body is written).
  void setTools(std::optional<Tools> tools);

  Messages messages() const noexcept { return messages_; }
  std::optional<std::string_view> system() const noexcept { return system_; }
  std::optional<Tools> tools() const noexcept { return tools_; }
  std::string_view modelOverride() const noexcept { return modelOverride_; }
  const ToolChoice& toolChoice() const noexcept { return toolChoice_; }

  // --- The body, once written.
  bool written() const noexcept { return written_; }
  std::string_view body() const noexcept;
  // The model, output limit and prompt-cache mark it was written with.
  const std::string& model() const noexcept { return form_.model; }
  std::uint32_t maxTokens() const noexcept { return form_.maxTokens; }
  bool cacheMark() const noexcept { return cacheMark_; }
  // The body's tally for the token estimate, with every image counted as
  // the text that stands for it (an image block as the text block
  // "[image]", a tool result holding an image with the content
  // "[image tool result]", an image moved after the tool results not at
  // all), and the number of images so counted.
  const text::Tally& estimateTally() const noexcept { return estimateTally_; }
  std::uint64_t images() const noexcept { return images_; }
  // The writer's report of the images held in tool results.
  const anthropic::BodyReport& report() const noexcept { return report_; }
  // SHA-256 of the body; null when it could not be computed (out of
  // memory).
  const tools::Digest* sha256() const noexcept { return digest_ ? &*digest_ : nullptr; }

  // --- For the body writer (anthropic::writeRequestBody).
  // What the bytes of a message depend on besides the message: the head
  // before the messages (model, output limit) and how blocks are written
  // (the model's traits and the dialect's image writer).
  struct Form {
    std::string model;
    std::uint32_t maxTokens = 0;
    dialect::ModelTraits traits;
    decltype(dialect::Dialect::writeImage) writeImage = nullptr;
    void* dialectContext = nullptr;
    bool operator==(const Form&) const = default;
  };
  // How many leading messages of the body before can stay for a body of
  // this form: at most the kept messages of the request.
  std::size_t reusableMessages(const Form& form) const noexcept;
  // The buffer cut back to the head and the first `keep` messages (to
  // nothing when 0), with the report as it stood there; the writer appends
  // the rest.
  text::Buffer& beginBody(std::size_t keep);
  anthropic::BodyReport& reportForWriting() noexcept { return report_; }
  // The head was written (after beginBody(0)).
  void headWritten();
  // One more message was written, ending at the buffer's end, with the
  // tally of its bytes and the images it counted.
  void messageWritten(const text::Tally& tally, std::uint64_t images);
  // The body is complete; its messages array closes at `messagesEnd`.
  void finishBody(const Form& form, bool cacheMark, std::size_t messagesEnd);

 private:
  // Where a message of the body ends, and what the body holds up to there.
  struct Boundary {
    std::size_t end = 0;
    text::Tally tally;  // of the messages so far, images counted as their stand-ins
    std::uint64_t images = 0;
    std::uint64_t toolResultImages = 0;  // the report's counts
    std::uint64_t omittedImages = 0;
    std::size_t omittedIds = 0;
  };
  struct Checkpoint;
  void computeDigest();

  Messages messages_;
  std::optional<std::string_view> system_;
  std::optional<Tools> tools_;
  std::string_view modelOverride_;
  ToolChoice toolChoice_;
  std::size_t keptMessages_ = 0;

  text::Buffer buffer_;
  bool written_ = false;   // the buffer holds the body of the request set
  bool complete_ = false;  // the buffer holds a whole body (of some request)
  Form form_;
  bool cacheMark_ = false;
  text::Tally headTally_;
  std::vector<Boundary> boundaries_;
  text::Tally estimateTally_;
  std::uint64_t images_ = 0;
  anthropic::BodyReport report_;
  std::optional<tools::Digest> digest_;
  // Hashers fed with the body up to the end of one of its last messages, by
  // ascending message.
  std::vector<Checkpoint> checkpoints_;
};

}  // namespace varnell::provider

namespace varnell::anthropic {

// The required-first tool of a tool list and whether a Skill tool is
// offered. The texts are borrowed from the tool definitions.
struct ToolScan {
  std::string_view name;
  std::optional<std::string_view> argumentKey;    // absent when the tool's key is empty
  std::optional<std::string_view> argumentValue;  // absent when the tool's value is empty
  bool done = false;    // bit 0 of the tool's required-first option byte
  bool single = false;  // exactly one tool carries the required-first marker
  bool hasSkill = false;
};

// The body of one Messages-API call. Fails with ImageInputUnsupported when an
// image block is to be sent to a model whose traits refuse image input (or
// whose dialect declines to write it), or with the error of a dialect
// operation. Images held in tool results never fail the body: they are moved
// after the tool results, kept inline, or replaced by the omission text.
std::expected<std::string, Error> writeRequestBody(const provider::ModelRequest& request,
                                                   const dialect::Dialect& dialect,
                                                   BodyReport& report);
// The same body written into a prepared request (its report cleared first),
// with the tally, image count and digest the request keeps. On failure the
// request holds no body.
std::expected<void, Error> writeRequestBody(const provider::ModelRequest& request,
                                            const dialect::Dialect& dialect,
                                            provider::PreparedRequest& into);

// How many bodies the writers above have written in this process.
std::uint64_t requestBodiesWritten() noexcept;

// A tool entry. A server tool takes the form of writeServerToolDefinition;
// any other is
//   {"name":N,"description":D,"input_schema":S}   (description always)
// with S written from its InputSchema, or, for a host tool, from the host's
// schema text rewritten compact in the same member order (type, properties,
// required, additionalProperties).
void writeToolDefinition(const tools::ToolDefinition& tool, text::Buffer& out);
// The entry of a tool the server itself implements: {"type":T,"name":N} plus
// "description" only when it is not empty; no input schema.
void writeServerToolDefinition(std::string_view type, std::string_view name,
                               std::string_view description, text::Buffer& out);
// {"type":T,"properties":{...}} ("properties":{} without a property list),
// then "required" whenever the list is present (even empty), then
// "additionalProperties" when present.
void writeJsonSchema(const tools::InputSchema& schema, text::Buffer& out);
// "name":{"type":T, description, items, properties, enum}.
void writeSchemaProperty(const tools::ToolProperty& property, text::Buffer& out);
// ,"required":[...] for a list with names; nothing for an absent or empty
// list.
void writeRequiredList(const std::optional<std::vector<std::string>>& names, text::Buffer& out);
// "[image (" media type ") was read successfully but omitted: this model
// does not support image input]", unquoted.
void imageOmittedText(std::string_view mediaType, text::Buffer& out);

// The tool scan of a tool list; absent or empty gives all flags clear.
ToolScan scanTools(const std::optional<provider::Tools>& tools);

}  // namespace varnell::anthropic

namespace varnell::conversation {

// Whether the scan's required-first tool has already succeeded: a tool_use
// of that tool (with the scan's argument, when it names both key and value)
// in a message that is not the last, answered by a later message's
// tool_result with the same id and is_error clear.
bool findToolResult(provider::Messages messages, const anthropic::ToolScan& scan);

}  // namespace varnell::conversation
