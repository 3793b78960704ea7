#include "engine/interface/host_tools.hpp"

#include <algorithm>
#include <array>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/panic.hpp"
#include "engine/base/text.hpp"

namespace varnell::tools {

namespace {

constexpr std::array<std::string_view, 17> kCoreTools = {
    "SpawnTeammate", "SendMessage", "TeamCreate",      "TeamDelete", "Read",      "Write",
    "Edit",          "Bash",        "BashOutput",      "KillShell",  "WebSearch", "WebFetch",
    "ReadArtifact",  "ExecuteCode", "AskUserQuestion", "Glob",       "Grep"};

bool isEmpty(const HostResultV1& record) noexcept {
  return record.ptr == nullptr && record.len == 0;
}

// Hands a refused result back; an empty one owns nothing.
void handBack(const HostToolAdapter& adapter, HostResultV1& record) noexcept {
  if (!isEmpty(record)) releaseHostResult(adapter, &record);
}

HostCallV1 makeCallRecord(const HostInvocation& invocation,
                          const std::array<std::uint64_t, 3>& block) {
  HostCallV1 call{};
  call.struct_size = sizeof(HostCallV1);
  call.invocation_word5 = invocation.word5;
  call.invocation_word1 = invocation.word1;
  call.invocation_block = block.data();
  call.invocation_block_size = sizeof block;
  return call;
}

const std::uint8_t* argumentsPointer(std::string_view arguments) noexcept {
  return arguments.empty() ? nullptr : reinterpret_cast<const std::uint8_t*>(arguments.data());
}

static_assert(sizeof(HostCallV1) == 56);
static_assert(sizeof(HostChunkSinkV1) == 56);
static_assert(sizeof(HostToolV1) == 96);

}  // namespace

// Fills outcomes; a friend of AdapterOutcome.
struct HostOutcomeAccess {
  static AdapterOutcome make(AdapterOutcome::Kind kind, bool hostStatus, bool emptyText) {
    AdapterOutcome out;
    out.kind_ = kind;
    out.hostStatus_ = hostStatus;
    out.hasText_ = emptyText;
    return out;
  }
  static AdapterOutcome borrow(const HostToolAdapter& adapter, std::uint32_t status,
                               const HostResultV1& record) {
    AdapterOutcome out;
    out.kind_ = static_cast<AdapterOutcome::Kind>(status);
    out.hostStatus_ = status != 0;
    out.hasText_ = true;
    out.context_ = adapter.context;
    out.release_ = adapter.release;
    out.record_ = record;
    out.owned_ = true;
    return out;
  }
  static AdapterOutcome streamSuccess(std::uint32_t streamStatus) {
    AdapterOutcome out;
    out.kind_ = AdapterOutcome::success;
    out.streamStatus_ = streamStatus;
    return out;
  }

  // The rules shared by both kinds of tool for a status and result.
  static AdapterOutcome judge(const HostToolAdapter& adapter, std::uint32_t status,
                              HostResultV1& record) {
    using Kind = AdapterOutcome::Kind;
    if (status >= 3) {
      handBack(adapter, record);
      return make(AdapterOutcome::failure, false, false);
    }
    bool hostStatus = status != 0;
    if ((record.ptr == nullptr) != (record.len == 0)) {
      handBack(adapter, record);
      return make(hostStatus ? static_cast<Kind>(status) : AdapterOutcome::failure, hostStatus,
                  false);
    }
    if (isEmpty(record)) return make(static_cast<Kind>(status), hostStatus, status == 0);
    if (record.len > kMaxHostResultBytes ||
        !text::isValidUtf8(std::string_view(reinterpret_cast<const char*>(record.ptr), record.len))) {
      handBack(adapter, record);
      return make(status == 2 ? AdapterOutcome::hostStatus2 : AdapterOutcome::hostStatus1,
                  hostStatus, false);
    }
    return borrow(adapter, status, record);
  }
};

bool isCoreTool(std::string_view name) noexcept {
  return std::find(kCoreTools.begin(), kCoreTools.end(), name) != kCoreTools.end();
}

void releaseHostResult(const HostToolAdapter& adapter, HostResultV1* record) noexcept {
  if (record == nullptr) return;
  adapter.release(adapter.context, record);
}

AdapterOutcome::AdapterOutcome(AdapterOutcome&& other) noexcept
    : kind_(other.kind_),
      hostStatus_(other.hostStatus_),
      hasText_(other.hasText_),
      streamStatus_(other.streamStatus_),
      context_(other.context_),
      release_(other.release_),
      record_(other.record_),
      owned_(std::exchange(other.owned_, false)) {
  other.hasText_ = false;
}

AdapterOutcome& AdapterOutcome::operator=(AdapterOutcome&& other) noexcept {
  if (this != &other) {
    release();
    kind_ = other.kind_;
    hostStatus_ = other.hostStatus_;
    hasText_ = std::exchange(other.hasText_, false);
    streamStatus_ = other.streamStatus_;
    context_ = other.context_;
    release_ = other.release_;
    record_ = other.record_;
    owned_ = std::exchange(other.owned_, false);
  }
  return *this;
}

void AdapterOutcome::release() noexcept {
  if (!owned_) return;
  owned_ = false;
  hasText_ = false;
  release_(context_, &record_);
  record_ = HostResultV1{};
}

std::uint32_t hostChunkSink(void* sinkState, const std::uint8_t* chunk,
                            std::uint64_t chunkLength) noexcept {
  if (sinkState == nullptr) return 3;
  if (chunk == nullptr && chunkLength != 0) return 3;
  auto* state = static_cast<ChunkSinkState*>(sinkState);
  if (chunkLength > kHostChunkSinkCap - state->total_) return 2;
  std::string_view bytes =
      chunkLength == 0 ? std::string_view()
                       : std::string_view(reinterpret_cast<const char*>(chunk), chunkLength);
  std::expected<void, Error> taken;
  try {
    taken = state->take(bytes);
  } catch (...) {
    return 3;
  }
  if (taken) {
    state->total_ += chunkLength;
    return 0;
  }
  switch (taken.error()) {
    case Error::Aborted:
      return 1;
    case Error::ArtifactTooLarge:
      return 2;
    case Error::ArtifactSinkClosed:
      return 4;
    default:
      return 3;
  }
}

AdapterOutcome hostToolExecute(const HostToolAdapter& adapter, const HostInvocation& invocation,
                               std::string_view argumentsJson) {
  if (adapter.execute == nullptr || adapter.release == nullptr) {
    panic("host tool adapter without execute or release");
  }
  const std::array<std::uint64_t, 3> block = {invocation.word2, invocation.word3, invocation.word4};
  const HostCallV1 call = makeCallRecord(invocation, block);
  HostResultV1 record{};
  std::uint32_t status = adapter.execute(adapter.context, &call, argumentsPointer(argumentsJson),
                                         argumentsJson.size(), &record);
  return HostOutcomeAccess::judge(adapter, status, record);
}

AdapterOutcome hostStreamToolExecute(const HostToolAdapter& adapter,
                                     const HostInvocation& invocation,
                                     std::string_view argumentsJson, ChunkSinkState* sinkState) {
  if (adapter.streamExecute == nullptr || adapter.release == nullptr) {
    panic("host stream tool adapter without execute or release");
  }
  const std::array<std::uint64_t, 3> block = {invocation.word2, invocation.word3, invocation.word4};
  const HostCallV1 call = makeCallRecord(invocation, block);
  HostChunkSinkV1 sink{};
  sink.struct_size = sizeof(HostChunkSinkV1);
  sink.sink_state = sinkState;
  sink.sink = &hostChunkSink;
  sink.total_cap = kHostChunkSinkCap;
  std::uint32_t streamStatus = 0;
  HostResultV1 record{};
  std::uint32_t status =
      adapter.streamExecute(adapter.context, &call, argumentsPointer(argumentsJson),
                            argumentsJson.size(), &sink, &streamStatus, &record);
  if (status == 0) {
    if (!isEmpty(record)) {
      handBack(adapter, record);
      return HostOutcomeAccess::make(AdapterOutcome::failure, false, false);
    }
    if (streamStatus > 2) return HostOutcomeAccess::make(AdapterOutcome::failure, false, false);
    return HostOutcomeAccess::streamSuccess(streamStatus);
  }
  if (status <= 2 && streamStatus != 0) {
    handBack(adapter, record);
    return HostOutcomeAccess::make(static_cast<AdapterOutcome::Kind>(status), true, false);
  }
  return HostOutcomeAccess::judge(adapter, status, record);
}

// ---------------------------------------------------------------------------
// Input schemas

namespace {

using Kind = CanonicalValue::Kind;

// Container nesting: 1 for a flat object or array.
std::size_t nesting(const CanonicalValue& value) {
  if (value.kind != Kind::array && value.kind != Kind::object) return 0;
  std::size_t deepest = 0;
  for (const CanonicalValue& item : value.items) deepest = std::max(deepest, nesting(item));
  return deepest + 1;
}

}  // namespace

std::expected<void, Error> validateHostToolSchema(std::string_view json) {
  auto document = parseCanonicalJson(json);
  if (!document) {
    return std::unexpected(document.error() == Error::OutOfMemory ? Error::OutOfMemory
                                                                  : Error::InvalidSchema);
  }
  const CanonicalValue& root = document->root;
  if (root.kind != Kind::object) return std::unexpected(Error::InvalidSchema);
  if (document->overLimits || nesting(root) > kMaxSchemaDepth) {
    return std::unexpected(Error::ResourceLimit);
  }
  try {
    bool typeSeen = false;
    const CanonicalValue* properties = nullptr;
    const CanonicalValue* required = nullptr;
    for (std::size_t i = 0; i < root.keys.size(); ++i) {
      std::string_view key = root.keys[i];
      const CanonicalValue& value = root.items[i];
      if (key == "type") {
        if (value.kind != Kind::string || value.text != "object") {
          return std::unexpected(Error::InvalidSchema);
        }
        typeSeen = true;
      } else if (key == "properties") {
        if (value.kind != Kind::object) return std::unexpected(Error::InvalidSchema);
        if (value.keys.size() > kMaxSchemaMembers) return std::unexpected(Error::ResourceLimit);
        properties = &value;
      } else if (key == "required") {
        if (value.kind != Kind::array) return std::unexpected(Error::InvalidSchema);
        if (value.items.size() > kMaxSchemaMembers) return std::unexpected(Error::ResourceLimit);
        for (const CanonicalValue& name : value.items) {
          if (name.kind != Kind::string) return std::unexpected(Error::InvalidSchema);
        }
        required = &value;
      } else if (key == "additionalProperties") {
        if (value.kind != Kind::boolean) return std::unexpected(Error::InvalidSchema);
      } else {
        return std::unexpected(Error::InvalidSchema);
      }
    }
    if (!typeSeen) return std::unexpected(Error::InvalidSchema);
    if (required != nullptr && !required->items.empty()) {
      std::vector<std::string_view> names;
      names.reserve(required->items.size());
      for (const CanonicalValue& name : required->items) names.push_back(name.text);
      std::vector<std::string_view> members;
      if (properties != nullptr) members.assign(properties->keys.begin(), properties->keys.end());
      std::sort(members.begin(), members.end());
      for (std::string_view name : names) {
        if (!std::binary_search(members.begin(), members.end(), name)) {
          return std::unexpected(Error::InvalidSchema);
        }
      }
      std::sort(names.begin(), names.end());
      if (std::adjacent_find(names.begin(), names.end()) != names.end()) {
        return std::unexpected(Error::InvalidSchema);
      }
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  return {};
}

}  // namespace varnell::tools
