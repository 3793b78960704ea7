#include "engine/loop/loop_helpers.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string>

#include "engine/base/content.hpp"
#include "engine/base/panic.hpp"
#include "engine/prompt/context_caps.hpp"
#include "engine/base/saturating.hpp"

namespace varnell::agent {
namespace {

// The model's maximum output tokens: maxOutputTokensFor(model) when a model is
// given and the slot exists, else maxOutputTokens; 0 without either.
std::uint64_t maxOutputTokens(const provider::ProviderInterface& p, std::optional<std::string_view> model) {
  if (model && p.maxOutputTokensFor != nullptr) return p.maxOutputTokensFor(p.client, *model);
  if (p.maxOutputTokens != nullptr) return p.maxOutputTokens(p.client);
  return 0;
}

const char* processEnvironment(const char* name) { return std::getenv(name); }

// An unsigned 64-bit decimal number: an optional "+", then digits with "_"
// allowed between them (skipped).
std::optional<std::uint64_t> parseKeepCount(std::string_view text) noexcept {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() == '_' || text.back() == '_') return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c == '_') continue;
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

ProjectionLimits projectionLimits(const provider::ProviderInterface& provider,
                                  std::optional<std::string_view> model) {
  std::uint64_t window = 0;
  if (model && provider.contextWindowFor != nullptr) {
    window = provider.contextWindowFor(provider.client, *model);
  } else if (provider.contextWindow != nullptr) {
    window = provider.contextWindow(provider.client);
  }

  const std::string endpoint = provider.baseUrl != nullptr ? provider.baseUrl(provider.client) : std::string();
  const std::string modelName = model ? std::string(*model)
                                : provider.modelName != nullptr ? provider.modelName(provider.client)
                                                                : std::string();
  if (const auto cap = context_caps::lookupLearnedCap(endpoint, modelName)) {
    std::uint64_t learned = cap->limit;
    if (cap->kind == context_caps::LimitKind::total) {
      const std::uint64_t output = maxOutputTokens(provider, model);
      learned = learned > output ? learned - output : 0;
    }
    window = std::min(window, learned);
  }

  return {std::clamp<std::uint64_t>(window / 8, 8192, 65536),
          std::clamp<std::uint64_t>(window * 6 / 5, 16384, 204800)};
}

std::uint64_t liveImageBytes(const conversation::Conversation& conversation) {
  std::uint64_t total = 0;
  conversation.readState([&](const conversation::Conversation::State& state) {
    const std::size_t start = std::min(state.liveStart, state.messages.size());
    for (std::size_t i = start; i < state.messages.size(); ++i) {
      for (const content::Block& block : state.messages[i].blocks) {
        if (block.kind() == content::BlockKind::image) {
          total = saturatingAdd(total, block.imageData().size());
        } else if (block.kind() == content::BlockKind::tool_result && !block.resultContextManagement() &&
                   content::parseImageBlock(block.resultContent())) {
          total = saturatingAdd(total, block.resultContent().size());
        }
      }
    }
  });
  return total;
}

std::uint64_t imageBudget(std::uint64_t imageBudgetBytes, std::uint64_t live) noexcept {
  return imageBudgetBytes > live ? imageBudgetBytes - live : 0;
}

std::size_t compactionCutIndex(std::span<const conversation::Message> messages, std::uint64_t keep) noexcept {
  const std::size_t n = messages.size();
  if (keep >= n) return 0;
  if (keep == 0) return n - 1;
  for (std::size_t i = n - static_cast<std::size_t>(keep); i < n; ++i) {
    const conversation::Message& m = messages[i];
    if (m.role == conversation::Role::assistant || m.blocks.empty() ||
        m.blocks.front().kind() != content::BlockKind::tool_result) {
      return i;
    }
  }
  return n - 1;
}

std::optional<std::uint64_t> forcedKeepCount(EnvLookup environment) {
  if (environment == nullptr) environment = &processEnvironment;
  const char* value = environment(kForceCompactKeepEnv);
  if (value == nullptr) return std::nullopt;
  const auto count = parseKeepCount(value);
  if (!count || *count == 0) return std::nullopt;
  return count;
}

std::uint64_t compactionKeepCount(std::uint64_t configured, EnvLookup environment) {
  return forcedKeepCount(environment).value_or(configured);
}

std::optional<StopReason> stopAfterCompaction(std::uint8_t outcome, CancelView cancel) {
  switch (outcome) {
    case 0:
    case 1:
    case 2:
      return std::nullopt;
    case 3:
      return stopForCancelCause(cancel.cause());
    case 4:
    case 5:
      return StopReason::api_error;
    default:
      panic("compaction outcome out of range");
  }
}

void writeToolLine(text::Buffer& out, std::string_view name, std::string_view description) {
  out.appendSlice("- ");
  out.appendSlice(name);
  out.appendSlice(" \xe2\x80\x94 ");  // " — "
  out.appendSlice(description);
  out.append('\n');
}

std::string_view contextIdText(std::string_view idText, const std::array<char, 24>& id) noexcept {
  if (!idText.empty()) return idText;
  if (std::all_of(id.begin(), id.end(), [](char c) { return c == '0'; })) return {};
  return {id.data(), id.size()};
}

}  // namespace varnell::agent
