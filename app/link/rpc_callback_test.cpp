#include "app/link/rpc_callback.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/link/peer_testing.hpp"
#include "app/link/record_testing.hpp"
#include "app/link/samples_testing.hpp"

namespace {

using namespace harrowby::link;
using payload::Error;
using records::Bytes;
using records::bytesOf;
using records::encoded;
using records::errorOf;

TEST(LinkCallbacks, WhatCountsAsACallback) {
  struct Case {
    const char* name;
    Bytes message;
    std::optional<rpc::Callback> expected;
  };
  const Case cases[] = {
      {"10 bytes, code 4", {4, 0, 7, 0, 0, 0, 0, 0, 0, 0}, rpc::Callback::mcp_close},
      {"code 13 with a record", {13, 0, 7, 0, 0, 0, 0, 0, 0, 0, 1}, rpc::Callback::read_vision},
      {"9 bytes", {4, 0, 7, 0, 0, 0, 0, 0, 0}, std::nullopt},
      {"code 14", {14, 0, 7, 0, 0, 0, 0, 0, 0, 0}, std::nullopt},
      {"code 0", {0, 0, 7, 0, 0, 0, 0, 0, 0, 0}, std::nullopt},
      {"code 260", {4, 1, 7, 0, 0, 0, 0, 0, 0, 0}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto head = rpc::decodeCallbackHead(c.message);
    ASSERT_EQ(head.has_value(), c.expected.has_value());
    if (head) {
      EXPECT_EQ(head->callback, *c.expected);
      EXPECT_EQ(head->target, 7u);
    }
  }
  const auto request = rpc::encodeCallbackRequest(rpc::Callback::mcp_close, 7, payload::Empty{});
  EXPECT_EQ(bytesOf(*request), cases[0].message);

  // Codes 2, 3, 8, 10, 11, 12 and 13 are withdrawn when their caller is
  // cancelled; the others wait plainly.
  std::vector<std::uint16_t> watched;
  for (std::uint16_t code = 1; code <= rpc::kCallbackCount; ++code) {
    if (rpc::callbackWatchesCancellation(*rpc::callbackFromCode(code))) watched.push_back(code);
  }
  EXPECT_EQ(watched, (std::vector<std::uint16_t>{2, 3, 8, 10, 11, 12, 13}));
}

TEST(LinkCallbacks, ByteExactEncodings) {
  struct Case {
    const char* name;
    Bytes actual;
    Bytes expected;
  };
  rpc::CommitImageResult imageRefused;
  imageRefused.saved = false;
  imageRefused.failure = 3;
  const Case cases[] = {
      {"open request", encoded(rpc::McpOpenRequest{true, 2, 9}), {1, 2, 9, 0, 0, 0}},
      {"opened", encoded(rpc::McpOpenResult{true, 5, 0}), {0, 5, 0, 0, 0, 0, 0, 0, 0}},
      {"secret refusal", encoded(rpc::McpExchangeResult::failed(rpc::kSecretFailure)), {1, 7}},
      {"exchanged", encoded(rpc::McpExchangeResult{true, 1, "r", 0}), {0, 1, 0, 0, 0, 1, 0, 0, 0, 'r'}},
      {"notified", encoded(rpc::McpNotifyResult{}), {0}},
      {"put accepted", encoded(rpc::InstallPutResult{0, 2}), {0, 2, 0, 0, 0, 0, 0, 0, 0}},
      {"put refused", encoded(rpc::InstallPutResult{4, 0}), {4}},
      {"credential read",
       encoded(rpc::CredentialRequest{1, 2, 4096}),
       {1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 16, 0, 0}},
      {"no credential", encoded(rpc::CredentialResult{}), {0}},
      {"credential", encoded(rpc::CredentialResult{varnell::Secret("k")}), {1, 1, 0, 0, 0, 'k'}},
      {"perform failed", encoded(rpc::HttpPerformResult{false, 0, {}, std::nullopt, 15}), {1, 15}},
      {"perform, no download", encoded(rpc::HttpPerformResult{true, 200, "", std::nullopt, 0}),
       {0, 200, 0, 0, 0, 0, 0, 0}},
      {"video refused", encoded(rpc::CommitVideoResult{false, {}, 9}), {1, 9}},
      {"vision failed", encoded(rpc::VisionResult{false, 0, "", 7}), {1, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.actual, c.expected);
  }
  EXPECT_EQ(encoded(rpc::CommitImageResult{}).size(), 1 + rpc::kCommittedImageBytes);
  EXPECT_EQ(encoded(imageRefused).size(), 1u + 1 + 512 + 8);
  EXPECT_EQ(encoded(rpc::CommitVideoResult{}).size(), 1 + rpc::kCommittedVideoBytes);
  EXPECT_EQ(encoded(rpc::InspectResult{}).size(), 1u + 8 + 32);
}

TEST(LinkCallbacks, OutOfRangeAndShortResultsAreRefused) {
  Bytes imageFormat = encoded(rpc::CommitImageResult{});
  imageFormat.back() = 3;
  Bytes video527 = encoded(rpc::CommitVideoResult{});
  video527.pop_back();
  Bytes performBytes = encoded(samples::performAnswer(
      {1, 0, "https://x.test", {}, "body", false, false, true, 0, "", 0}));
  Bytes performShort = performBytes;
  performShort.pop_back();
  struct Case {
    const char* name;
    std::function<std::optional<Error>()> decode;
    std::optional<Error> expected;
  };
  const Case cases[] = {
      {"image format 3", [&] { return errorOf<rpc::CommitImageResult>(imageFormat); },
       Error::Malformed},
      {"video result of 527 bytes", [&] { return errorOf<rpc::CommitVideoResult>(video527); },
       Error::Truncated},
      {"open mode 3", [] { return errorOf<rpc::McpOpenRequest>({0, 3, 0, 0, 0, 0}); },
       Error::Malformed},
      {"open failure 8", [] { return errorOf<rpc::McpOpenResult>({1, 8}); }, Error::Malformed},
      {"exchange tag 2", [] { return errorOf<rpc::McpExchangeResult>({2, 0}); }, Error::Malformed},
      {"notify tag 0 and a byte", [] { return errorOf<rpc::McpNotifyResult>({0, 0}); },
       Error::TrailingBytes},
      {"put result 5", [] { return errorOf<rpc::InstallPutResult>({5}); }, Error::Malformed},
      {"put result 0 without its value", [] { return errorOf<rpc::InstallPutResult>({0}); },
       Error::Truncated},
      {"inspect failure 15", [] { return errorOf<rpc::InspectResult>({1, 15}); }, std::nullopt},
      {"inspect failure 16", [] { return errorOf<rpc::InspectResult>({1, 16}); }, Error::Malformed},
      {"inspect one byte short", [] { return errorOf<rpc::InspectResult>(Bytes(40, 0)); },
       Error::Truncated},
      {"credential kind 3",
       [] { return errorOf<rpc::CredentialRequest>({0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0}); },
       Error::Malformed},
      {"credential tag 2", [] { return errorOf<rpc::CredentialResult>({2}); }, Error::Malformed},
      {"perform target kind 3",
       [] { return errorOf<rpc::HttpPerformRequest>({0, 0, 0, 0, 0, 0, 0, 0, 3}); },
       Error::Malformed},
      {"perform download one byte short",
       [&] { return errorOf<rpc::HttpPerformResult>(performShort); }, Error::Truncated},
      {"image request format 3",
       [] { return errorOf<rpc::CommitImageRequest>({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3}); },
       Error::Malformed},
      {"vision format 3", [] { return errorOf<rpc::VisionResult>({0, 3, 0, 0, 0, 0}); },
       Error::Malformed},
      {"vision failure 8", [] { return errorOf<rpc::VisionResult>({1, 8}); }, Error::Malformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.decode(), c.expected);
  }
  EXPECT_EQ(*payload::decodeExact<rpc::HttpPerformResult>(performBytes),
            samples::performAnswer({1, 0, "https://x.test", {}, "body", false, false, true, 0, "", 0}));
}

// Open and exchange are always answered with status 0; the others may get
// an error status from the callback machinery.
TEST(LinkCallbacks, ErrorStatusesOnlyWhereTheyMayCome) {
  const Bytes error = {33, 0};
  EXPECT_EQ(rpc::decodeCallbackResponse<rpc::McpOpenResult>(rpc::Callback::mcp_open, error).error(),
            Error::Malformed);
  EXPECT_EQ(
      rpc::decodeCallbackResponse<rpc::McpExchangeResult>(rpc::Callback::mcp_exchange, error)
          .error(),
      Error::Malformed);
  const auto notify =
      rpc::decodeCallbackResponse<rpc::McpNotifyResult>(rpc::Callback::mcp_notify, error);
  ASSERT_TRUE(notify);
  EXPECT_EQ(notify->error(), error_code::PortError::SessionCapacity);
  EXPECT_EQ(rpc::decodeCallbackResponse<rpc::McpNotifyResult>(rpc::Callback::mcp_notify,
                                                               Bytes{33, 0, 0})
                .error(),
            Error::TrailingBytes);
}

TEST(LinkCallbacks, SecretGuard) {
  const std::vector<varnell::Secret> secrets = {varnell::Secret(""), varnell::Secret("sk-live-123"),
                                                varnell::Secret("tok")};
  struct Case {
    const char* name;
    std::string message;
    std::string response;
    bool reachesServer;
    bool ok;
  };
  const Case cases[] = {
      {"clean both ways", R"({"method":"ping"})", R"({"result":{}})", true, true},
      {"secret in the message", "Bearer sk-live-123", "", false, false},
      {"secret at the very end", "xtok", "", false, false},
      {"secret in the response", "hello", "here: sk-live-123", true, false},
      {"part of a secret only", "sk-live-12", "to k", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int served = 0;
    const auto result = rpc::guardExchange(c.message, secrets, [&] {
      ++served;
      return rpc::McpExchangeResult{true, 1, c.response, 0};
    });
    EXPECT_EQ(served, c.reachesServer ? 1 : 0);
    EXPECT_EQ(result.ok, c.ok);
    if (!c.ok) {
      EXPECT_EQ(result, rpc::McpExchangeResult::failed(rpc::kSecretFailure));
    }
    int notified = 0;
    const auto notify = rpc::guardNotify(c.message, secrets, [&] {
      ++notified;
      return rpc::McpNotifyResult{};
    });
    EXPECT_EQ(notified, rpc::holdsSecret(c.message, secrets) ? 0 : 1);
    EXPECT_EQ(notify.ok, notified == 1);
  }
  // An empty secret value guards nothing.
  EXPECT_FALSE(rpc::holdsSecret("anything", std::vector<varnell::Secret>{varnell::Secret("")}));
}

TEST(LinkCallbacks, VideosAbove64MiBAreNotSent) {
  rpc::CommitVideoRequest video{3, std::string(rpc::kMaxVideoBytes, 'v'), 12};
  const auto largest = rpc::encodeCommitVideoRequest(4, video);
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->size(), 10u + 8 + 4 + rpc::kMaxVideoBytes + 9);
  video.bytes.push_back('v');
  EXPECT_EQ(rpc::encodeCommitVideoRequest(4, video).error(), Error::MessageTooLarge);
}

// The peer sends every sample callback (and a 64 MiB video) to this side,
// which decodes each and answers from what it decoded; the peer checks
// every answer and reports with one event.
TEST(LinkCallbacksAcrossProcesses, EveryCallbackCrossesBothWays) {
  std::size_t expected = 0;
  samples::forEachCallback([&](rpc::Callback, std::uint64_t, const auto&, const auto&) {
    ++expected;
  });
  peers::UiEnd link({"callbacks"}, samples::serveCallback);
  ASSERT_TRUE(link.ready());
  const auto event = link.takeEvent(std::chrono::seconds(120), nullptr);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->text, "callbacks ok " + std::to_string(expected));
  EXPECT_EQ(link.callbacksServed(), expected);
}

}  // namespace
