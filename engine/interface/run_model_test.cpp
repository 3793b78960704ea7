#include "engine/interface/run_model.hpp"

#include <gtest/gtest.h>

#include "engine/loop/repair.hpp"

#include <atomic>
#include <deque>
#include <string>
#include <vector>

namespace varnell::run {
namespace {

using conversation::RequestMessage;
using conversation::Role;
using content::RequestBlock;
using content::RequestBlockKind;
using provider::CompleteResult;
using provider::HttpFailure;
using provider::ModelResult;
using provider::NextResult;
using provider::ProviderInterface;
using provider::StreamEvent;
using provider::StreamOps;

// hard 100000, threshold 90000, tool request cap 1000, model request cap
// 20000, model response cap 1500, tool response caps 500 / 400, overhead 50,
// marker reserve 100.
constexpr BudgetConfig kConfig{100000, 90000, 1000, 20000, 1500, 500, 400, 50, 100};

StreamEvent event(StreamEvent::Kind kind, std::string a = {}, std::string b = {},
                  std::string c = {}) {
  StreamEvent e;
  e.kind = kind;
  e.a = std::move(a);
  e.b = std::move(b);
  e.c = std::move(c);
  return e;
}

// A provider written for the test: every slot records its call and answers
// from the fields below; the stream plays `script` and then ends.
struct FakeProvider {
  std::deque<NextResult> script;
  Error openError = Error::None;
  CompleteResult completeResult;
  bool imageInput = false;
  bool imageInputFor = false;

  int streamCalls = 0;
  int retryCalls = 0;
  int completeCalls = 0;
  int closes = 0;
  std::atomic<std::uint8_t>* cancelled = nullptr;
  std::uint32_t maxAttempts = 0;
  std::uint64_t baseDelay = 0;
  const telemetry::ProviderAttemptHooks* gate = nullptr;
  std::string modelArg;
  std::string webSearchQuery;
  std::vector<std::string> askedFor;  // models of the per-model slots
  int settings = 0;
};

FakeProvider& fake(void* p) { return *static_cast<FakeProvider*>(p); }

const StreamOps kFakeStreamOps{
    [](void* s) {
      auto& f = fake(s);
      if (f.script.empty()) return NextResult{};
      NextResult r = std::move(f.script.front());
      f.script.pop_front();
      return r;
    },
    [](void* s) { ++fake(s).closes; },
    [](void*) -> std::uint8_t { return 5; },
    [](void*) { return std::array<char, 12>{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l'}; },
    [](void*) { return std::string("server-id"); },
    [](void*) -> std::uint16_t { return 200; },
    [](void*) -> std::uint32_t { return 3; },
    [](void*) { return HttpFailure{429, Error::ResourceLimit, "slow down"}; },
    [](void*) -> std::uint8_t { return 1; },
    [](void*) { return false; },
};

ModelResult openFake(FakeProvider& f) {
  ModelResult r;
  if (f.openError != Error::None) {
    r.error = f.openError;
    return r;
  }
  r.stream = &f;
  r.ops = &kFakeStreamOps;
  r.omittedImages = {"toolu_1"};
  return r;
}

ProviderInterface fullInterface(FakeProvider& fp) {
  ProviderInterface p;
  p.client = &fp;
  p.settings = &fp.settings;
  p.modelName = [](void*) { return std::string("duvide-sonnet-4-6"); };
  p.stream = [](void* c, provider::Messages, std::string_view, provider::Tools,
                std::atomic<std::uint8_t>* cancel, std::string_view model,
                const provider::ToolChoice*, std::string_view query) {
    auto& f = fake(c);
    ++f.streamCalls;
    f.cancelled = cancel;
    f.modelArg = std::string(model);
    f.webSearchQuery = std::string(query);
    return openFake(f);
  };
  p.streamWithRetries = [](void* c, provider::Messages, std::string_view, provider::Tools,
                           std::atomic<std::uint8_t>*, std::string_view model,
                           const provider::ToolChoice*, std::uint32_t attempts,
                           std::uint64_t delay, const telemetry::ProviderAttemptHooks* gate,
                           std::string_view) {
    auto& f = fake(c);
    ++f.retryCalls;
    f.modelArg = std::string(model);
    f.maxAttempts = attempts;
    f.baseDelay = delay;
    f.gate = gate;
    return openFake(f);
  };
  p.complete = [](void* c, provider::Messages, std::string_view, provider::Tools,
                  std::string_view) {
    auto& f = fake(c);
    ++f.completeCalls;
    return f.completeResult;
  };
  p.cancel = [](void* c, std::atomic<std::uint8_t>* key) { fake(c).cancelled = key; };
  p.maxOutputTokens = [](void*) -> std::uint32_t { return 8192; };
  p.contextWindow = [](void*) -> std::uint32_t { return 200000; };
  p.maxOutputTokensFor = [](void* c, std::string_view model) -> std::uint32_t {
    fake(c).askedFor.emplace_back(model);
    return 4096;
  };
  p.contextWindowFor = [](void* c, std::string_view model) -> std::uint32_t {
    fake(c).askedFor.emplace_back(model);
    return 100000;
  };
  p.reasoningEffort = [](void*) { return provider::ReasoningEffort{3, true}; };
  p.setReasoningEffort = [](void*, const provider::ReasoningEffort*) {};
  p.requestOptions = [](void*) {
    provider::RequestOptions o;
    o.promptCacheKey = "key";
    o.temperature = 0.5f;
    o.temperaturePresent = true;
    o.parallelToolCalls = true;
    return o;
  };
  p.setRequestOptions = [](void*, const provider::RequestOptions*) {};
  p.supportsCapability = [](void* c, std::uint8_t code) {
    return code == provider::kCapabilityImageInput && fake(c).imageInput;
  };
  p.supportsCapabilityFor = [](void* c, std::uint8_t code, std::string_view model) {
    fake(c).askedFor.emplace_back(model);
    return code == provider::kCapabilityImageInput && fake(c).imageInputFor;
  };
  p.modelCapabilities = [](void*, std::string_view) { return provider::ModelCapabilities{}; };
  p.listModels = [](void*) -> std::expected<std::vector<std::string>, Error> { return {}; };
  p.localRequestId = [](void*) { return std::array<char, 12>{}; };
  p.serverRequestId = [](void*) { return std::string("s"); };
  p.lastHttpStatus = [](void*) -> std::uint16_t { return 500; };
  p.lastTokenRenewed = [](void*) -> std::uint32_t { return 1; };
  p.lastError = [](void*) { return HttpFailure{529, Error::Timeout, "overloaded"}; };
  p.baseUrl = [](void*) { return std::string("https://models.example"); };
  p.describe = [](void*) { return provider::ProviderInfo{}; };
  return p;
}

RequestBlock textBlock(std::string_view text) {
  RequestBlock b;
  b.kind = RequestBlockKind::text;
  b.a = text;
  return b;
}

class RunModelTest : public ::testing::Test {
 protected:
  RunModelTest() {
    context.budget = &budget;
    context.provider = fullInterface(f);
    run = makeRunModelInterface(context);
    RequestMessage m;
    m.role = Role::user;
    m.blocks.push_back(textBlock("hello there"));
    messages.push_back(m);
  }

  ModelResult openStream() {
    return run.stream(run.client, messages, "system", {}, nullptr, {}, nullptr, {});
  }

  // Reads the stream to its end (or failure); returns the events seen.
  std::vector<StreamEvent> drain(const ModelResult& r, Error* failure = nullptr) {
    std::vector<StreamEvent> seen;
    for (;;) {
      NextResult n = r.ops->next(r.stream);
      if (n.error != Error::None) {
        if (failure) *failure = n.error;
        return seen;
      }
      if (!n.event) return seen;
      seen.push_back(std::move(*n.event));
    }
  }

  std::uint64_t modelReservation() const {
    return estimateModelCall(context.provider, ModelCall{messages, "system", {}, {}, nullptr, true}) +
           kConfig[kModelResponseCap] + kConfig[kCallOverhead];
  }

  FakeProvider f;
  DurableBudget budget{kConfig, 0, 1000};
  RunModelContext context;
  ProviderInterface run;
  std::vector<RequestMessage> messages;
};

TEST_F(RunModelTest, ForwardingSlots) {
  EXPECT_EQ(run.client, &context);
  EXPECT_EQ(run.settings, &f.settings);
  EXPECT_EQ(run.modelName(run.client), "duvide-sonnet-4-6");
  std::atomic<std::uint8_t> key{0};
  run.cancel(run.client, &key);
  EXPECT_EQ(f.cancelled, &key);
  EXPECT_EQ(run.maxOutputTokens(run.client), 8192u);
  EXPECT_EQ(run.contextWindow(run.client), 200000u);
  EXPECT_EQ(run.maxOutputTokensFor(run.client, "m1"), 4096u);
  EXPECT_EQ(run.contextWindowFor(run.client, "m2"), 100000u);
  EXPECT_EQ(f.askedFor, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(run.reasoningEffort(run.client).level, 3);
  f.imageInput = true;
  EXPECT_TRUE(run.supportsCapability(run.client, provider::kCapabilityImageInput));
  EXPECT_FALSE(run.supportsCapability(run.client, 2));
  const HttpFailure last = run.lastError(run.client);
  EXPECT_EQ(last.status, 529);
  EXPECT_EQ(last.error, Error::Timeout);
  EXPECT_EQ(last.message, "overloaded");
  EXPECT_EQ(run.baseUrl(run.client), "https://models.example");

  // No options reach the run, whatever the provider holds.
  const provider::RequestOptions options = run.requestOptions(run.client);
  EXPECT_TRUE(options.promptCacheKey.empty());
  EXPECT_FALSE(options.temperaturePresent);
  EXPECT_FALSE(options.parallelToolCalls);
}

TEST_F(RunModelTest, AbsentSlots) {
  EXPECT_EQ(run.setReasoningEffort, nullptr);
  EXPECT_EQ(run.setRequestOptions, nullptr);
  EXPECT_EQ(run.supportsCapabilityFor, nullptr);
  EXPECT_EQ(run.modelCapabilities, nullptr);
  EXPECT_EQ(run.listModels, nullptr);
  EXPECT_EQ(run.localRequestId, nullptr);
  EXPECT_EQ(run.serverRequestId, nullptr);
  EXPECT_EQ(run.lastHttpStatus, nullptr);
  EXPECT_EQ(run.lastTokenRenewed, nullptr);
  EXPECT_EQ(run.describe, nullptr);
}

TEST_F(RunModelTest, FallbacksWhenTheProviderLacksASlot) {
  context.provider.maxOutputTokensFor = nullptr;
  context.provider.contextWindowFor = nullptr;
  context.provider.lastError = nullptr;
  context.provider.baseUrl = nullptr;
  EXPECT_EQ(run.maxOutputTokensFor(run.client, "m1"), 8192u);
  EXPECT_EQ(run.contextWindowFor(run.client, "m1"), 200000u);
  const HttpFailure last = run.lastError(run.client);
  EXPECT_EQ(last.status, 0);
  EXPECT_EQ(last.error, Error::None);
  EXPECT_TRUE(last.message.empty());
  EXPECT_EQ(run.baseUrl(run.client), "");
  EXPECT_TRUE(f.askedFor.empty());
}

TEST_F(RunModelTest, EstimateCountsImagesBesideThePlaceholders) {
  const std::string imageJson =
      R"({"type":"image","media_type":"image/png","data":"iVBORw0KGgo="})";
  auto withImages = [&](bool asPlaceholders) {
    RequestMessage m;
    m.role = Role::user;
    RequestBlock image;
    image.kind = RequestBlockKind::image;
    image.a = "image/png";
    image.b = "QUJDRA==";
    RequestBlock result;
    result.kind = RequestBlockKind::tool_result;
    result.a = "toolu_1";
    result.b = imageJson;
    if (asPlaceholders) {
      image = textBlock(conversation::kImagePlaceholderText);
      result.b = conversation::kImageToolResultPlaceholderText;
    }
    m.blocks = {image, result};
    return std::vector<RequestMessage>{m};
  };
  const auto real = withImages(false);
  const auto stripped = withImages(true);
  const std::uint64_t imageBlock = 9 + 8 + kImageEstimateOverhead;

  for (bool takesImages : {false, true}) {
    SCOPED_TRACE(takesImages);
    f.imageInput = takesImages;
    const std::uint64_t base =
        estimateModelCall(context.provider, ModelCall{stripped, "", {}, {}, nullptr, true});
    const std::uint64_t estimate =
        estimateModelCall(context.provider, ModelCall{real, "", {}, {}, nullptr, true});
    EXPECT_EQ(estimate, base + imageBlock + (takesImages ? imageJson.size() : 0));
  }

  // A named model is asked about itself.
  f.imageInput = false;
  f.imageInputFor = true;
  f.askedFor.clear();
  const std::uint64_t named =
      estimateModelCall(context.provider, ModelCall{real, "", {}, "duvide-opus-4-6", nullptr, true});
  EXPECT_EQ(f.askedFor, (std::vector<std::string>{"duvide-opus-4-6", "duvide-opus-4-6"}));
  const std::uint64_t namedBase =
      estimateModelCall(context.provider, ModelCall{stripped, "", {}, "duvide-opus-4-6", nullptr, true});
  EXPECT_EQ(named, namedBase + imageBlock + imageJson.size());
}

TEST_F(RunModelTest, StreamCountsEventsAndSettlesAtTheEnd) {
  struct Case {
    const char* name;
    StreamEvent e;
    std::uint64_t durable;
  };
  const Case cases[] = {
      {"text", event(StreamEvent::Kind::text, "hello"), 5 + 14},
      {"thinking", event(StreamEvent::Kind::thinking, "hmm"), 3 + 14},
      {"tool use", event(StreamEvent::Kind::tool_use_start, "id1", "Read", "{}"), 9 + 3 + 48},
      {"web search result", event(StreamEvent::Kind::web_search_result, "disp", "results"), 4 + 14},
      {"web search query", event(StreamEvent::Kind::web_search_query, "query"), 0},
      {"reasoning item", event(StreamEvent::Kind::reasoning_item, "xyz"), 3 + 32},
      {"usage", event(StreamEvent::Kind::usage, "ignored"), 0},
      {"done", event(StreamEvent::Kind::done, "ignored"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t used = budget.usedBytes();
    f.script = {NextResult{c.e, Error::None}};
    ModelResult r = openStream();
    ASSERT_EQ(r.error, Error::None);
    EXPECT_EQ(r.omittedImages, std::vector<std::string>{"toolu_1"});
    EXPECT_EQ(budget.reservedBytes(), modelReservation());
    const auto seen = drain(r);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].a, c.e.a);
    EXPECT_EQ(budget.reservedBytes(), 0u);
    EXPECT_EQ(budget.usedBytes(), used + c.durable + kConfig[kCallOverhead]);
    r.ops->close(r.stream);
  }
  EXPECT_EQ(f.closes, static_cast<int>(std::size(cases)));
  EXPECT_EQ(budget.snapshot().reservationsByKind[0], std::size(cases));
  EXPECT_EQ(budget.state(), BudgetState::ok);
}

TEST_F(RunModelTest, ResponseCapEndsTheStream) {
  {  // exactly the cap, split over two events, with usage in between
    f.script = {NextResult{event(StreamEvent::Kind::text, std::string(1000, 'a')), Error::None},
                NextResult{event(StreamEvent::Kind::usage), Error::None},
                NextResult{event(StreamEvent::Kind::thinking, std::string(500, 'b')), Error::None}};
    ModelResult r = openStream();
    EXPECT_EQ(drain(r).size(), 3u);
    EXPECT_EQ(budget.state(), BudgetState::ok);
    EXPECT_EQ(budget.usedBytes(), 1000u + 1014 + 514 + 50);
    r.ops->close(r.stream);
  }
  {  // one byte more
    const std::uint64_t used = budget.usedBytes();
    f.script = {NextResult{event(StreamEvent::Kind::text, std::string(1500, 'a')), Error::None},
                NextResult{event(StreamEvent::Kind::text, "x"), Error::None},
                NextResult{event(StreamEvent::Kind::text, "never read"), Error::None}};
    ModelResult r = openStream();
    Error failure = Error::None;
    EXPECT_EQ(drain(r, &failure).size(), 1u);
    EXPECT_EQ(failure, Error::None);  // the stream simply ends
    EXPECT_EQ(budget.state(), BudgetState::overflowed);
    EXPECT_EQ(budget.requiredBytes(), 1501u);
    EXPECT_EQ(budget.reservedBytes(), 0u);
    EXPECT_EQ(budget.usedBytes(), used);
    EXPECT_EQ(f.script.size(), 1u);
    EXPECT_FALSE(r.ops->next(r.stream).event.has_value());
    EXPECT_EQ(f.script.size(), 1u);
    r.ops->close(r.stream);
  }
}

TEST_F(RunModelTest, FailedBudgetEndsStreamsAndRefusesCalls) {
  f.script = {NextResult{event(StreamEvent::Kind::text, "one"), Error::None},
              NextResult{event(StreamEvent::Kind::text, "two"), Error::None}};
  ModelResult r = openStream();
  ASSERT_EQ(r.error, Error::None);
  ASSERT_TRUE(r.ops->next(r.stream).event.has_value());
  EXPECT_EQ(r.ops->stopReason(r.stream), 5);  // the provider's while the budget is ok

  budget.markExhausted();
  EXPECT_EQ(r.ops->stopReason(r.stream), BudgetedStream::kStopAnswer);
  const NextResult n = r.ops->next(r.stream);
  EXPECT_FALSE(n.event.has_value());
  EXPECT_EQ(n.error, Error::None);
  EXPECT_EQ(f.script.size(), 1u);  // the provider was not read again
  EXPECT_EQ(budget.reservedBytes(), 0u);
  EXPECT_EQ(budget.usedBytes(), 1000u);  // nothing committed
  r.ops->close(r.stream);
  EXPECT_EQ(f.closes, 1);

  ModelResult refused = openStream();
  EXPECT_EQ(refused.error, Error::CheckpointBudgetExhausted);
  EXPECT_EQ(
      run.complete(run.client, messages, "", {}, {}).error, Error::CheckpointBudgetExhausted);
  EXPECT_EQ(f.streamCalls, 1);
  EXPECT_EQ(f.completeCalls, 0);
}

TEST_F(RunModelTest, RefusalsMapBySoftness) {
  // A model request cap smaller than any request body.
  BudgetConfig tight = kConfig;
  tight[kModelRequestCap] = 10;
  for (bool soft : {true, false}) {
    SCOPED_TRACE(soft);
    DurableBudget small(tight, 0, 0);
    context.budget = &small;
    context.softReservations = soft;
    ModelResult r = openStream();
    EXPECT_EQ(r.error, soft ? Error::DurableCapacityExceeded : Error::CheckpointBudgetExhausted);
    EXPECT_EQ(small.state(), soft ? BudgetState::ok : BudgetState::exhausted);
    EXPECT_EQ(small.snapshot().deferredPresent, soft);
  }
  EXPECT_EQ(f.streamCalls, 0);
}

TEST_F(RunModelTest, ProviderFailuresReleaseTheReservation) {
  f.openError = Error::Timeout;
  ModelResult r = openStream();
  EXPECT_EQ(r.error, Error::Timeout);
  EXPECT_EQ(r.stream, nullptr);
  EXPECT_EQ(budget.reservedBytes(), 0u);

  f.openError = Error::None;
  f.script = {NextResult{event(StreamEvent::Kind::text, "partial"), Error::None},
              NextResult{std::nullopt, Error::ReadError}};
  r = openStream();
  Error failure = Error::None;
  EXPECT_EQ(drain(r, &failure).size(), 1u);
  EXPECT_EQ(failure, Error::ReadError);
  EXPECT_EQ(budget.reservedBytes(), 0u);
  EXPECT_EQ(budget.usedBytes(), 1000u);
  EXPECT_FALSE(r.ops->next(r.stream).event.has_value());
  r.ops->close(r.stream);

  // Closed before its end: the reservation goes back, nothing is committed.
  f.script = {NextResult{event(StreamEvent::Kind::text, "abc"), Error::None}};
  r = openStream();
  ASSERT_TRUE(r.ops->next(r.stream).event.has_value());
  r.ops->close(r.stream);
  EXPECT_EQ(budget.reservedBytes(), 0u);
  EXPECT_EQ(budget.usedBytes(), 1000u);
  EXPECT_EQ(budget.state(), BudgetState::ok);
  EXPECT_EQ(f.closes, 2);
}

TEST_F(RunModelTest, StreamRecordSlots) {
  f.script = {};
  ModelResult r = run.streamWithRetries(run.client, messages, "", {}, nullptr, "duvide-haiku-4", nullptr,
                                        4, 250, nullptr, "q");
  ASSERT_EQ(r.error, Error::None);
  EXPECT_EQ(f.retryCalls, 1);
  EXPECT_EQ(f.maxAttempts, 4u);
  EXPECT_EQ(f.baseDelay, 250u);
  EXPECT_EQ(f.modelArg, "duvide-haiku-4");
  EXPECT_EQ(r.ops->localRequestId(r.stream),
            (std::array<char, 12>{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l'}));
  EXPECT_EQ(r.ops->serverRequestId(r.stream), "");
  EXPECT_EQ(r.ops->httpStatus(r.stream), 0);
  EXPECT_EQ(r.ops->tokenRenewed(r.stream), 0u);
  const HttpFailure details = r.ops->lastError(r.stream);
  EXPECT_EQ(details.status, 0);
  EXPECT_TRUE(details.message.empty());
  EXPECT_EQ(r.ops->sawWebSearchResult(r.stream), 1);
  drain(r);
  r.ops->close(r.stream);

  // The plain stream passes its arguments on as well.
  std::atomic<std::uint8_t> cancel{0};
  r = run.stream(run.client, messages, "", {}, &cancel, "duvide-3-5-haiku", nullptr, "search me");
  EXPECT_EQ(f.cancelled, &cancel);
  EXPECT_EQ(f.modelArg, "duvide-3-5-haiku");
  EXPECT_EQ(f.webSearchQuery, "search me");
  r.ops->close(r.stream);
  EXPECT_EQ(budget.reservedBytes(), 0u);
}

TEST_F(RunModelTest, CompleteCountsTheResponse) {
  f.completeResult.content = "hello";
  f.completeResult.toolCalls = {{"t1", "Bash", "{}"}};
  CompleteResult r = run.complete(run.client, messages, "", {}, {});
  ASSERT_EQ(r.error, Error::None);
  EXPECT_EQ(r.content, "hello");
  EXPECT_EQ(budget.usedBytes(), 1000u + (5 + 14) + (2 + 4 + 2 + 48) + 50);
  EXPECT_EQ(budget.reservedBytes(), 0u);

  // Over the response cap: the response is dropped and the budget overflows.
  f.completeResult.content = std::string(1495, 'x');
  r = run.complete(run.client, messages, "", {}, {});
  EXPECT_EQ(r.error, Error::ResourceLimit);
  EXPECT_TRUE(r.content.empty());
  EXPECT_TRUE(r.toolCalls.empty());
  EXPECT_EQ(budget.state(), BudgetState::overflowed);
  EXPECT_EQ(budget.requiredBytes(), 1495u + 8);
  EXPECT_EQ(budget.reservedBytes(), 0u);
}

TEST_F(RunModelTest, CompleteFailureReleasesTheReservation) {
  f.completeResult.error = Error::Timeout;
  f.completeResult.content = "stale";
  CompleteResult r = run.complete(run.client, messages, "", {}, {});
  EXPECT_EQ(r.error, Error::Timeout);
  EXPECT_EQ(budget.reservedBytes(), 0u);
  EXPECT_EQ(budget.usedBytes(), 1000u);
  EXPECT_EQ(budget.state(), BudgetState::ok);
}

}  // namespace
}  // namespace varnell::run
