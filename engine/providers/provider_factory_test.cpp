#include "engine/providers/provider_factory.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "engine/base/test_support.hpp"
#include "engine/base/http_client.hpp"
#include "engine/providers/messages_client.hpp"

namespace varnell::provider {
namespace {

// A fake environment for the idle-limit variables.
std::map<std::string, std::string>& fakeEnv() {
  static std::map<std::string, std::string> values;
  return values;
}
const char* lookupFake(const char* name) {
  auto it = fakeEnv().find(name);
  return it == fakeEnv().end() ? nullptr : it->second.c_str();
}

TEST(ProviderIdleLimits, EnvironmentThenSettings) {
  struct Case {
    const char* name;
    const char* stream;  // QUILLMARKS_STREAM_IDLE_TIMEOUT_MS, null: unset
    const char* body;    // QUILLMARKS_STREAM_BODY_IDLE_TIMEOUT_MS
    std::optional<std::uint64_t> settingsStream;
    std::optional<std::uint64_t> settingsBody;
    IdleLimits expected;
  };
  const std::vector<Case> cases = {
      {"nothing set", nullptr, nullptr, {}, {}, {120000, std::nullopt}},
      {"readable values", "5000", "7000", {}, {}, {5000, 7000}},
      {"zero is a value", "0", "0", {}, {}, {0, 0}},
      {"unreadable", "abc", "abc", {}, {}, {120000, std::nullopt}},
      {"blank and sign", " 5", "+5", {}, {}, {120000, std::nullopt}},
      {"empty", "", "", {}, {}, {120000, std::nullopt}},
      {"trailing text", "5000ms", "-1", {}, {}, {120000, std::nullopt}},
      {"largest", "18446744073709551615", nullptr, {}, {}, {18446744073709551615u, std::nullopt}},
      {"out of range", "18446744073709551616", "99999999999999999999", {}, {}, {120000, std::nullopt}},
      {"settings beat the environment", "5000", "7000", 300, 400, {300, 400}},
      {"settings beat the default", "abc", nullptr, 300, 400, {300, 400}},
  };
  for (const Case& c : cases) {
    fakeEnv().clear();
    if (c.stream != nullptr) fakeEnv()[kStreamIdleEnv] = c.stream;
    if (c.body != nullptr) fakeEnv()[kBodyIdleEnv] = c.body;
    ProviderSettings settings;
    settings.streamIdleLimitMs = c.settingsStream;
    settings.bodyIdleLimitMs = c.settingsBody;
    EXPECT_EQ(idleLimits(&lookupFake, settings), c.expected) << c.name;
  }
}

TEST(ProviderIdleLimits, TheProcessEnvironmentIsReadByDefault) {
  auto child = varnell::testing::captureChildStderr(
      {{kStreamIdleEnv, "abc"}, {kBodyIdleEnv, "2500"}}, [] {
        const IdleLimits limits = idleLimits(nullptr, ProviderSettings{});
        if (limits != IdleLimits{120000, 2500}) std::_Exit(3);
      });
  EXPECT_TRUE(child.exitedCleanly()) << child.text;
}

ProviderConfig offlineConfig(std::uint8_t kind) {
  ProviderConfig c;
  c.kind = kind;
  c.credential = Credential::plainText("sk-key");
  c.model = "model-a";
  c.environment = &lookupFake;
  return c;
}

TEST(MakeProvider, KindZeroIsTheMessagesClientWithItsDefaultsAndLimits) {
  fakeEnv().clear();
  fakeEnv()[kStreamIdleEnv] = "abc";
  fakeEnv()[kBodyIdleEnv] = "9000";
  for (std::uint8_t kind : {0, 4}) {  // only the low 2 bits count
    auto made = makeProvider(offlineConfig(kind));
    ASSERT_TRUE(made) << errorName(made.error());
    EXPECT_EQ((*made)->kind(), ProviderKind::anthropic);
    const ProviderInterface p = (*made)->interface();
    ASSERT_NE(p.stream, nullptr);
    EXPECT_EQ(p.setRequestOptions, nullptr);
    const std::string url = p.baseUrl(p.client);
    EXPECT_EQ(url, kDefaultMessagesUrl);
    auto uri = http::Uri::parse(url);
    ASSERT_TRUE(uri);
    EXPECT_EQ(uri->target, "/v1/messages");
    EXPECT_EQ(p.modelName(p.client), "model-a");

    const auto& client = *static_cast<MessagesClient*>(p.client);
    EXPECT_EQ(client.endpoint.headIdleLimitMs, 120000u);
    EXPECT_EQ(client.endpoint.bodyIdleLimitMs, std::optional<std::uint64_t>(9000));
    EXPECT_TRUE(client.endpoint.promptCache());
    EXPECT_FALSE(client.endpoint.effort().present);
    // No request yet.
    EXPECT_EQ(p.localRequestId(p.client), (std::array<char, 12>{}));
    EXPECT_EQ(p.lastHttpStatus(p.client), 0);
    EXPECT_EQ(p.lastError(p.client).status, 0);
  }
}

TEST(MakeProvider, OtherKindsKeepTheirRouteButCannotRequestYet) {
  for (std::uint8_t kind : {1, 2, 3}) {
    ProviderConfig c = offlineConfig(kind);
    c.baseUrl = "https://example.invalid/v1";
    auto made = makeProvider(c);
    ASSERT_TRUE(made) << errorName(made.error());
    EXPECT_EQ(static_cast<std::uint8_t>((*made)->kind()), kind);
    const ProviderInterface p = (*made)->interface();
    EXPECT_EQ(p.baseUrl(p.client), "https://example.invalid/v1");
    EXPECT_EQ(p.modelName(p.client), "model-a");
    std::atomic<std::uint8_t> cancel{0};
    EXPECT_EQ(p.stream(p.client, {}, "", {}, &cancel, "", nullptr, "").error, Error::NotImplemented);
    EXPECT_EQ(p.complete(p.client, {}, "", {}, "").error, Error::NotImplemented);
  }
}

TEST(MakeProvider, BadTrustSettingsFailTheBuild) {
  ProviderConfig c = offlineConfig(0);
  c.tls.extraTrustedPem = {"not a certificate"};
  auto made = makeProvider(c);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), Error::InvalidArgument);
}

}  // namespace
}  // namespace varnell::provider
