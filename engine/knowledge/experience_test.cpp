#include "engine/knowledge/experience.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/base/log.hpp"
#include "engine/base/test_support.hpp"
#include "engine/knowledge/client.hpp"

namespace varnell::lodestar {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kClaimedGet = R"({"id":"kg-42","kg_status":"claimed","task_packet":{"n":1}})";
constexpr std::string_view kGetArgs = R"({"taskId":"kg-42"})";

TEST(TaskIdForEnrichmentTest, QualifyingResults) {
  using namespace std::string_view_literals;
  struct Case {
    const char* label;
    std::string_view tool;
    std::string_view arguments;
    std::string_view result;
    std::optional<std::uint64_t> id;
  };
  const std::vector<Case> cases = {
      {"claimed TaskGet", "TaskGet", kGetArgs, kClaimedGet, 42},
      {"claimed TaskUpdate", "TaskUpdate", R"({"taskId":"kg-+1_2"})", R"({"claimed":true,"task_packet":{}})", 12},
      {"TaskUpdate claimed as text", "TaskUpdate", kGetArgs, R"({"claimed":"true","task_packet":{}})",
       std::nullopt},
      {"TaskGet not claimed", "TaskGet", kGetArgs, R"({"kg_status":"done","task_packet":{}})", std::nullopt},
      {"task packet not an object", "TaskGet", kGetArgs, R"({"kg_status":"claimed","task_packet":[]})",
       std::nullopt},
      {"already enriched", "TaskGet", kGetArgs,
       R"({"kg_status":"claimed","task_packet":{},"experience_packet":null})", std::nullopt},
      {"result not JSON", "TaskGet", kGetArgs, "claimed", std::nullopt},
      {"arguments not JSON", "TaskGet", "kg-42", kClaimedGet, std::nullopt},
      {"task id a number", "TaskGet", R"({"taskId":42})", kClaimedGet, std::nullopt},
      {"task 0", "TaskGet", R"({"taskId":"kg-0"})", kClaimedGet, std::nullopt},
      {"trailing underscore", "TaskGet", R"({"taskId":"kg-4_"})", kClaimedGet, std::nullopt},
      {"beyond 64 bits", "TaskGet", R"({"taskId":"kg-18446744073709551616"})", kClaimedGet, std::nullopt},
      {"largest id", "TaskGet", R"({"taskId":"kg-18446744073709551615"})", kClaimedGet,
       18446744073709551615ULL},
      {"another tool", "TaskList", kGetArgs, kClaimedGet, std::nullopt},
      // The splice would land after the NUL, outside the object that was read.
      {"result with bytes after a NUL", "TaskGet", kGetArgs,
       R"({"kg_status":"claimed","task_packet":{}})" "\0}"sv, std::nullopt},
      {"arguments with bytes after a NUL", "TaskGet",
       R"({"taskId":"kg-42"})" "\0x"sv, kClaimedGet, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(taskIdForEnrichment(c.tool, c.arguments, c.result), c.id);
  }
}

TEST(UnavailableExperiencePacketTest, PacketIsStampedAndSpliced) {
  auto spliced = unavailableExperiencePacket(42, "  {\"a\":1}\n", "kg_client_missing");
  ASSERT_TRUE(spliced.has_value());
  ASSERT_TRUE(spliced->starts_with(R"({"a":1,"experience_packet":{"schema_version":"quillmarks-experience-packet-v1",)"
                                   R"("status":"unavailable","candidate_only":true,)"))
      << *spliced;
  ASSERT_TRUE(spliced->ends_with("\"}}}"));
  Json root = Json::parse(*spliced);
  const Json& packet = root["experience_packet"];
  EXPECT_EQ(packet["query_task_id"], 42);
  EXPECT_EQ(packet["unavailable_reason"], "kg_client_missing");
  const std::string packetText = spliced->substr(spliced->find("{\"schema_version\""), std::string::npos);
  const std::string stamp = packet["metrics"]["packet_bytes"].get<std::string>();
  EXPECT_EQ(stamp.size(), 10u);
  // The stamp is the packet's own length (the result's closing brace is not
  // part of it).
  EXPECT_EQ(std::stoull(stamp), packetText.size() - 1);
  for (const auto& [name, value] : packet["metrics"].items()) {
    if (name == "packet_bytes") continue;
    EXPECT_TRUE(value == 0 || value == false) << name;
  }
  EXPECT_EQ(packet["metrics"].size(), 20u);

  for (std::string_view bad : {"[1]", "", "{", "x{}"}) {
    auto refused = unavailableExperiencePacket(1, bad, "r");
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_EQ(refused.error(), Error::InvalidResultEnvelope);
  }
}

TEST(EnrichTaskResultTest, ReasonFollowsTheClient) {
  Client ready;
  ready.storeReady = true;
  Client notReady;
  struct Case {
    const char* label;
    const Client* client;
    std::string_view reason;
  };
  const std::vector<Case> cases = {
      {"no client", nullptr, "kg_client_missing"},
      {"store not ready", &notReady, "kg_client_not_ready"},
      {"ready client without a graph probe", &ready, "lexical_search_unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto enriched = enrichTaskResult(c.client, "TaskGet", kGetArgs, kClaimedGet);
    ASSERT_TRUE(enriched.has_value());
    ASSERT_TRUE(enriched->has_value());
    Json root = Json::parse(**enriched);
    EXPECT_EQ(root["id"], "kg-42");
    EXPECT_EQ(root["experience_packet"]["status"], "unavailable");
    EXPECT_EQ(root["experience_packet"]["unavailable_reason"], c.reason);
    EXPECT_EQ(root["experience_packet"]["query_task_id"], 42);
  }
  auto kept = enrichTaskResult(&ready, "TaskGet", kGetArgs, R"({"kg_status":"open","task_packet":{}})");
  ASSERT_TRUE(kept.has_value());
  EXPECT_FALSE(kept->has_value());
}

TEST(EnrichmentLogTest, DoneAndFailedLines) {
  auto child = varnell::testing::captureChildStderr({{"QUILLMARKS_LOG", "warn,agent:info"}, {"QUILLMARKS_LOG_FILE", nullptr}}, [] {
    util::log::resetForTest();
    logEnrichmentDone("abcdef012345", {"TaskGet", 1523, 7});
    logEnrichmentFailed("abcdef012345", Error::OutOfMemory);
    logEnrichmentDone("", {"TaskUpdate", 0, 0});
  });
  ASSERT_TRUE(child.exitedCleanly());
  const std::vector<std::string> lines = varnell::testing::loggedMessages(child.text);
  const std::vector<std::string> expected = {
      "tool.exec done(par) name=TaskGet output_bytes=1523 duration_ms=7",
      "experience packet enrichment failed: OutOfMemory",
      "tool.exec done(par) name=TaskUpdate output_bytes=0 duration_ms=0",
  };
  EXPECT_EQ(lines, expected) << child.text;
  EXPECT_NE(child.text.find("INFO agent req=abcdef012345]"), std::string::npos) << child.text;
  EXPECT_NE(child.text.find("WARN kg req=abcdef012345]"), std::string::npos) << child.text;
}

}  // namespace
}  // namespace varnell::lodestar
