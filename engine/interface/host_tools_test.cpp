#include "engine/interface/host_tools.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace varnell::tools {
namespace {

// A fake host: what execute answers and what the engine handed over.
struct FakeHost {
  std::uint32_t status = 0;
  const std::uint8_t* resultPtr = nullptr;
  std::uint64_t resultLen = 0;
  std::uint32_t streamStatus = 0;
  std::vector<std::string> chunks;  // written through the sink during execute
  // Observed.
  int executes = 0;
  int releases = 0;
  HostResultV1 released{};
  HostCallV1 call{};
  std::uint64_t block[3] = {};
  const std::uint8_t* argsPtr = nullptr;
  std::string args;
  std::vector<std::uint32_t> sinkAnswers;
  HostChunkSinkV1 sink{};

  void answer(std::uint32_t s, const std::string& text) {
    status = s;
    resultPtr = reinterpret_cast<const std::uint8_t*>(text.data());
    resultLen = text.size();
  }
  void answerRaw(std::uint32_t s, const void* ptr, std::uint64_t len) {
    status = s;
    resultPtr = static_cast<const std::uint8_t*>(ptr);
    resultLen = len;
  }
};

void observeCall(FakeHost& host, const HostCallV1* call, const std::uint8_t* args,
                 std::uint64_t argsLen) {
  ++host.executes;
  host.call = *call;
  std::memcpy(host.block, call->invocation_block, sizeof host.block);
  host.argsPtr = args;
  host.args.assign(reinterpret_cast<const char*>(args), argsLen);
}

std::uint32_t fakeExecute(void* context, const HostCallV1* call, const std::uint8_t* args,
                          std::uint64_t argsLen, HostResultV1* result) {
  auto& host = *static_cast<FakeHost*>(context);
  observeCall(host, call, args, argsLen);
  result->ptr = host.resultPtr;
  result->len = host.resultLen;
  return host.status;
}

std::uint32_t fakeStreamExecute(void* context, const HostCallV1* call, const std::uint8_t* args,
                                std::uint64_t argsLen, const HostChunkSinkV1* sink,
                                std::uint32_t* streamStatus, HostResultV1* result) {
  auto& host = *static_cast<FakeHost*>(context);
  observeCall(host, call, args, argsLen);
  host.sink = *sink;
  for (const std::string& chunk : host.chunks) {
    host.sinkAnswers.push_back(sink->sink(
        sink->sink_state, reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()));
  }
  *streamStatus = host.streamStatus;
  result->ptr = host.resultPtr;
  result->len = host.resultLen;
  return host.status;
}

void fakeRelease(void* context, HostResultV1* result) {
  auto& host = *static_cast<FakeHost*>(context);
  ++host.releases;
  host.released = *result;
  result->ptr = nullptr;
  result->len = 0;
}

HostToolAdapter toolFor(FakeHost& host) {
  HostToolAdapter adapter;
  adapter.context = &host;
  adapter.execute = &fakeExecute;
  adapter.release = &fakeRelease;
  return adapter;
}

HostToolAdapter streamToolFor(FakeHost& host) {
  HostToolAdapter adapter;
  adapter.context = &host;
  adapter.streamExecute = &fakeStreamExecute;
  adapter.release = &fakeRelease;
  return adapter;
}

TEST(HostTools, CoreToolNames) {
  for (std::string_view name :
       {"SpawnTeammate", "SendMessage", "TeamCreate", "TeamDelete", "Read", "Write", "Edit", "Bash",
        "BashOutput", "KillShell", "WebSearch", "WebFetch", "ReadArtifact", "ExecuteCode",
        "AskUserQuestion", "Glob", "Grep"}) {
    EXPECT_TRUE(isCoreTool(name)) << name;
  }
  for (std::string_view name : {"Monitor", "Task", "read", "Read ", "", "Skill", "GREP"}) {
    EXPECT_FALSE(isCoreTool(name)) << name;
  }
}

TEST(HostTools, CallRecordCarriesTheInvocation) {
  FakeHost host;
  const std::string text = "ok";
  host.answer(0, text);
  int marker = 0;
  HostInvocation invocation{&marker, 0x1111, 0x2222, 0x3333, 0x5555};
  AdapterOutcome outcome = hostToolExecute(toolFor(host), invocation, R"({"a":1})");
  EXPECT_EQ(host.call.struct_size, 56u);
  EXPECT_EQ(host.call.invocation_word5, 0x5555u);
  EXPECT_EQ(host.call.invocation_word1, &marker);
  EXPECT_EQ(host.call.invocation_block_size, 24u);
  EXPECT_EQ(host.block[0], 0x1111u);
  EXPECT_EQ(host.block[1], 0x2222u);
  EXPECT_EQ(host.block[2], 0x3333u);
  EXPECT_EQ(host.call.reserved[0], 0u);
  EXPECT_EQ(host.call.reserved[1], 0u);
  EXPECT_EQ(host.args, R"({"a":1})");

  FakeHost empty;
  empty.answer(0, text);
  AdapterOutcome second = hostToolExecute(toolFor(empty), invocation, "");
  EXPECT_EQ(empty.argsPtr, nullptr);
}

struct OutcomeCase {
  const char* what;
  std::uint32_t status;
  enum { text, nullWithLength, pointerWithoutLength, empty, invalidUtf8 } result;
  AdapterOutcome::Kind kind;
  bool hostStatus;
  bool hasText;
  int releasedAtOnce;  // hand-backs before the outcome is released
};

TEST(HostTools, OutcomeRules) {
  const std::string text = "r\xC3\xA9sultat";
  const std::string badUtf8 = "bad \xC3(";
  const OutcomeCase cases[] = {
      {"success", 0, OutcomeCase::text, AdapterOutcome::success, false, true, 0},
      {"status 1 text", 1, OutcomeCase::text, AdapterOutcome::hostStatus1, true, true, 0},
      {"status 2 text", 2, OutcomeCase::text, AdapterOutcome::hostStatus2, true, true, 0},
      {"status 3", 3, OutcomeCase::text, AdapterOutcome::failure, false, false, 1},
      {"status 200", 200, OutcomeCase::text, AdapterOutcome::failure, false, false, 1},
      {"status 9 empty", 9, OutcomeCase::empty, AdapterOutcome::failure, false, false, 0},
      {"0 pointer no length", 0, OutcomeCase::pointerWithoutLength, AdapterOutcome::failure, false,
       false, 1},
      {"0 length no pointer", 0, OutcomeCase::nullWithLength, AdapterOutcome::failure, false, false,
       1},
      {"1 length no pointer", 1, OutcomeCase::nullWithLength, AdapterOutcome::hostStatus1, true,
       false, 1},
      {"2 pointer no length", 2, OutcomeCase::pointerWithoutLength, AdapterOutcome::hostStatus2,
       true, false, 1},
      {"0 empty", 0, OutcomeCase::empty, AdapterOutcome::success, false, true, 0},
      {"1 empty", 1, OutcomeCase::empty, AdapterOutcome::hostStatus1, true, false, 0},
      {"2 empty", 2, OutcomeCase::empty, AdapterOutcome::hostStatus2, true, false, 0},
      {"0 invalid UTF-8", 0, OutcomeCase::invalidUtf8, AdapterOutcome::hostStatus1, false, false,
       1},
      {"1 invalid UTF-8", 1, OutcomeCase::invalidUtf8, AdapterOutcome::hostStatus1, true, false, 1},
      {"2 invalid UTF-8", 2, OutcomeCase::invalidUtf8, AdapterOutcome::hostStatus2, true, false, 1},
  };
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHost host;
    switch (c.result) {
      case OutcomeCase::text:
        host.answer(c.status, text);
        break;
      case OutcomeCase::nullWithLength:
        host.answerRaw(c.status, nullptr, 5);
        break;
      case OutcomeCase::pointerWithoutLength:
        host.answerRaw(c.status, text.data(), 0);
        break;
      case OutcomeCase::empty:
        host.answerRaw(c.status, nullptr, 0);
        break;
      case OutcomeCase::invalidUtf8:
        host.answer(c.status, badUtf8);
        break;
    }
    {
      AdapterOutcome outcome = hostToolExecute(toolFor(host), {}, "{}");
      EXPECT_EQ(outcome.kind(), c.kind);
      EXPECT_EQ(outcome.hostStatus(), c.hostStatus);
      EXPECT_EQ(outcome.hasText(), c.hasText);
      if (c.hasText) {
        EXPECT_EQ(outcome.text(), c.result == OutcomeCase::text ? text : "");
      } else {
        EXPECT_EQ(outcome.text(), "");
      }
      EXPECT_EQ(host.releases, c.releasedAtOnce);
    }
    // Every result that owned something is handed back exactly once.
    const bool ownedSomething = c.result != OutcomeCase::empty;
    EXPECT_EQ(host.releases, ownedSomething ? 1 : 0);
    if (ownedSomething) {
      EXPECT_EQ(host.released.ptr, host.resultPtr);
    }
  }
}

TEST(HostTools, ResultSizeLimit) {
  const std::string over(kMaxHostResultBytes + 1, 'a');
  FakeHost host;
  host.answer(0, over);
  {
    AdapterOutcome outcome = hostToolExecute(toolFor(host), {}, "{}");
    EXPECT_EQ(outcome.kind(), AdapterOutcome::hostStatus1);
    EXPECT_FALSE(outcome.hasText());
    EXPECT_FALSE(outcome.hostStatus());
    EXPECT_EQ(host.releases, 1);
  }
  EXPECT_EQ(host.releases, 1);

  const std::string exact(kMaxHostResultBytes, 'a');
  FakeHost fits;
  fits.answer(0, exact);
  AdapterOutcome outcome = hostToolExecute(toolFor(fits), {}, "{}");
  EXPECT_EQ(outcome.kind(), AdapterOutcome::success);
  EXPECT_EQ(outcome.text().size(), kMaxHostResultBytes);
}

TEST(HostTools, BorrowedTextIsHandedBackExactlyOnce) {
  const std::string text = "result";
  FakeHost host;
  host.answer(0, text);
  {
    AdapterOutcome outcome = hostToolExecute(toolFor(host), {}, "{}");
    AdapterOutcome moved = std::move(outcome);
    EXPECT_FALSE(outcome.hasText());
    EXPECT_EQ(moved.text(), "result");
    AdapterOutcome assigned;
    assigned = std::move(moved);
    EXPECT_EQ(host.releases, 0);
    assigned.release();
    EXPECT_EQ(host.releases, 1);
    EXPECT_FALSE(assigned.hasText());
    assigned.release();
  }
  EXPECT_EQ(host.releases, 1);
  EXPECT_EQ(host.released.ptr, reinterpret_cast<const std::uint8_t*>(text.data()));
  EXPECT_EQ(host.released.len, text.size());

  // Assigning over an outcome that still borrows a text hands that one back.
  FakeHost first;
  FakeHost second;
  first.answer(0, text);
  second.answer(1, text);
  AdapterOutcome a = hostToolExecute(toolFor(first), {}, "{}");
  a = hostToolExecute(toolFor(second), {}, "{}");
  EXPECT_EQ(first.releases, 1);
  EXPECT_EQ(second.releases, 0);
  a.release();
  EXPECT_EQ(second.releases, 1);
}

TEST(HostTools, ReleaseHostResultOfNullDoesNothing) {
  FakeHost host;
  releaseHostResult(toolFor(host), nullptr);
  EXPECT_EQ(host.releases, 0);
  HostResultV1 record{reinterpret_cast<const std::uint8_t*>("x"), 1};
  releaseHostResult(toolFor(host), &record);
  EXPECT_EQ(host.releases, 1);
}

// A sink that records chunks and answers with a preset failure.
class RecordingSink : public ChunkSinkState {
 public:
  std::string received;
  int takes = 0;
  Error fail = Error::None;

 protected:
  std::expected<void, Error> take(std::string_view chunk) override {
    ++takes;
    if (fail != Error::None) return std::unexpected(fail);
    received.append(chunk);
    return {};
  }
};

TEST(HostTools, StreamOutcomeRules) {
  const std::string text = "partial";
  struct StreamCase {
    const char* what;
    std::uint32_t status;
    std::uint32_t streamStatus;
    bool withResult;
    AdapterOutcome::Kind kind;
    bool hasText;
    int releases;
  };
  const StreamCase cases[] = {
      {"success 0", 0, 0, false, AdapterOutcome::success, false, 0},
      {"success 2", 0, 2, false, AdapterOutcome::success, false, 0},
      {"stream status 3", 0, 3, false, AdapterOutcome::failure, false, 0},
      {"success with a result", 0, 1, true, AdapterOutcome::failure, false, 1},
      {"status 1 stream 0 text", 1, 0, true, AdapterOutcome::hostStatus1, true, 1},
      {"status 2 stream 1", 2, 1, true, AdapterOutcome::hostStatus2, false, 1},
      {"status 1 stream 5 empty", 1, 5, false, AdapterOutcome::hostStatus1, false, 0},
      {"status 4", 4, 0, true, AdapterOutcome::failure, false, 1},
  };
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHost host;
    host.status = c.status;
    host.streamStatus = c.streamStatus;
    if (c.withResult) host.answer(c.status, text);
    RecordingSink sink;
    {
      AdapterOutcome outcome = hostStreamToolExecute(streamToolFor(host), {}, "{}", &sink);
      EXPECT_EQ(outcome.kind(), c.kind);
      EXPECT_EQ(outcome.hasText(), c.hasText);
      if (c.kind == AdapterOutcome::success) {
        EXPECT_EQ(outcome.streamStatus(), c.streamStatus);
      }
    }
    EXPECT_EQ(host.releases, c.releases);
  }
}

TEST(HostTools, StreamChunksReachTheSink) {
  FakeHost host;
  host.chunks = {"ab", "", "cd"};
  RecordingSink sink;
  AdapterOutcome outcome = hostStreamToolExecute(streamToolFor(host), {}, "{}", &sink);
  EXPECT_EQ(outcome.kind(), AdapterOutcome::success);
  EXPECT_EQ(sink.received, "abcd");
  EXPECT_EQ(sink.total(), 4u);
  EXPECT_EQ(host.sinkAnswers, (std::vector<std::uint32_t>{0, 0, 0}));
  EXPECT_EQ(host.sink.struct_size, 56u);
  EXPECT_EQ(host.sink.total_cap, kHostChunkSinkCap);
  EXPECT_EQ(host.sink.reserved[0] | host.sink.reserved[1] | host.sink.reserved[2], 0u);
}

TEST(HostTools, ChunkSinkAnswers) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>("xyz");
  EXPECT_EQ(hostChunkSink(nullptr, bytes, 3), 3u);

  RecordingSink sink;
  EXPECT_EQ(hostChunkSink(&sink, nullptr, 3), 3u);
  EXPECT_EQ(sink.takes, 0);
  EXPECT_EQ(hostChunkSink(&sink, nullptr, 0), 0u);
  EXPECT_EQ(hostChunkSink(&sink, bytes, 3), 0u);
  EXPECT_EQ(sink.received, "xyz");

  const std::pair<Error, std::uint32_t> failures[] = {
      {Error::Aborted, 1},     {Error::ArtifactTooLarge, 2},   {Error::ArtifactSinkFailed, 3},
      {Error::WriteFailed, 3}, {Error::ArtifactSinkClosed, 4},
  };
  for (const auto& [error, answer] : failures) {
    sink.fail = error;
    EXPECT_EQ(hostChunkSink(&sink, bytes, 3), answer) << errorName(error);
  }
  EXPECT_EQ(sink.total(), 3u);
}

TEST(HostTools, ChunkSinkCap) {
  // The cap is checked before the chunk is read, so a length alone shows it.
  RecordingSink sink;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>("x");
  EXPECT_EQ(hostChunkSink(&sink, bytes, kHostChunkSinkCap + 1), 2u);
  EXPECT_EQ(sink.takes, 0);
  EXPECT_EQ(hostChunkSink(&sink, bytes, 1), 0u);
  EXPECT_EQ(hostChunkSink(&sink, bytes, kHostChunkSinkCap), 2u);
}

TEST(HostTools, SchemaRules) {
  using namespace std::string_view_literals;
  struct SchemaCase {
    std::string_view schema;
    Error expected;
  };
  const SchemaCase cases[] = {
      {R"({"type":"object"})", Error::None},
      {R"({"type":"object","properties":{},"required":[],"additionalProperties":false})",
       Error::None},
      {R"({"type":"object","properties":{"a":{"type":"string","enum":["x"]},"b":{}},)"
       R"("required":["b","a"]})",
       Error::None},
      {R"({})", Error::InvalidSchema},
      {R"({"type":"array"})", Error::InvalidSchema},
      {R"({"type":["object"]})", Error::InvalidSchema},
      {R"({"type":"object","title":"x"})", Error::InvalidSchema},
      {R"({"type":"object","properties":[]})", Error::InvalidSchema},
      {R"({"type":"object","required":"a"})", Error::InvalidSchema},
      {R"({"type":"object","required":[1]})", Error::InvalidSchema},
      {R"({"type":"object","required":["a"]})", Error::InvalidSchema},
      {R"({"type":"object","properties":{"a":{}},"required":["b"]})", Error::InvalidSchema},
      {R"({"type":"object","properties":{"a":{}},"required":["a","a"]})", Error::InvalidSchema},
      {R"({"type":"object","additionalProperties":{}})", Error::InvalidSchema},
      {R"({"type":"object","type":"object"})", Error::InvalidSchema},
      {R"({"type":"object","properties":{"a":{"k":1,"k":2}}})", Error::InvalidSchema},
      {R"([{"type":"object"}])", Error::InvalidSchema},
      {R"({"type":"object")", Error::InvalidSchema},
      {"", Error::InvalidSchema},
      // The schema is all of its bytes: a NUL byte does not end it early.
      {"{\"type\":\"object\"}\0{\"type\":\"array\"}"sv, Error::InvalidSchema},
      {"{\"type\":\"object\"}\0"sv, Error::InvalidSchema},
      {"{\"type\":\"object\"} {}"sv, Error::InvalidSchema},
      {"\xEF\xBB\xBF{\"type\":\"object\"}"sv, Error::InvalidSchema},
  };
  for (const SchemaCase& c : cases) {
    auto r = validateHostToolSchema(c.schema);
    EXPECT_EQ(r ? Error::None : r.error(), c.expected)
        << ::testing::PrintToString(std::string(c.schema));
  }
}

TEST(HostTools, SchemaLimits) {
  auto check = [](const std::string& schema) {
    auto r = validateHostToolSchema(schema);
    return r ? Error::None : r.error();
  };
  auto deepSchema = [](std::size_t depth) {
    // The top object and "properties" are two levels; the rest nest in "p".
    std::string s = R"({"type":"object","properties":{"p":)";
    for (std::size_t i = 3; i <= depth; ++i) s += "[";
    s += "1";
    for (std::size_t i = 3; i <= depth; ++i) s += "]";
    return s + "}}";
  };
  EXPECT_EQ(check(deepSchema(32)), Error::None);
  EXPECT_EQ(check(deepSchema(33)), Error::ResourceLimit);
  EXPECT_EQ(check(deepSchema(200)), Error::ResourceLimit);

  auto withProperties = [](std::size_t n, std::size_t required) {
    std::string s = R"({"type":"object","properties":{)";
    for (std::size_t i = 0; i < n; ++i) s += (i ? ",\"p" : "\"p") + std::to_string(i) + "\":{}";
    s += R"(},"required":[)";
    for (std::size_t i = 0; i < required; ++i) {
      s += (i ? ",\"p" : "\"p") + std::to_string(i) + "\"";
    }
    return s + "]}";
  };
  EXPECT_EQ(check(withProperties(1024, 1024)), Error::None);
  EXPECT_EQ(check(withProperties(1025, 0)), Error::ResourceLimit);
  EXPECT_EQ(check(withProperties(1024, 1025)), Error::ResourceLimit);
}

}  // namespace
}  // namespace varnell::tools
