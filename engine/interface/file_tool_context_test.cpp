// The file tools in a session run through the function interface, against a
// scripted model server on loopback: the model sees Read's per-session
// description and gets numbered lines, and an image the declared model
// cannot take comes back as a refusal naming the models that can.
#include "engine/interface/file_tool_context.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/base/test_support.hpp"
#include "engine/interface/varnell.h"
#include "engine/testing/model_server_process.hpp"

namespace {

StringV1 str(const std::string& s) {
  return StringV1{reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class FileToolsInARun : public ::testing::Test {
 protected:
  void SetUp() override {
    api_ = velnor_varnell_get_api(1);
    RuntimeConfigV1 config{};
    config.struct_size = sizeof config;
    const StringV1 read = str(readName_);
    config.builtin_tools = &read;
    config.builtin_tool_count = 1;
    ASSERT_EQ(api_->runtime->runtime_create(&config, nullptr, &runtime_, nullptr), 0u);
  }
  void TearDown() override {
    if (session_ != nullptr) api_->session->session_destroy(session_, nullptr);
    api_->runtime->runtime_destroy(runtime_, nullptr);
  }

  // A session of `model_` in the workspace whose declared models are
  // `capabilities`, against a server that answers with `script`.
  void start(const std::string& script, const std::vector<ModelCapabilityV1>& capabilities = {}) {
    varnell::testing::ModelServerOptions options;
    options.script = script;
    options.plainHttp = true;
    auto started = varnell::testing::ModelServerProcess::start(options);
    ASSERT_TRUE(started.has_value());
    server_.emplace(std::move(*started));
    url_ = server_->messagesUrl();

    SessionHostConfigV1 host{};
    host.struct_size = sizeof host;
    host.provider = 1;
    host.permission_mode = 1;
    host.shell_policy = 1;
    host.api_key = str(key_);
    host.base_url = str(url_);
    host.workspace_root = str(workspace_.path());
    const StringV1 allowed = str(readName_);
    host.allowed_tools = &allowed;
    host.allowed_tool_count = 1;
    host.model_capabilities = capabilities.data();
    host.model_capability_count = capabilities.size();
    SessionConfigV1 config{};
    config.struct_size = sizeof config;
    config.host_config = &host;
    config.model = str(model_);
    SessionCallbacksV1 callbacks{};
    callbacks.struct_size = sizeof callbacks;
    callbacks.on_event = [](void*, const EventContextV1*, const std::uint8_t*, std::uint64_t) -> std::int32_t {
      return 0;
    };
    BytesV1 error{};
    ASSERT_EQ(api_->session->session_create(runtime_, &config, &callbacks, &session_, &error), 0u)
        << std::string(reinterpret_cast<const char*>(error.ptr), error.len);
  }

  std::vector<nlohmann::json> runOnce() {
    RunInputV1 input{};
    input.struct_size = sizeof input;
    input.kind = 1;
    const std::string prompt = "Look at the file.";
    input.text = str(prompt);
    RunOptionsV1 options{};
    options.struct_size = sizeof options;
    options.max_turns = 5;
    options.time_context = 2;
    RunResultV1 result{};
    EXPECT_EQ(api_->session->run_start(session_, 1, &input, &options, &result, nullptr), 0u);
    EXPECT_EQ(result.tool_call_count, 1u);
    std::vector<nlohmann::json> bodies;
    const auto served = server_->requests();
    if (!served) return bodies;
    for (const auto& request : *served) bodies.push_back(nlohmann::json::parse(request.body));
    return bodies;
  }

  static std::string toolResultText(const nlohmann::json& body) {
    const nlohmann::json& result = body["messages"].back()["content"][0];
    EXPECT_EQ(result["type"], "tool_result");
    return result["content"].is_string() ? result["content"].get<std::string>() : result["content"].dump();
  }

  static ModelCapabilityV1 declared(const std::string& name, std::uint32_t image) {
    ModelCapabilityV1 entry{};
    entry.struct_size = sizeof entry;
    entry.image_input = image;
    entry.name = str(name);
    return entry;
  }

  const VarnellApi* api_ = nullptr;
  VarnellRuntime* runtime_ = nullptr;
  VarnellSessionHandle* session_ = nullptr;
  varnell::testing::TempDir workspace_;
  std::string readName_ = "Read", key_ = "sk-test-key", model_ = "duvide-sonnet-4-6", url_;
  std::optional<varnell::testing::ModelServerProcess> server_;
};

TEST_F(FileToolsInARun, TheModelSeesReadsDescriptionAndNumberedLines) {
  varnell::testing::writeText(workspace_ / "notes.txt", "a\nb\nc");
  start(R"([
    {"content":[{"type":"tool_use","id":"toolu_1","name":"Read","input":{"file_path":"notes.txt"}}]},
    {"content":[{"type":"text","text":"Three lines."}]}
  ])");
  const std::vector<nlohmann::json> bodies = runOnce();
  ASSERT_EQ(bodies.size(), 2u);
  std::string description;
  for (const nlohmann::json& tool : bodies[0]["tools"]) {
    if (tool["name"] == "Read") description = tool["description"];
  }
  EXPECT_EQ(description.size(), 2086u);
  EXPECT_TRUE(description.starts_with("Reads a file from the local filesystem."));
  EXPECT_EQ(toolResultText(bodies[1]), "     1\ta\n     2\tb\n     3\tc");
}

TEST_F(FileToolsInARun, AnImageTheDeclaredModelCannotTakeIsRefusedWithTheModelsThatCan) {
  varnell::testing::writeText(workspace_ / "pic.png", "\x89PNG....");
  const std::string opus = "duvide-opus-4-6", haiku = "duvide-haiku-4";
  start(R"([
    {"content":[{"type":"tool_use","id":"toolu_1","name":"Read","input":{"file_path":"pic.png"}}]},
    {"content":[{"type":"text","text":"Cannot see it."}]}
  ])",
        {declared(model_, 2), declared(opus, 1), declared(haiku, 1)});
  const std::vector<nlohmann::json> bodies = runOnce();
  ASSERT_EQ(bodies.size(), 2u);
  const std::string text = toolResultText(bodies[1]);
  EXPECT_NE(text.find("capability_unsupported"), std::string::npos) << text;
  EXPECT_NE(text.find("Image file exists (image/png, 8 bytes) but model \\\"duvide-sonnet-4-6\\\" cannot "
                      "receive images on this route (image_input=false). Models on this route that "
                      "declare image input: duvide-opus-4-6, duvide-haiku-4. Switch with /model <id>"),
            std::string::npos)
      << text;
}

}  // namespace
