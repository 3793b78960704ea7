#include "engine/mcp/connectors.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace varnell::mcp {
namespace {

// A fake host connector: what its functions answer and what they saw.
struct FakeConnector {
  // open
  std::uint32_t openResult = 0;
  void* openHandle = nullptr;
  std::uint32_t openMode = 0, openTransport = 0, openNumber = 0;
  std::uint64_t openExtra = 0;
  // request
  std::uint32_t requestResult = 0;
  McpResponseV1 response{40, 0, nullptr, 0, {0, 0}};
  std::string requestBytes;
  const std::uint8_t* requestPointer = nullptr;
  std::uint32_t requestKind = 0;
  std::uint32_t cancelAnswer = 99;  // what the query answered, 99 when no query
  // tool stream
  std::uint32_t streamResult = 0;
  std::vector<std::pair<const std::uint8_t*, std::uint64_t>> chunks;
  std::vector<std::uint32_t> sinkAnswers;
  McpStreamSinkV1 sink{};
  // notify
  std::uint32_t notifyResult = 0;
  std::string notified;
  // Counts.
  int opens = 0, requests = 0, closes = 0, releaseResponses = 0, retains = 0, releases = 0;
  void* closedHandle = nullptr;
  std::uint32_t closedNumber = 0;
  McpResponseV1 releasedResponse{};
};

FakeConnector& fake(void* context) { return *static_cast<FakeConnector*>(context); }

std::uint32_t fakeOpen(void* context, std::uint32_t mode, std::uint32_t transport,
                       std::uint32_t number, void** out, std::uint64_t extra) {
  FakeConnector& f = fake(context);
  ++f.opens;
  f.openMode = mode;
  f.openTransport = transport;
  f.openNumber = number;
  f.openExtra = extra;
  *out = f.openHandle;
  return f.openResult;
}

std::uint32_t fakeRequest(void* context, std::uint32_t, void*, const std::uint8_t* bytes,
                          std::uint64_t length, std::uint32_t kind, const McpCancellationV1* cancel,
                          McpResponseV1* response) {
  FakeConnector& f = fake(context);
  ++f.requests;
  f.requestPointer = bytes;
  f.requestBytes.assign(reinterpret_cast<const char*>(bytes), length);
  f.requestKind = kind;
  f.cancelAnswer = cancel == nullptr ? 99 : cancel->check(cancel->user_data);
  *response = f.response;
  return f.requestResult;
}

std::uint32_t fakeToolStream(void* context, std::uint32_t, void*, const std::uint8_t*,
                             std::uint64_t, std::uint32_t, const McpCancellationV1*,
                             const McpStreamSinkV1* sink) {
  FakeConnector& f = fake(context);
  f.sink = *sink;
  for (const auto& [ptr, len] : f.chunks)
    f.sinkAnswers.push_back(sink->write(sink->user_data, ptr, len));
  return f.streamResult;
}

std::uint32_t fakeNotify(void* context, std::uint32_t, void*, const std::uint8_t* bytes,
                         std::uint64_t length) {
  FakeConnector& f = fake(context);
  f.notified.assign(reinterpret_cast<const char*>(bytes), length);
  return f.notifyResult;
}

void fakeClose(void* context, std::uint32_t number, void* handle) {
  FakeConnector& f = fake(context);
  ++f.closes;
  f.closedHandle = handle;
  f.closedNumber = number;
}

void fakeReleaseResponse(void* context, McpResponseV1* response) {
  FakeConnector& f = fake(context);
  ++f.releaseResponses;
  f.releasedResponse = *response;
}

void fakeRetain(void* context) { ++fake(context).retains; }
void fakeRelease(void* context) { ++fake(context).releases; }

McpConnectorV1 validRecord(FakeConnector& f, std::uint32_t number = 7) {
  McpConnectorV1 c{};
  c.struct_size = 232;
  c.kind = 1;
  c.connector_class = 2;
  for (int i = 0; i < 32; ++i) c.binding_digest[i] = static_cast<std::uint8_t>(i);
  c.identity_digest[5] = static_cast<std::uint8_t>(number);
  static const char kId[] = "docs";
  static const char kSecond[] = "client";
  static const char kThird[] = "1.0";
  c.server_id = {reinterpret_cast<const std::uint8_t*>(kId), 4};
  c.second_text = {reinterpret_cast<const std::uint8_t*>(kSecond), 6};
  c.third_text = {reinterpret_cast<const std::uint8_t*>(kThird), 3};
  c.connector_number = number;
  c.callback_table_size = 88;
  c.context = &f;
  c.open = &fakeOpen;
  c.request = &fakeRequest;
  c.request_tool_stream = &fakeToolStream;
  c.notify = &fakeNotify;
  c.close = &fakeClose;
  c.release_response = &fakeReleaseResponse;
  c.retain_connector = &fakeRetain;
  c.release_connector = &fakeRelease;
  return c;
}

ConnectorQuotaV1 validQuota() {
  ConnectorQuotaV1 q{};
  q.struct_size = 96;
  for (std::size_t i = 0; i < 9; ++i) q.limits[i] = ConnectorQuota::kMaximums[i];
  return q;
}

Error wrapError(const McpConnectorV1& record, std::uint64_t total = 0) {
  auto r = wrapConnectors(&record, 1, 64, total);
  return r ? Error::None : r.error();
}

TEST(Connectors, CountRules) {
  FakeConnector f;
  std::vector<McpConnectorV1> records(65, validRecord(f));
  std::uint64_t total = 0;
  EXPECT_EQ(wrapConnectors(records.data(), 65, 64, total).error(), Error::ResourceLimit);
  EXPECT_EQ(wrapConnectors(records.data(), 3, 2, total).error(), Error::ResourceLimit);
  auto none = wrapConnectors(nullptr, 0, 64, total);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->definitions.empty());
  EXPECT_EQ(wrapConnectors(nullptr, 1, 64, total).error(), Error::InvalidArgument);
  EXPECT_EQ(f.retains, 0);
}

TEST(Connectors, RecordRefusals) {
  FakeConnector f;
  using Mutation = std::function<void(McpConnectorV1&)>;
  const std::pair<const char*, Mutation> cases[] = {
      {"size", [](McpConnectorV1& c) { c.struct_size = 224; }},
      {"reserved", [](McpConnectorV1& c) { c.reserved = 1; }},
      {"reserved2", [](McpConnectorV1& c) { c.reserved2 = 1; }},
      {"table size", [](McpConnectorV1& c) { c.callback_table_size = 80; }},
      {"reserved3", [](McpConnectorV1& c) { c.reserved3 = 1; }},
      {"reserved4", [](McpConnectorV1& c) { c.reserved4 = 1; }},
      {"open", [](McpConnectorV1& c) { c.open = nullptr; }},
      {"request", [](McpConnectorV1& c) { c.request = nullptr; }},
      {"stream", [](McpConnectorV1& c) { c.request_tool_stream = nullptr; }},
      {"notify", [](McpConnectorV1& c) { c.notify = nullptr; }},
      {"close", [](McpConnectorV1& c) { c.close = nullptr; }},
      {"releaseResponse", [](McpConnectorV1& c) { c.release_response = nullptr; }},
      {"retain", [](McpConnectorV1& c) { c.retain_connector = nullptr; }},
      {"release", [](McpConnectorV1& c) { c.release_connector = nullptr; }},
      {"identity", [](McpConnectorV1& c) { c.identity_digest[5] = 0; }},
      {"kind 0", [](McpConnectorV1& c) { c.kind = 0; }},
      {"kind 3", [](McpConnectorV1& c) { c.kind = 3; }},
      {"class 0", [](McpConnectorV1& c) { c.connector_class = 0; }},
      {"class 5", [](McpConnectorV1& c) { c.connector_class = 5; }},
      {"number", [](McpConnectorV1& c) { c.connector_number = 0; }},
      {"server id pointer", [](McpConnectorV1& c) { c.server_id.ptr = nullptr; }},
      {"second text empty",
       [](McpConnectorV1& c) {
         c.second_text = {nullptr, 0};
       }},
      {"third text empty", [](McpConnectorV1& c) { c.third_text.len = 0; }},
      {"third text pointer", [](McpConnectorV1& c) { c.third_text.ptr = nullptr; }},
  };
  for (const auto& [what, mutate] : cases) {
    McpConnectorV1 c = validRecord(f);
    mutate(c);
    EXPECT_EQ(wrapError(c), Error::InvalidArgument) << what;
  }
  EXPECT_EQ(f.retains, 0);

  static const char kBad[] = "ab\xC0\xAF";
  McpConnectorV1 c = validRecord(f);
  c.second_text = {reinterpret_cast<const std::uint8_t*>(kBad), 4};
  EXPECT_EQ(wrapError(c), Error::InvalidUtf8);
  // An empty server id passes here (the manager checks ids).
  c = validRecord(f);
  c.server_id = {nullptr, 0};
  EXPECT_EQ(wrapError(c), Error::None);
}

TEST(Connectors, TextSizesAndRunningTotal) {
  FakeConnector f;
  const std::string big(kMaxConnectorTextBytes + 1, 'a');
  McpConnectorV1 c = validRecord(f);
  c.third_text = {reinterpret_cast<const std::uint8_t*>(big.data()), big.size()};
  EXPECT_EQ(wrapError(c), Error::ResourceLimit);

  // docs + client + 1.0 = 13 bytes are added to the call's total.
  c = validRecord(f);
  std::uint64_t total = 100;
  ASSERT_TRUE(wrapConnectors(&c, 1, 64, total));
  EXPECT_EQ(total, 113u);
  total = kCallStringTotalLimit - 13;
  ASSERT_TRUE(wrapConnectors(&c, 1, 64, total));
  EXPECT_EQ(total, kCallStringTotalLimit);
  total = kCallStringTotalLimit - 12;
  EXPECT_EQ(wrapConnectors(&c, 1, 64, total).error(), Error::ResourceLimit);
  // The size rules come before the text checks.
  c.second_text.ptr = nullptr;
  total = kCallStringTotalLimit;
  EXPECT_EQ(wrapConnectors(&c, 1, 64, total).error(), Error::ResourceLimit);
}

TEST(Connectors, QuotaRules) {
  FakeConnector f;
  struct QuotaCase {
    const char* what;
    std::function<void(ConnectorQuotaV1&)> mutate;
    Error expected;
  };
  const QuotaCase cases[] = {
      {"maximums", [](ConnectorQuotaV1&) {}, Error::None},
      {"size", [](ConnectorQuotaV1& q) { q.struct_size = 88; }, Error::InvalidArgument},
      {"reserved", [](ConnectorQuotaV1& q) { q.reserved = 1; }, Error::InvalidArgument},
      {"tail", [](ConnectorQuotaV1& q) { q.reserved_tail[1] = 1; }, Error::InvalidArgument},
      {"limit 6", [](ConnectorQuotaV1& q) { q.limits[5] = 65536; }, Error::Overflow},
      {"limit 7", [](ConnectorQuotaV1& q) { q.limits[6] = 4294967296u; }, Error::Overflow},
      {"zero", [](ConnectorQuotaV1& q) { q.limits[8] = 0; }, Error::ResourceLimit},
      {"1 below 5",
       [](ConnectorQuotaV1& q) {
         q.limits[0] = 1000;
         q.limits[4] = 1001;
       },
       Error::ResourceLimit},
      {"limit 1 max", [](ConnectorQuotaV1& q) { q.limits[0] = 8388609; }, Error::ResourceLimit},
      {"limit 2 max", [](ConnectorQuotaV1& q) { q.limits[1] = 1025; }, Error::ResourceLimit},
      {"limit 9 max", [](ConnectorQuotaV1& q) { q.limits[8] = 17; }, Error::ResourceLimit},
  };
  for (const QuotaCase& qc : cases) {
    ConnectorQuotaV1 quota = validQuota();
    qc.mutate(quota);
    McpConnectorV1 c = validRecord(f);
    c.quota = &quota;
    EXPECT_EQ(wrapError(c), qc.expected) << qc.what;
  }

  ConnectorQuotaV1 quota = validQuota();
  quota.limits[2] = 5;
  McpConnectorV1 c = validRecord(f);
  c.quota = &quota;
  std::uint64_t total = 0;
  auto custom = wrapConnectors(&c, 1, 64, total);
  ASSERT_TRUE(custom);
  EXPECT_EQ(custom->definitions[0].quota.limits[2], 5u);
  c.quota = nullptr;
  auto defaults = wrapConnectors(&c, 1, 64, total);
  ASSERT_TRUE(defaults);
  EXPECT_EQ(
      defaults->definitions[0].quota.limits,
      (std::array<std::uint64_t, 9>{8388608, 1024, 256, 65536, 1048576, 64, 131072, 16384, 16}));
}

TEST(Connectors, DefinitionsAndReferences) {
  FakeConnector a, b;
  McpConnectorV1 records[2] = {validRecord(a, 3), validRecord(b, 4)};
  records[1].kind = 2;
  records[1].connector_class = 4;
  std::uint64_t total = 0;
  {
    auto wrapped = wrapConnectors(records, 2, 2, total);
    ASSERT_TRUE(wrapped);
    ASSERT_EQ(wrapped->definitions.size(), 2u);
    const ConnectorDefinition& d = wrapped->definitions[1];
    EXPECT_EQ(d.serverId, "docs");
    EXPECT_EQ(d.secondText, "client");
    EXPECT_EQ(d.thirdText, "1.0");
    EXPECT_EQ(d.connectorClass, 3);
    EXPECT_EQ(d.kind, 2u);
    EXPECT_EQ(d.bindingDigest[31], 31);
    EXPECT_EQ(d.identityDigest[5], 4);
    EXPECT_EQ(d.factory, wrapped->references[1].get());
    EXPECT_EQ(d.factory->connectorNumber(), 4u);
    EXPECT_EQ(a.retains, 1);
    EXPECT_EQ(b.retains, 1);

    // A definition kept beyond the call holds its own reference.
    auto kept = ConnectorRef::retain(*d.factory);
    ASSERT_TRUE(kept);
    EXPECT_EQ(d.factory->refCount(), 2u);
    wrapped->references.clear();
    EXPECT_EQ(a.releases, 1);
    EXPECT_EQ(b.releases, 0);
    kept->reset();
    EXPECT_EQ(b.releases, 1);
  }
  EXPECT_EQ(b.retains, 1);
  EXPECT_EQ(b.releases, 1);

  // A failure releases the adapters already built.
  FakeConnector c1, c2;
  McpConnectorV1 failing[2] = {validRecord(c1), validRecord(c2)};
  failing[1].kind = 9;
  EXPECT_EQ(wrapConnectors(failing, 2, 64, total).error(), Error::InvalidArgument);
  EXPECT_EQ(c1.retains, 1);
  EXPECT_EQ(c1.releases, 1);
  EXPECT_EQ(c2.retains, 0);
}

TEST(Connectors, RetainOverflow) {
  FakeConnector f;
  McpConnectorV1 c = validRecord(f);
  std::uint64_t total = 0;
  auto wrapped = wrapConnectors(&c, 1, 64, total);
  ASSERT_TRUE(wrapped);
  ConnectorAdapter& adapter = *wrapped->definitions[0].factory;
  adapter.setRefCountForTesting(std::numeric_limits<std::uint32_t>::max() - 1);
  EXPECT_TRUE(adapter.retain());
  EXPECT_EQ(adapter.retain().error(), Error::ResourceLimit);
  EXPECT_EQ(ConnectorRef::retain(adapter).error(), Error::ResourceLimit);
  adapter.setRefCountForTesting(1);
}

class ConnectorOps : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(wrapAs(1)); }

  bool wrapAs(std::uint32_t kind) {
    wrapped_.reset();
    record_ = validRecord(f_);
    record_.kind = kind;
    std::uint64_t total = 0;
    auto w = wrapConnectors(&record_, 1, 64, total);
    if (!w) return false;
    wrapped_ = std::move(*w);
    return true;
  }
  ConnectorAdapter& adapter() { return *wrapped_->definitions[0].factory; }

  std::unique_ptr<Connection> openConnection() {
    f_.openResult = 0;
    f_.openHandle = &handle_;
    auto r = adapter().open(2, 1, 0);
    EXPECT_TRUE(r && r->connection);
    return r ? std::move(r->connection) : nullptr;
  }

  FakeConnector f_;
  McpConnectorV1 record_{};
  std::optional<WrappedConnectors> wrapped_;
  int handle_ = 0;
};

TEST_F(ConnectorOps, OpenResults) {
  EXPECT_EQ(adapter().open(1, 0, 0).error(), Error::InvalidConnector);
  EXPECT_EQ(adapter().open(1, 4, 0).error(), Error::InvalidConnector);
  EXPECT_EQ(f_.opens, 0);

  f_.openResult = 0;
  f_.openHandle = &handle_;
  {
    auto r = adapter().open(2, 3, 77);
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->connection);
    EXPECT_EQ(r->connection->handle(), &handle_);
    EXPECT_EQ(f_.openMode, 2u);
    EXPECT_EQ(f_.openTransport, 3u);
    EXPECT_EQ(f_.openNumber, 7u);
    EXPECT_EQ(f_.openExtra, 77u);
    EXPECT_EQ(f_.retains, 2);
    EXPECT_EQ(adapter().refCount(), 2u);
  }
  // Dropping the connection closes it and gives both references back.
  EXPECT_EQ(f_.closes, 1);
  EXPECT_EQ(f_.closedHandle, &handle_);
  EXPECT_EQ(f_.closedNumber, 7u);
  EXPECT_EQ(f_.releases, 1);
  EXPECT_EQ(adapter().refCount(), 1u);

  struct OpenCase {
    std::uint32_t result;
    bool handle;
    Error error;
    std::uint32_t refusal;
    int closes;
  };
  const OpenCase cases[] = {
      {0, false, Error::InvalidConnectorResponse, 0, 0},
      {1, false, Error::None, 1, 0},
      {5, false, Error::None, 5, 0},
      {6, false, Error::HostConnectorFatal, 0, 0},
      {3, true, Error::InvalidConnectorResponse, 0, 1},
      {9, true, Error::InvalidConnectorResponse, 0, 1},
  };
  for (const OpenCase& c : cases) {
    FakeConnector before = f_;
    f_.openResult = c.result;
    f_.openHandle = c.handle ? &handle_ : nullptr;
    auto r = adapter().open(1, 2, 0);
    EXPECT_EQ(r ? Error::None : r.error(), c.error) << c.result;
    if (r) {
      EXPECT_EQ(r->connection, nullptr);
      EXPECT_EQ(r->refusal, c.refusal);
    }
    EXPECT_EQ(f_.closes - before.closes, c.closes) << c.result;
    EXPECT_EQ(f_.retains, before.retains) << c.result;
    EXPECT_EQ(f_.releases, before.releases) << c.result;
    EXPECT_EQ(adapter().refCount(), 1u);
  }
}

TEST_F(ConnectorOps, ConnectionKeepsTheAdapterAlive) {
  auto connection = openConnection();
  wrapped_.reset();
  EXPECT_EQ(f_.releases, 0);
  connection->close();
  // close, then releaseConnector for the connection, then the adapter's own.
  EXPECT_EQ(f_.closes, 1);
  EXPECT_EQ(f_.releases, 2);
  EXPECT_EQ(f_.retains, 2);
  connection.reset();
  EXPECT_EQ(f_.closes, 1);
}

TEST_F(ConnectorOps, RequestResults) {
  static const char kBody[] = "{\"jsonrpc\":\"2.0\"}";
  const auto* body = reinterpret_cast<const std::uint8_t*>(kBody);
  const std::uint64_t bodyLen = sizeof kBody - 1;
  struct RequestCase {
    const char* what;
    std::uint32_t kind;
    std::uint32_t result;
    McpResponseV1 response;
    Error error;
    std::uint32_t outcome;
  };
  const RequestCase cases[] = {
      {"stdio body", 1, 0, {40, 0, body, bodyLen, {0, 0}}, Error::None, 0},
      {"stdio empty", 1, 0, {40, 0, nullptr, 0, {0, 0}}, Error::None, 0},
      {"stdio with status",
       1,
       0,
       {40, 200, body, bodyLen, {0, 0}},
       Error::InvalidConnectorResponse,
       0},
      {"http 200", 2, 0, {40, 200, body, bodyLen, {0, 0}}, Error::None, 0},
      {"http 599", 2, 0, {40, 599, body, bodyLen, {0, 0}}, Error::None, 0},
      {"http 199", 2, 0, {40, 199, body, bodyLen, {0, 0}}, Error::InvalidConnectorResponse, 0},
      {"http 600", 2, 0, {40, 600, body, bodyLen, {0, 0}}, Error::InvalidConnectorResponse, 0},
      {"size changed", 1, 0, {32, 0, body, bodyLen, {0, 0}}, Error::InvalidConnectorResponse, 0},
      {"reserved", 1, 0, {40, 0, body, bodyLen, {0, 1}}, Error::InvalidConnectorResponse, 0},
      {"pointer no length", 1, 0, {40, 0, body, 0, {0, 0}}, Error::InvalidConnectorResponse, 0},
      {"length no pointer", 1, 0, {40, 0, nullptr, 4, {0, 0}}, Error::InvalidConnectorResponse, 0},
      {"outcome 1", 1, 1, {40, 0, nullptr, 0, {0, 0}}, Error::None, 1},
      {"outcome 8", 2, 8, {40, 0, nullptr, 0, {0, 0}}, Error::None, 8},
      {"outcome 9", 1, 9, {40, 0, nullptr, 0, {0, 0}}, Error::HostConnectorFatal, 0},
      {"outcome with body",
       1,
       3,
       {40, 0, body, bodyLen, {0, 0}},
       Error::InvalidConnectorResponse,
       0},
      {"outcome with status",
       2,
       3,
       {40, 500, nullptr, 0, {0, 0}},
       Error::InvalidConnectorResponse,
       0},
  };
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(wrapAs(c.kind));
    auto connection = openConnection();
    f_.requestResult = c.result;
    f_.response = c.response;
    const int before = f_.releaseResponses;
    auto r = connection->request("{\"id\":1}", 4, nullptr);
    EXPECT_EQ(r ? Error::None : r.error(), c.error);
    if (r) {
      EXPECT_EQ(r->outcome, c.outcome);
      if (c.outcome == 0) {
        EXPECT_EQ(r->response.status, c.response.status);
        EXPECT_EQ(r->response.body,
                  std::string(reinterpret_cast<const char*>(c.response.body), c.response.body_len));
      }
    }
    // The response record goes back to the host after every call.
    EXPECT_EQ(f_.releaseResponses - before, 1);
    EXPECT_EQ(f_.releasedResponse.body, c.response.body);
    EXPECT_EQ(f_.requestBytes, "{\"id\":1}");
    EXPECT_EQ(f_.requestKind, 4u);
  }
}

TEST_F(ConnectorOps, RequestBodyLimitAndCancellation) {
  ConnectorQuotaV1 quota = validQuota();
  quota.limits[0] = 4;
  quota.limits[4] = 4;
  wrapped_.reset();
  record_ = validRecord(f_);
  record_.quota = &quota;
  std::uint64_t total = 0;
  auto w = wrapConnectors(&record_, 1, 64, total);
  ASSERT_TRUE(w);
  wrapped_ = std::move(*w);
  auto connection = openConnection();

  static const char kBody[] = "12345";
  f_.response = {40, 0, reinterpret_cast<const std::uint8_t*>(kBody), 4, {0, 0}};
  EXPECT_TRUE(connection->request("", 1, nullptr));
  EXPECT_EQ(f_.requestPointer, nullptr);
  EXPECT_EQ(f_.cancelAnswer, 99u);  // no query without a cancellation object
  f_.response.body_len = 5;
  EXPECT_EQ(connection->request("x", 1, nullptr).error(), Error::InvalidConnectorResponse);

  f_.response.body_len = 0;
  f_.response.body = nullptr;
  std::uint32_t answer = 6;  // only the low bit counts
  Cancellation cancel{&answer, [](void* c) { return *static_cast<std::uint32_t*>(c); }};
  EXPECT_TRUE(connection->request("x", 1, &cancel));
  EXPECT_EQ(f_.cancelAnswer, 0u);
  answer = 3;
  EXPECT_TRUE(connection->request("x", 1, &cancel));
  EXPECT_EQ(f_.cancelAnswer, 1u);
  Cancellation empty{};
  EXPECT_TRUE(connection->request("x", 1, &empty));
  EXPECT_EQ(f_.cancelAnswer, 1u);
}

class CollectingSink : public StreamSink {
 public:
  std::string received;
  Error fail = Error::None;
  std::expected<void, Error> take(std::string_view chunk) override {
    if (fail != Error::None) return std::unexpected(fail);
    received.append(chunk);
    return {};
  }
};

TEST_F(ConnectorOps, ToolStream) {
  auto connection = openConnection();
  static const char kData[] = "abcdef";
  const auto* data = reinterpret_cast<const std::uint8_t*>(kData);
  CollectingSink sink;
  f_.chunks = {{data, 3}, {nullptr, 0}, {data + 3, 3}};
  f_.streamResult = 0;
  auto r = connection->toolStream("{}", 2, nullptr, sink);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0u);
  EXPECT_EQ(sink.received, "abcdef");
  EXPECT_EQ(f_.sinkAnswers, (std::vector<std::uint32_t>{0, 0, 0}));
  EXPECT_EQ(f_.sink.struct_size, 56u);
  EXPECT_EQ(f_.sink.max_len, kToolStreamCap);

  f_.chunks.clear();
  f_.sinkAnswers.clear();
  f_.streamResult = 8;
  EXPECT_EQ(connection->toolStream("{}", 2, nullptr, sink).value(), 8u);
  f_.streamResult = 9;
  EXPECT_EQ(connection->toolStream("{}", 2, nullptr, sink).error(), Error::HostConnectorFatal);

  // A chunk with a length but no data is a protocol fault, whatever the result.
  f_.streamResult = 0;
  f_.chunks = {{nullptr, 4}};
  EXPECT_EQ(connection->toolStream("{}", 2, nullptr, sink).error(),
            Error::InvalidConnectorResponse);
  EXPECT_EQ(f_.sinkAnswers, (std::vector<std::uint32_t>{3}));

  const std::pair<Error, std::uint32_t> failures[] = {
      {Error::Aborted, 1},
      {Error::ResourceLimit, 2},
      {Error::WriteFailed, 3},
      {Error::ArtifactSinkClosed, 4},
  };
  for (const auto& [error, answer] : failures) {
    f_.chunks = {{data, 1}};
    f_.sinkAnswers.clear();
    sink.fail = error;
    EXPECT_TRUE(connection->toolStream("{}", 2, nullptr, sink));
    EXPECT_EQ(f_.sinkAnswers, (std::vector<std::uint32_t>{answer})) << errorName(error);
  }
  // The total cap is checked before the data is read.
  sink.fail = Error::None;
  f_.chunks = {{data, kToolStreamCap + 1}};
  f_.sinkAnswers.clear();
  EXPECT_TRUE(connection->toolStream("{}", 2, nullptr, sink));
  EXPECT_EQ(f_.sinkAnswers, (std::vector<std::uint32_t>{2}));
}

TEST_F(ConnectorOps, Notify) {
  auto connection = openConnection();
  EXPECT_TRUE(connection->notify("{\"method\":\"x\"}"));
  EXPECT_EQ(f_.notified, "{\"method\":\"x\"}");
  f_.notifyResult = 1;
  EXPECT_EQ(connection->notify("{}").error(), Error::HostNotifyFailed);
}

}  // namespace
}  // namespace varnell::mcp
