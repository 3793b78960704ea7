#include "engine/files/lsp_client.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine/files/lsp_servers.hpp"
#include "engine/files/lsp_testing.hpp"

namespace varnell::lsp {
namespace {

using Json = nlohmann::json;

std::string frame(const std::string& body, const std::string& header = "Content-Length: ") {
  return header + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string publication(const std::string& uri, const Json& diagnostics = Json::array()) {
  return Json{{"jsonrpc", "2.0"},
              {"method", "textDocument/publishDiagnostics"},
              {"params", {{"uri", uri}, {"diagnostics", diagnostics}}}}
      .dump();
}

Json range(int line, int character) {
  return {{"start", {{"line", line}, {"character", character}}}, {"end", {{"line", line}, {"character", character + 1}}}};
}

template <class Predicate>
bool eventually(Predicate predicate) {
  for (int i = 0; i < 1000; ++i) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return predicate();
}

class LspClient : public ::testing::Test {
 protected:
  std::unique_ptr<Client> start(const Json& script, bool skipFirstPublish = false) {
    const std::string path = servers_.install("server", script.dump());
    const std::string argv[] = {path};
    auto client = Server::spawn(argv, skipFirstPublish, StopCheck{});
    if (!client) {
      ADD_FAILURE() << errorName(client.error());
      return nullptr;
    }
    return std::move(*client);
  }
  std::vector<std::string> received() const { return servers_.received("server"); }

  testing::ScriptedServers servers_;
};

TEST_F(LspClient, FramesSplitJoinedAndHeaderVariantsAreDispatched) {
  const std::string joined = frame(publication("file:///f3")) + frame(publication("file:///f4"));
  const std::string split = frame(publication("file:///f1"));
  Json actions = Json::array({
      {{"raw", split.substr(0, 7)}},
      {{"sleep", 30}},
      {{"raw", split.substr(7, 30)}},
      {{"sleep", 30}},
      {{"raw", split.substr(37)}},
      {{"raw", frame(publication("file:///f2"), "content-length: ")}},
      {{"raw", joined}},
      {{"raw", frame(publication("file:///f5"), "Content-Length :")}},
      {{"raw", "Content-Type: application/vscode-jsonrpc\r\n" + frame(publication("file:///f6"))}},
      {{"raw", "Content-Length: 0\r\n\r\n"}},
      {{"raw", "X-Nothing: 1\r\n\r\n"}},
      {{"raw", frame("[1,2]")}},
      {{"raw", frame(publication("file:///f7"))}},
  });
  auto client = start({{"start", actions}});
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(eventually([&] { return client->counters().publishSequence == 7; }))
      << client->counters().publishSequence;
  EXPECT_EQ(client->counters().countedPublishes, 7u);
  EXPECT_TRUE(client->alive());
}

TEST_F(LspClient, ServerRequestsGetMethodNotFoundOnlyForIntegerIds) {
  auto request = [](const Json& id) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "workspace/configuration"}, {"params", Json::object()}};
  };
  auto client = start({{"start", Json::array({{{"send", request(7)}}, {{"send", request("7")}}, {{"send", request(8)}}})}});
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(servers_.awaitReceived("server", R"("id":8,)"));
  std::vector<std::string> replies;
  for (const std::string& line : received()) {
    if (line.find("\"error\"") != std::string::npos) replies.push_back(line);
  }
  EXPECT_EQ(replies, (std::vector<std::string>{
                         R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"method not found"}})",
                         R"({"jsonrpc":"2.0","id":8,"error":{"code":-32601,"message":"method not found"}})"}));
}

TEST_F(LspClient, LateAnswerTimesOutAndIsDropped) {
  auto client = start({{"on", {{"slow", Json::array({Json::array({{{"sleep", 400}}, {{"reply", "late"}}})})}}}});
  ASSERT_NE(client, nullptr);
  const auto late = client->request("slow", std::nullopt, 100);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), Error::Timeout);
  const auto next = client->request("next", R"({"a":1})", 10000);
  ASSERT_TRUE(next.has_value()) << errorName(next.error());
  EXPECT_EQ(Json::parse(*next), Json::parse(R"({"jsonrpc":"2.0","id":2,"result":null})"));
  EXPECT_EQ(received().at(1), R"({"jsonrpc":"2.0","id":2,"method":"next","params":{"a":1}})");
}

TEST_F(LspClient, RepeatedSyncOpensOnceThenChangesWithRisingVersions) {
  auto client = start(Json::object());
  ASSERT_NE(client, nullptr);
  const std::string path = "/w/a b.c";
  for (const char* text : {"one", "two", "three"}) ASSERT_TRUE(client->syncDocument(path, text).has_value());
  ASSERT_TRUE(client->syncDocument("/w/src/App.TSX", "x").has_value());
  ASSERT_TRUE(client->syncDocument("/w/x.h", "x").has_value());
  ASSERT_TRUE(client->request("flush", std::nullopt, 10000).has_value());
  const std::vector<std::string> lines = received();
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0], R"({"jsonrpc":"2.0","method":"textDocument/didOpen","params":{"textDocument":)"
                      R"({"uri":"file:///w/a%20b.c","languageId":"c","version":0,"text":"one"}}})");
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","method":"textDocument/didChange","params":{"textDocument":)"
                      R"({"uri":"file:///w/a%20b.c","version":1},"contentChanges":[{"text":"two"}]}})");
  EXPECT_NE(lines[2].find(R"("version":2},"contentChanges":[{"text":"three"}])"), std::string::npos);
  EXPECT_NE(lines[3].find(R"("languageId":"plaintext")"), std::string::npos);
  EXPECT_NE(lines[4].find(R"("languageId":"c")"), std::string::npos);
}

TEST_F(LspClient, PublishedDiagnosticsAreStoredUnderTheDecodedPath) {
  Json diagnostics = Json::array({
      {{"range", range(1, 2)}, {"severity", 0}, {"message", "zero"}},
      {{"range", range(3, 4)}, {"message", "absent"}, {"code", 123}, {"source", "s"}},
      {{"message", "no range"}},
      {{"range", {{"end", range(0, 0)["end"]}}}, {"message", "no start"}},
      {{"range", {{"start", {{"line", -1}, {"character", 5}}}}}, {"severity", 2}, {"code", "E1"}, {"message", "neg"}},
      {{"range", range(0, 0)}, {"severity", 9}, {"message", 7}},
  });
  auto client = start({{"on", {{"textDocument/didOpen", Json::array({Json::array({{{"publish", diagnostics}}})})}}}});
  ASSERT_NE(client, nullptr);
  const std::string path = "/w/b c%.py";
  ASSERT_TRUE(client->syncDocument(path, "x").has_value());
  ASSERT_TRUE(eventually([&] { return client->counters().countedPublishes == 1; }));
  const auto stored = client->copyDiagnostics(path);
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->size(), 4u);
  EXPECT_EQ((*stored)[0].severity, 4);
  EXPECT_EQ((*stored)[0].startLine, 1u);
  EXPECT_EQ((*stored)[0].endCharacter, 3u);
  EXPECT_EQ((*stored)[1].severity, 1);
  EXPECT_EQ((*stored)[1].code, "");
  EXPECT_EQ((*stored)[1].source, "s");
  EXPECT_EQ((*stored)[2].startLine, 0u);
  EXPECT_EQ((*stored)[2].startCharacter, 5u);
  EXPECT_EQ((*stored)[2].endCharacter, 5u);  // no end: the start again
  EXPECT_EQ((*stored)[2].code, "E1");
  EXPECT_EQ((*stored)[3].severity, 4);
  EXPECT_EQ((*stored)[3].message, "");
  EXPECT_TRUE(client->copyDiagnostics("/w/other.py")->empty());
}

TEST_F(LspClient, SkipFirstPublishStoresButDoesNotCount) {
  const Json publish = Json::array({Json::array({{{"publish", Json::array({{{"range", range(0, 0)}, {"message", "m"}}})}}})});
  auto client = start({{"on", {{"textDocument/didOpen", publish}, {"textDocument/didChange", publish}}}}, true);
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->syncDocument("/w/a.ts", "x").has_value());
  ASSERT_TRUE(eventually([&] { return client->counters().publishSequence == 1; }));
  EXPECT_EQ(client->counters().countedPublishes, 0u);
  EXPECT_EQ(client->copyDiagnostics("/w/a.ts")->size(), 1u);
  const auto mark = client->syncDocument("/w/a.ts", "y");
  ASSERT_TRUE(mark.has_value());
  client->waitForDiagnostics("/w/a.ts", *mark, 60000);
  EXPECT_EQ(client->counters().countedPublishes, 1u);
}

TEST_F(LspClient, SilentServerIsWaitedForOnlyOnce) {
  auto client = start(Json::object());
  ASSERT_NE(client, nullptr);
  auto mark = client->syncDocument("/w/a.py", "x");
  ASSERT_TRUE(mark.has_value());
  client->waitForDiagnostics("/w/a.py", *mark, 200);
  mark = client->syncDocument("/w/b.py", "x");
  const auto before = std::chrono::steady_clock::now();
  client->waitForDiagnostics("/w/b.py", *mark, 60000);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));
}

TEST_F(LspClient, DeadServerFailsWritesWithoutSigpipeAndEndsWaits) {
  auto client = start({{"on", {{"die", Json::array({Json::array({{{"exit", 1}}})})}}}});
  ASSERT_NE(client, nullptr);
  const auto died = client->request("die", std::nullopt, 60000);
  ASSERT_FALSE(died.has_value());
  EXPECT_EQ(died.error(), Error::Timeout);
  EXPECT_FALSE(client->alive());
  struct sigaction previous {};
  struct sigaction dflt {};
  dflt.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dflt, &previous);
  const auto sent = client->notify("textDocument/didSave", "{}");
  const auto sync = client->syncDocument("/w/a.py", "x");
  ::sigaction(SIGPIPE, &previous, nullptr);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), Error::WriteFailed);
  ASSERT_FALSE(sync.has_value());
  EXPECT_EQ(sync.error(), Error::WriteFailed);
}

TEST_F(LspClient, ReaderEndsOnOversizedBodyOrHeader) {
  for (const std::string& raw : {std::string("Content-Length: 67108865\r\n\r\n"), std::string(9000, 'h')}) {
    auto client = start({{"start", Json::array({{{"raw", raw}}})}});
    ASSERT_NE(client, nullptr);
    EXPECT_TRUE(eventually([&] { return !client->alive(); })) << raw.substr(0, 20);
  }
}

TEST_F(LspClient, MissingProgramIsSpawnFailed) {
  const std::string argv[] = {servers_.dir() + "/absent"};
  const auto client = Server::spawn(argv, false, StopCheck{});
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error(), Error::SpawnFailed);
}

TEST_F(LspClient, StopCheckEndsTheReader) {
  std::atomic<bool> stop{false};
  const StopCheck check{&stop, [](void* c) { return static_cast<std::atomic<bool>*>(c)->load(); }, true};
  const std::string argv[] = {servers_.install("server")};
  auto client = Server::spawn(argv, false, check);
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE((*client)->initialize("file:///w").has_value());
  stop = true;
  EXPECT_TRUE(eventually([&] { return !(*client)->alive(); }));
  EXPECT_EQ((*client)->request("x", std::nullopt, 60000).error(), Error::Timeout);
}

}  // namespace
}  // namespace varnell::lsp
