#include "engine/providers/request_body.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <ostream>
#include <string>
#include <vector>

namespace varnell::anthropic {
namespace {

using content::RequestBlock;
using content::RequestBlockKind;
using conversation::RequestMessage;
using conversation::Role;

constexpr std::string_view kPng = R"({"type":"image","media_type":"image/png","data":"AAAA"})";
constexpr std::string_view kGif = R"({"type":"image","media_type":"image/gif","data":"R0lG"})";
constexpr std::string_view kPngBlock =
    R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAAA"}})";
constexpr std::string_view kGifBlock =
    R"({"type":"image","source":{"type":"base64","media_type":"image/gif","data":"R0lG"}})";

RequestBlock text(std::string_view t) { return {RequestBlockKind::text, t, {}, {}, false}; }
RequestBlock thinking(std::string_view t) { return {RequestBlockKind::thinking, t, {}, {}, false}; }
RequestBlock toolUse(std::string_view id, std::string_view name, std::string_view input) {
  return {RequestBlockKind::tool_use, id, name, input, false};
}
RequestBlock toolResult(std::string_view id, std::string_view content, bool isError = false) {
  return {RequestBlockKind::tool_result, id, content, {}, isError};
}
RequestBlock image(std::string_view media, std::string_view data) {
  return {RequestBlockKind::image, media, data, {}, false};
}
RequestBlock reasoningItem() { return {RequestBlockKind::reasoning_item, "key", "{}", {}, false}; }

RequestMessage message(Role role, std::vector<RequestBlock> blocks) { return {role, std::move(blocks)}; }

// A dialect whose traits the test sets, which records what the writer hands
// to it and can be told to add to the system prompt or to fail.
struct Probe {
  dialect::ModelTraits traits = dialect::messagesTraits(nullptr, "");
  std::string systemAddition;
  bool declineImages = false;
  Error effortError = Error::None;
  // Seen by the operations.
  int resolveCalls = 0;
  bool satisfied = false;
  ToolScan scan;
  provider::ReasoningEffort systemEffort;
  std::vector<provider::ReasoningEffort> writtenEfforts;
  dialect::ModelTraits seenTraits;

  static Probe& of(void* c) { return *static_cast<Probe*>(c); }

  dialect::Dialect dialect() {
    dialect::Dialect d = dialect::messagesDialect();
    d.context = this;
    d.modelTraits = [](void* c, dialect::Protocol, std::string_view) { return of(c).traits; };
    d.extendSystemForEffort = [](void* c, const dialect::ModelTraits&, provider::ReasoningEffort e,
                                 text::Buffer& system) -> std::expected<void, Error> {
      of(c).systemEffort = e;
      system.appendSlice(of(c).systemAddition);
      return {};
    };
    d.resolveToolChoice = [](void* c, const dialect::ModelTraits& t, const ToolScan& seen,
                             bool answered, const provider::ToolChoice& requested) {
      Probe& p = of(c);
      ++p.resolveCalls;
      p.satisfied = answered;
      p.scan = seen;
      p.seenTraits = t;
      return requested;
    };
    d.writeEffort = [](void* c, const dialect::ModelTraits& t, provider::ReasoningEffort e,
                       text::Buffer& body) -> std::expected<void, Error> {
      Probe& p = of(c);
      p.writtenEfforts.push_back(e);
      if (p.effortError != Error::None) return std::unexpected(p.effortError);
      return dialect::writeAnthropicThinking(nullptr, t, e, body);
    };
    d.writeImage = [](void* c, const dialect::ModelTraits& t, content::Image image,
                      text::Buffer& out) -> std::expected<bool, Error> {
      if (of(c).declineImages) return false;
      return dialect::writeAnthropicImage(nullptr, t, image, out);
    };
    return d;
  }
};

provider::ModelRequest request(std::span<const RequestMessage> messages) {
  provider::ModelRequest r;
  r.model = "m";
  r.messages = messages;
  return r;
}

std::string bodyOf(const provider::ModelRequest& r, Probe& probe, BodyReport* report = nullptr) {
  BodyReport local;
  auto body = writeRequestBody(r, probe.dialect(), report != nullptr ? *report : local);
  EXPECT_TRUE(body.has_value()) << errorName(body.error());
  return body.value_or("");
}

// The "messages" array of a body.
std::string messagesOf(std::string_view body) {
  const std::size_t start = body.find(R"("messages":)");
  const std::size_t end = body.find(R"(,"stream":)");
  if (start == std::string_view::npos || end == std::string_view::npos) return "";
  return std::string(body.substr(start + 11, end - start - 11));
}

tools::ToolDefinition tool(std::string name, std::string description = "d") {
  tools::ToolDefinition t;
  t.name = std::move(name);
  t.description = std::move(description);
  return t;
}

tools::ToolProperty prop(std::string name, std::string type, std::string description = "") {
  tools::ToolProperty p;
  p.name = std::move(name);
  p.type = std::move(type);
  p.description = std::move(description);
  return p;
}

// ---- Whole bodies -------------------------------------------------------

TEST(RequestBody, MinimalBody) {
  std::vector<RequestMessage> msgs{message(Role::user, {text("hi")})};
  Probe probe;
  EXPECT_EQ(bodyOf(request(msgs), probe),
            R"({"model":"m","max_tokens":0,"messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}],"stream":true})");
}

TEST(RequestBody, FullBodyInMemberOrder) {
  std::vector<RequestMessage> msgs{
      message(Role::user, {text("read \"a\"\n")}),
      message(Role::assistant, {text("ok"), toolUse("tu_1", "Read", R"({"file_path": "/a"})")}),
      message(Role::user, {toolResult("tu_1", "no such file", true)}),
  };
  tools::ToolDefinition read = tool("Read", "Read a file.");
  read.inputSchema.properties = std::vector<tools::ToolProperty>{
      prop("file_path", "string", "The path"), prop("limit", "integer")};
  read.inputSchema.required = std::vector<std::string>{"file_path"};
  std::vector<tools::ToolDefinition> tools{read};

  provider::ModelRequest r = request(msgs);
  r.model = "duvide-x";
  r.system = "Be brief.";
  r.tools = tools;
  r.toolChoice = {"tool", "Read", true};
  r.cacheControl = provider::defaultCacheControl();
  r.maxTokens = 8192;
  r.effort = {4, true};
  Probe probe;
  EXPECT_EQ(
      bodyOf(r, probe),
      R"({"model":"duvide-x","max_tokens":8192,"messages":[)"
      R"({"role":"user","content":[{"type":"text","text":"read \"a\"\n"}]},)"
      R"({"role":"assistant","content":[{"type":"text","text":"ok"},)"
      R"({"type":"tool_use","id":"tu_1","name":"Read","input":{"file_path": "/a"}}]},)"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"tu_1","content":"no such file","is_error":true}]}],)"
      R"("system":"Be brief.","stream":true,)"
      R"("tools":[{"name":"Read","description":"Read a file.","input_schema":{"type":"object","properties":{)"
      R"("file_path":{"type":"string","description":"The path"},"limit":{"type":"integer"}},"required":["file_path"]}}],)"
      R"("tool_choice":{"type":"tool","name":"Read"},)"
      R"("output_config":{"effort":"high"},"thinking":{"type":"adaptive"},)"
      R"("cache_control":{"type":"ephemeral"}})");
}

// Server tools go out in their own form, and a host's schema is rewritten
// compact in the fixed member order whatever its layout.
TEST(RequestBody, ServerToolAndHostSchemaInTheToolsMember) {
  std::vector<RequestMessage> msgs{message(Role::user, {text("x")})};
  tools::ToolDefinition search = tool("web_search", "");
  search.serverToolType = "web_search_20250305";
  search.inputSchema.properties = std::vector<tools::ToolProperty>{prop("query", "string")};
  tools::ToolDefinition fetch = tool("web_fetch", "Fetch a page");
  fetch.serverToolType = "web_fetch_20250910";
  tools::ToolDefinition host = tool("Lookup", "Look a word up");
  host.rawInputSchema = R"({
    "required" : [ "word" ],
    "additionalProperties" : false,
    "properties" : {
      "word" : { "type" : "string", "description" : "caf\u00e9 \/ \"quoted\"\ttab" },
      "limit" : { "type" : "number", "minimum" : -3, "maximum" : 1.50, "default" : 1e2,
                  "exact" : 123456789012345678901234567890 },
      "tags" : { "type" : "array", "items" : { "type" : "string" }, "enum" : [ null, true ] }
    },
    "type" : "object"
  })";
  std::vector<tools::ToolDefinition> tools{search, host, fetch};
  provider::ModelRequest r = request(msgs);
  r.tools = tools;
  Probe probe;
  EXPECT_EQ(
      bodyOf(r, probe),
      R"({"model":"m","max_tokens":0,"messages":[{"role":"user","content":[{"type":"text","text":"x"}]}],)"
      R"("stream":true,"tools":[{"type":"web_search_20250305","name":"web_search"},)"
      R"({"name":"Lookup","description":"Look a word up","input_schema":{"type":"object","properties":{)"
      R"("word":{"type":"string","description":"café / \"quoted\"\ttab"},)"
      R"("limit":{"type":"number","minimum":-3,"maximum":1.5,"default":100,)"
      R"("exact":123456789012345678901234567890},)"
      R"("tags":{"type":"array","items":{"type":"string"},"enum":[null,true]}},)"
      R"("required":["word"],"additionalProperties":false}},)"
      R"({"type":"web_fetch_20250910","name":"web_fetch","description":"Fetch a page"}]})");
}

TEST(RequestBody, CompleteBodyWithoutStreamChoiceOrCache) {
  std::vector<RequestMessage> msgs{message(Role::user, {text("x")})};
  provider::ModelRequest r = request(msgs);
  r.stream = false;
  r.maxTokens = std::numeric_limits<std::uint32_t>::max();
  r.toolChoice = {"auto", "", true};
  r.cacheControl = {"ephemeral", std::string("1h"), true};
  Probe probe;
  EXPECT_EQ(bodyOf(r, probe),
            R"({"model":"m","max_tokens":4294967295,"messages":[{"role":"user","content":[{"type":"text","text":"x"}]}],)"
            R"("stream":false,"tool_choice":{"type":"auto"},"cache_control":{"type":"ephemeral","ttl":"1h"}})");
}

// ---- Members written or left out --------------------------------------

TEST(RequestBody, SystemMemberOnlyForNonEmptyText) {
  std::vector<RequestMessage> msgs{message(Role::user, {text("x")})};
  Probe probe;
  provider::ModelRequest r = request(msgs);
  EXPECT_EQ(bodyOf(r, probe).find(R"("system")"), std::string::npos);
  r.system = "";
  EXPECT_EQ(bodyOf(r, probe).find(R"("system")"), std::string::npos);

  // A dialect addition to an empty prompt is still sent, after the copy of
  // the request's text when there is one.
  probe.systemAddition = "extra";
  EXPECT_NE(bodyOf(r, probe).find(R"(]}],"system":"extra","stream":true)"), std::string::npos);
  r.system = "base ";
  EXPECT_NE(bodyOf(r, probe).find(R"("system":"base extra")"), std::string::npos);
}

TEST(RequestBody, ToolsEmptyAgainstAbsent) {
  std::vector<RequestMessage> msgs{message(Role::user, {text("x")})};
  Probe probe;
  provider::ModelRequest r = request(msgs);
  EXPECT_EQ(bodyOf(r, probe).find(R"("tools")"), std::string::npos);
  r.tools = provider::Tools{};
  const std::string body = bodyOf(r, probe);
  EXPECT_NE(body.find(R"("stream":true,"tools":[]})"), std::string::npos) << body;
}

TEST(RequestBody, MaxTokensBounds) {
  std::vector<RequestMessage> msgs{message(Role::user, {text("x")})};
  Probe probe;
  provider::ModelRequest r = request(msgs);
  r.maxTokens = 0;
  EXPECT_NE(bodyOf(r, probe).find(R"("max_tokens":0,)"), std::string::npos);
  r.maxTokens = 4294967295u;
  EXPECT_NE(bodyOf(r, probe).find(R"("max_tokens":4294967295,)"), std::string::npos);
}

TEST(RequestBody, EffortGoesToTheDialectMaskedAndOnlyWhenPresent) {
  std::vector<RequestMessage> msgs{message(Role::user, {text("x")})};
  Probe probe;
  provider::ModelRequest r = request(msgs);
  r.effort = {static_cast<std::uint8_t>(0xF8 | 3), false};
  const std::string absent = bodyOf(r, probe);
  EXPECT_TRUE(probe.writtenEfforts.empty());
  EXPECT_EQ(absent.find("thinking"), std::string::npos);
  // The system hook sees the effort exactly as stored.
  EXPECT_EQ(probe.systemEffort.level, 0xFB);
  EXPECT_FALSE(probe.systemEffort.present);

  r.effort.present = true;
  const std::string present = bodyOf(r, probe);
  ASSERT_EQ(probe.writtenEfforts.size(), 1u);
  EXPECT_EQ(probe.writtenEfforts[0].level, 3);
  EXPECT_TRUE(probe.writtenEfforts[0].present);
  EXPECT_NE(present.find(R"("stream":true,"output_config":{"effort":"medium"},"thinking":{"type":"adaptive"}})"),
            std::string::npos)
      << present;
}

TEST(RequestBody, DialectErrorEndsTheBody) {
  std::vector<RequestMessage> msgs{message(Role::user, {text("x")})};
  Probe probe;
  probe.effortError = Error::InvalidArgument;
  provider::ModelRequest r = request(msgs);
  r.effort = {2, true};
  BodyReport report;
  auto body = writeRequestBody(r, probe.dialect(), report);
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error(), Error::InvalidArgument);
}

// ---- Blocks -------------------------------------------------------------

TEST(RequestBody, SkippedBlocksLeaveNoComma) {
  std::vector<RequestMessage> msgs{
      message(Role::assistant, {thinking("plan"), reasoningItem(), text("a"), thinking(""), text("b"),
                                reasoningItem()}),
      message(Role::user, {reasoningItem()}),
  };
  Probe probe;
  // Without replay every thinking block is dropped.
  EXPECT_EQ(messagesOf(bodyOf(request(msgs), probe)),
            R"([{"role":"assistant","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]},)"
            R"({"role":"user","content":[]}])");
  // With replay only the non-empty one is sent, with no signature.
  probe.traits.replayReasoning = 1;
  EXPECT_EQ(messagesOf(bodyOf(request(msgs), probe)),
            R"([{"role":"assistant","content":[{"type":"thinking","thinking":"plan"},)"
            R"({"type":"text","text":"a"},{"type":"text","text":"b"}]},)"
            R"({"role":"user","content":[]}])");
}

TEST(RequestBody, ToolResultErrorFlagAndVerbatimInput) {
  std::vector<RequestMessage> msgs{
      message(Role::assistant, {toolUse("t1", "Bash", "{\"command\":\"ls\",\n \"n\":1.50}"), toolUse("t2", "X", "")}),
      message(Role::user, {toolResult("t1", "out\tput"), toolResult("t2", "bad", true)}),
  };
  Probe probe;
  EXPECT_EQ(messagesOf(bodyOf(request(msgs), probe)),
            "[{\"role\":\"assistant\",\"content\":[{\"type\":\"tool_use\",\"id\":\"t1\",\"name\":\"Bash\","
            "\"input\":{\"command\":\"ls\",\n \"n\":1.50}},"
            R"({"type":"tool_use","id":"t2","name":"X","input":{}}]},)"
            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"out\tput"},)"
            R"({"type":"tool_result","tool_use_id":"t2","content":"bad","is_error":true}]}])");
}

TEST(RequestBody, ImageBlocksNeedImageInput) {
  std::vector<RequestMessage> msgs{message(Role::user, {text("see"), image("image/png", "AAAA")})};
  Probe probe;
  EXPECT_EQ(messagesOf(bodyOf(request(msgs), probe)),
            std::string(R"([{"role":"user","content":[{"type":"text","text":"see"},)") +
                std::string(kPngBlock) + "]}]");

  BodyReport report;
  probe.traits.imageInput = 0;
  auto refused = writeRequestBody(request(msgs), probe.dialect(), report);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), Error::ImageInputUnsupported);

  probe.traits.imageInput = 1;
  probe.declineImages = true;
  auto declined = writeRequestBody(request(msgs), probe.dialect(), report);
  ASSERT_FALSE(declined.has_value());
  EXPECT_EQ(declined.error(), Error::ImageInputUnsupported);
}

// ---- Images held in tool results ---------------------------------------

struct ResultImageCase {
  const char* name;
  std::uint8_t imageInput;
  std::uint8_t afterResults;
  bool decline;
  std::string expected;  // the user message
  std::uint64_t omitted;
  friend void PrintTo(const ResultImageCase& c, std::ostream* os) { *os << c.name; }
};

std::string omitted(std::string_view media) {
  return std::string("[image (") + std::string(media) +
         ") was read successfully but omitted: this model does not support image input]";
}

class ResultImages : public ::testing::TestWithParam<ResultImageCase> {};

TEST_P(ResultImages, MovedKeptOrReplaced) {
  const ResultImageCase& c = GetParam();
  std::vector<RequestMessage> msgs{
      message(Role::assistant, {toolUse("a", "Read", "{}"), toolUse("b", "Read", "{}"), toolUse("c", "Read", "{}")}),
      message(Role::user, {toolResult("a", kPng), toolResult("b", "plain"), toolResult("c", kGif, true),
                           text("next")}),
  };
  Probe probe;
  probe.traits.imageInput = c.imageInput;
  probe.traits.imagesAfterToolResults = c.afterResults;
  probe.declineImages = c.decline;
  BodyReport report;
  const std::string all = messagesOf(bodyOf(request(msgs), probe, &report));
  const std::string user = all.substr(all.find(R"({"role":"user")"));
  EXPECT_EQ(user, c.expected + "]");
  EXPECT_EQ(report.toolResultImages, 2u);
  EXPECT_EQ(report.omittedImages, c.omitted);
  if (c.omitted == 2) {
    EXPECT_EQ(report.omittedToolUseIds, (std::vector<std::string_view>{"a", "c"}));
  } else {
    EXPECT_TRUE(report.omittedToolUseIds.empty());
  }
}

const std::string kB = R"({"type":"tool_result","tool_use_id":"b","content":"plain"})";
const std::string kNext = R"({"type":"text","text":"next"})";

INSTANTIATE_TEST_SUITE_P(
    RequestBody, ResultImages,
    ::testing::Values(
        ResultImageCase{
            "AfterTheToolResults", 1, 1, false,
            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"[image attached after the tool results]"},)" +
                kB +
                R"(,{"type":"tool_result","tool_use_id":"c","content":"[image attached after the tool results]","is_error":true},)" +
                kNext + "," + std::string(kPngBlock) + "," + std::string(kGifBlock) + "]}",
            0},
        ResultImageCase{
            "Inline", 1, 0, false,
            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":[)" +
                std::string(kPngBlock) + "]}," + kB +
                R"(,{"type":"tool_result","tool_use_id":"c","content":[)" + std::string(kGifBlock) +
                R"(],"is_error":true},)" + kNext + "]}",
            0},
        ResultImageCase{
            "NoImageInput", 0, 1, false,
            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":")" +
                omitted("image/png") + "\"}," + kB +
                R"(,{"type":"tool_result","tool_use_id":"c","content":")" + omitted("image/gif") +
                R"(","is_error":true},)" + kNext + "]}",
            2},
        ResultImageCase{
            "DialectDeclines", 1, 1, true,
            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":")" +
                omitted("image/png") + "\"}," + kB +
                R"(,{"type":"tool_result","tool_use_id":"c","content":")" + omitted("image/gif") +
                R"(","is_error":true},)" + kNext + "]}",
            2}),
    [](const ::testing::TestParamInfo<ResultImageCase>& param) { return std::string(param.param.name); });

TEST(RequestBody, DeferredImagesStayWithTheirMessage) {
  std::vector<RequestMessage> msgs{
      message(Role::assistant, {toolUse("a", "Read", "{}")}),
      message(Role::user, {toolResult("a", kPng)}),
      message(Role::assistant, {text("done")}),
  };
  Probe probe;
  probe.traits.imagesAfterToolResults = 1;
  const std::string all = messagesOf(bodyOf(request(msgs), probe));
  EXPECT_NE(all.find(std::string(R"("content":"[image attached after the tool results]"},)") +
                     std::string(kPngBlock) + R"(]},{"role":"assistant")"),
            std::string::npos)
      << all;
}

TEST(RequestBody, OverridesDecideImageInputAndThinkingMode) {
  std::vector<RequestMessage> msgs{message(Role::user, {toolResult("a", kPng)})};
  Probe probe;  // its traits take images
  dialect::Dialect d = probe.dialect();
  d.overridesPresent = 1;
  d.imageInputValue = 0;
  d.imageInputSource = 3;
  d.thinkingMode = 2;
  provider::ModelRequest r = request(msgs);
  r.effort = {4, true};
  BodyReport report;
  auto body = writeRequestBody(r, d, report);
  ASSERT_TRUE(body.has_value());
  EXPECT_NE(body->find(omitted("image/png")), std::string::npos);
  EXPECT_NE(body->find(R"("stream":true,"thinking":{"type":"enabled"}})"), std::string::npos) << *body;
  EXPECT_EQ(probe.seenTraits.imageInput, 0);
  EXPECT_EQ(probe.seenTraits.imageInputSource, 3);
  EXPECT_EQ(probe.seenTraits.thinkingMode, 2);

  // Without overridesPresent only the thinking mode is replaced.
  d.overridesPresent = 0;
  d.thinkingMode = 1;
  body = writeRequestBody(r, d, report);
  ASSERT_TRUE(body.has_value());
  EXPECT_NE(body->find(std::string("[") + std::string(kPngBlock) + "]"), std::string::npos);
  EXPECT_EQ(probe.seenTraits.imageInput, 1);
  EXPECT_EQ(probe.seenTraits.thinkingMode, 1);
}

// ---- Tool definitions and schemas -------------------------------------

TEST(ToolDefinition, OrdinaryServerAndRawForms) {
  text::Buffer out;
  writeToolDefinition(tool("T", ""), out);
  EXPECT_EQ(out.view(), R"({"name":"T","description":"","input_schema":{"type":"object","properties":{}}})");

  // Host schemas: compact, in the fixed member order, "properties":{} when
  // the host gave none.
  const struct {
    std::string_view raw;
    std::string_view written;
  } hostCases[] = {
      {R"({"type":"object","properties":{"q":{"type":"string"}}})",
       R"({"type":"object","properties":{"q":{"type":"string"}}})"},
      {R"({"type":"object"})", R"({"type":"object","properties":{}})"},
      {"{ \"required\":[],\n\t\"type\":\"object\" }", R"({"type":"object","properties":{},"required":[]})"},
      {R"({"additionalProperties":true,"properties":{"a":{"items":{"type":"integer"},"type":"array"}},"type":"object"})",
       R"({"type":"object","properties":{"a":{"items":{"type":"integer"},"type":"array"}},"additionalProperties":true})"},
  };
  for (const auto& c : hostCases) {
    out.clear();
    tools::ToolDefinition host = tool("H", "host tool");
    host.rawInputSchema = std::string(c.raw);
    writeToolDefinition(host, out);
    EXPECT_EQ(out.view(), R"({"name":"H","description":"host tool","input_schema":)" + std::string(c.written) + "}")
        << c.raw;
  }

  // A server tool definition is written in the server form, never with its
  // input schema.
  out.clear();
  tools::ToolDefinition server = tool("web_search", "");
  server.serverToolType = "web_search_20250305";
  writeToolDefinition(server, out);
  EXPECT_EQ(out.view(), R"({"type":"web_search_20250305","name":"web_search"})");

  out.clear();
  writeServerToolDefinition("web_search_20250305", "web_search", "", out);
  EXPECT_EQ(out.view(), R"({"type":"web_search_20250305","name":"web_search"})");
  out.clear();
  writeServerToolDefinition("web_search_20250305", "web_search", "Search", out);
  EXPECT_EQ(out.view(), R"({"type":"web_search_20250305","name":"web_search","description":"Search"})");
}

std::string schemaOf(const tools::InputSchema& schema) {
  text::Buffer out;
  writeJsonSchema(schema, out);
  return std::string(out.view());
}

TEST(JsonSchema, TopLevelKeyOrder) {
  tools::InputSchema s;
  // ScheduleWakeup-like: properties, no required list.
  s.properties = std::vector<tools::ToolProperty>{prop("delay", "integer", "Seconds")};
  EXPECT_EQ(schemaOf(s), R"({"type":"object","properties":{"delay":{"type":"integer","description":"Seconds"}}})");

  // TeamDelete-like: no property list, present empty required list.
  tools::InputSchema none;
  none.required = std::vector<std::string>{};
  EXPECT_EQ(schemaOf(none), R"({"type":"object","properties":{},"required":[]})");

  // EnterWorktree-like: empty property list, empty required list.
  tools::InputSchema empty;
  empty.properties = std::vector<tools::ToolProperty>{};
  empty.required = std::vector<std::string>{};
  EXPECT_EQ(schemaOf(empty), R"({"type":"object","properties":{},"required":[]})");

  // ExecuteCode-like: additionalProperties last.
  tools::InputSchema code;
  code.properties = std::vector<tools::ToolProperty>{prop("code", "string", "JS"), prop("timeout_ms", "integer")};
  code.required = std::vector<std::string>{"code"};
  code.additionalProperties = false;
  EXPECT_EQ(schemaOf(code),
            R"({"type":"object","properties":{"code":{"type":"string","description":"JS"},)"
            R"("timeout_ms":{"type":"integer"}},"required":["code"],"additionalProperties":false})");
  code.additionalProperties = true;
  EXPECT_NE(schemaOf(code).find(R"(,"additionalProperties":true})"), std::string::npos);

  // The type is written as given; the empty properties object stays.
  tools::InputSchema str;
  str.type = "string";
  EXPECT_EQ(schemaOf(str), R"({"type":"string","properties":{}})");
}

std::string propertyOf(const tools::ToolProperty& p) {
  text::Buffer out;
  writeSchemaProperty(p, out);
  return std::string(out.view());
}

TEST(JsonSchema, PropertyForms) {
  struct Case {
    tools::ToolProperty property;
    std::string expected;
  };
  tools::ToolProperty enumerated = prop("mode", "string", "Output mode");
  enumerated.enumValues = std::vector<std::string>{"content", "count"};
  tools::ToolProperty emptyEnum = prop("e", "string");
  emptyEnum.enumValues = std::vector<std::string>{};
  tools::ToolProperty strings = prop("paths", "array", "Paths");
  strings.itemsType = "string";
  tools::ToolProperty objects = prop("items", "array");
  objects.itemsType = "object";
  tools::ToolProperty untyped = prop("domains", "array", "Domains");
  tools::ToolProperty object = prop("arguments", "object", "Args");
  tools::ToolProperty objectEmptyRequired = prop("o", "object");
  objectEmptyRequired.properties = std::vector<tools::ToolProperty>{prop("k", "string")};
  objectEmptyRequired.required = std::vector<std::string>{};
  tools::ToolProperty nested = prop("todos", "array", "List");
  nested.itemsType = "object";  // item properties win over the items type
  nested.itemProperties = std::vector<tools::ToolProperty>{prop("id", "string"), prop("tags", "array")};
  nested.itemProperties->at(1).itemsType = "string";
  nested.itemRequired = std::vector<std::string>{"id"};
  tools::ToolProperty nestedNoRequired = prop("rows", "array");
  nestedNoRequired.itemProperties = std::vector<tools::ToolProperty>{};
  nestedNoRequired.itemRequired = std::vector<std::string>{};
  tools::ToolProperty deep = prop("cfg", "object");
  deep.properties = std::vector<tools::ToolProperty>{prop("inner", "object")};
  deep.properties->at(0).properties = std::vector<tools::ToolProperty>{prop("x", "boolean")};
  deep.properties->at(0).required = std::vector<std::string>{"x"};
  deep.required = std::vector<std::string>{"inner"};
  deep.enumValues = std::vector<std::string>{"a\"b"};

  const std::vector<Case> cases{
      {prop("p", "string", ""), R"("p":{"type":"string"})"},
      {enumerated, R"("mode":{"type":"string","description":"Output mode","enum":["content","count"]})"},
      {emptyEnum, R"("e":{"type":"string","enum":[]})"},
      {strings, R"("paths":{"type":"array","description":"Paths","items":{"type":"string"}})"},
      {objects, R"("items":{"type":"array","items":{"type":"object","properties":{}}})"},
      {untyped, R"("domains":{"type":"array","description":"Domains"})"},
      {object, R"("arguments":{"type":"object","description":"Args","properties":{}})"},
      {objectEmptyRequired, R"("o":{"type":"object","properties":{"k":{"type":"string"}}})"},
      {nested,
       R"("todos":{"type":"array","description":"List","items":{"type":"object","properties":{)"
       R"("id":{"type":"string"},"tags":{"type":"array","items":{"type":"string"}}},"required":["id"]}})"},
      {nestedNoRequired, R"("rows":{"type":"array","items":{"type":"object","properties":{}}})"},
      {deep,
       R"("cfg":{"type":"object","properties":{"inner":{"type":"object","properties":{"x":{"type":"boolean"}},)"
       R"("required":["x"]}},"required":["inner"],"enum":["a\"b"]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(propertyOf(c.property), c.expected);
}

TEST(JsonSchema, RequiredListWritesOnlyNames) {
  text::Buffer out;
  writeRequiredList(std::nullopt, out);
  writeRequiredList(std::vector<std::string>{}, out);
  EXPECT_EQ(out.view(), "");
  writeRequiredList(std::vector<std::string>{"a", "b"}, out);
  EXPECT_EQ(out.view(), R"(,"required":["a","b"])");
}

// ---- Required-first route ----------------------------------------------

tools::ToolDefinition marked(std::string name, std::string key = "", std::string value = "",
                             std::uint8_t option = 0) {
  tools::ToolDefinition t = tool(std::move(name));
  t.requiredFirst = 1;
  t.requiredFirstKey = std::move(key);
  t.requiredFirstValue = std::move(value);
  t.requiredFirstOption = option;
  return t;
}

TEST(ToolScan, MarkersAndSkill) {
  EXPECT_FALSE(scanTools(std::nullopt).single);
  std::vector<tools::ToolDefinition> one{tool("skill"), marked("Skill", "name", "pdf", 3), tool("Read")};
  ToolScan s = scanTools(provider::Tools(one));
  EXPECT_TRUE(s.single);
  EXPECT_TRUE(s.hasSkill);
  EXPECT_TRUE(s.done);
  EXPECT_EQ(s.name, "Skill");
  EXPECT_EQ(s.argumentKey, "name");
  EXPECT_EQ(s.argumentValue, "pdf");

  std::vector<tools::ToolDefinition> three{marked("A", "k", "v", 1), marked("B"), marked("C")};
  s = scanTools(provider::Tools(three));
  EXPECT_FALSE(s.single);
  EXPECT_FALSE(s.done);
  EXPECT_TRUE(s.name.empty());
  EXPECT_FALSE(s.argumentKey.has_value());
  EXPECT_FALSE(s.hasSkill);
}

TEST(RequestBody, SatisfiedFlagOnlyForASingleRoute) {
  std::vector<RequestMessage> msgs{
      message(Role::assistant, {toolUse("t1", "A", "{}")}),
      message(Role::user, {toolResult("t1", "ok")}),
  };
  Probe probe;
  provider::ModelRequest r = request(msgs);
  std::vector<tools::ToolDefinition> single{marked("A")};
  r.tools = provider::Tools(single);
  bodyOf(r, probe);
  EXPECT_EQ(probe.resolveCalls, 1);
  EXPECT_TRUE(probe.satisfied);
  EXPECT_EQ(probe.scan.name, "A");

  std::vector<tools::ToolDefinition> two{marked("A"), marked("B")};
  r.tools = provider::Tools(two);
  bodyOf(r, probe);
  EXPECT_EQ(probe.resolveCalls, 2);
  EXPECT_FALSE(probe.satisfied);
  EXPECT_FALSE(probe.scan.single);

  // The done flag answers without looking at the messages.
  std::vector<tools::ToolDefinition> done{marked("Z", "", "", 1)};
  r.tools = provider::Tools(done);
  bodyOf(r, probe);
  EXPECT_TRUE(probe.satisfied);
}

TEST(FindToolResult, WhichCallsCount) {
  struct Case {
    const char* name;
    std::vector<RequestMessage> messages;
    std::string key, value;
    bool expected;
  };
  const std::vector<Case> cases{
      {"answered later",
       {message(Role::assistant, {toolUse("1", "Skill", R"({"name":"pdf"})")}),
        message(Role::user, {text("x")}), message(Role::user, {toolResult("1", "ok")})},
       "name", "pdf", true},
      {"answered only with an error",
       {message(Role::assistant, {toolUse("1", "Skill", "{}")}), message(Role::user, {toolResult("1", "e", true)})},
       "", "", false},
      {"answered in the same message",
       {message(Role::user, {text("q")}), message(Role::assistant, {toolUse("1", "Skill", "{}"), toolResult("1", "ok")})},
       "", "", false},
      {"call in the last message",
       {message(Role::user, {toolResult("1", "ok")}), message(Role::assistant, {toolUse("1", "Skill", "{}")})},
       "", "", false},
      {"other argument value",
       {message(Role::assistant, {toolUse("1", "Skill", R"({"name":"docx"})")}), message(Role::user, {toolResult("1", "ok")})},
       "name", "pdf", false},
      {"argument not a string",
       {message(Role::assistant, {toolUse("1", "Skill", R"({"name":["pdf"]})")}), message(Role::user, {toolResult("1", "ok")})},
       "name", "pdf", false},
      {"only a key",
       {message(Role::assistant, {toolUse("1", "Skill", R"({"name":"pdf"})")}), message(Role::user, {toolResult("1", "ok")})},
       "name", "", false},
      {"other tool",
       {message(Role::assistant, {toolUse("1", "skill", "{}")}), message(Role::user, {toolResult("1", "ok")})},
       "", "", false},
      {"second call succeeds after a failed first",
       {message(Role::assistant, {toolUse("1", "Skill", "{}")}), message(Role::user, {toolResult("1", "e", true)}),
        message(Role::assistant, {toolUse("2", "Skill", "{}")}), message(Role::user, {toolResult("2", "ok")})},
       "", "", true},
  };
  for (const Case& c : cases) {
    std::vector<tools::ToolDefinition> tools{marked("Skill", c.key, c.value)};
    const ToolScan scan = scanTools(provider::Tools(tools));
    EXPECT_EQ(conversation::findToolResult(c.messages, scan), c.expected) << c.name;
  }
}

TEST(ImageOmittedText, Form) {
  text::Buffer out;
  imageOmittedText("image/webp", out);
  EXPECT_EQ(out.view(),
            "[image (image/webp) was read successfully but omitted: this model does not support image input]");
}

}  // namespace
}  // namespace varnell::anthropic
