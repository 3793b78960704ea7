#include "app/session/model_error.hpp"

#include <algorithm>
#include <cstring>

#include "engine/base/text.hpp"

namespace session::model_error {
namespace {

constexpr std::array<std::string_view, kCategoryCount> kCategories = {
    "authentication", "stream_interrupted", "invalid_request", "output_limit", "timeout",
    "payment_required", "not_found", "overloaded", "permission", "context_window",
    "unknown", "rate_limited", "connection", "server_error"};
constexpr std::array<std::string_view, 3> kRetries = {"retryable", "not_retryable", "unknown"};
constexpr std::array<std::string_view, 2> kSources = {"custom_provider", "velnor"};

template <typename E, std::size_t N>
std::optional<E> parse(const std::array<std::string_view, N>& names, std::string_view text) {
  auto it = std::find(names.begin(), names.end(), text);
  if (it == names.end()) return std::nullopt;
  return static_cast<E>(it - names.begin());
}

bool fits(std::optional<std::string_view> text, std::size_t limit) {
  return !text || (text->size() <= limit && varnell::text::isValidUtf8(*text));
}

template <typename Slot>
void store(Slot& slot, std::optional<std::string_view> text) {
  if (!text) return;
  std::memcpy(slot.bytes.data(), text->data(), text->size());
  slot.length = static_cast<std::uint16_t>(text->size());
  slot.present = true;
}

template <typename Slot>
std::optional<std::string_view> read(const Slot& slot) {
  if (!slot.present) return std::nullopt;
  return std::string_view(slot.bytes.data(), slot.length);
}

}  // namespace

std::string_view categoryName(Category category) noexcept {
  return kCategories[static_cast<std::size_t>(category)];
}
std::string_view retryName(Retry retry) noexcept { return kRetries[static_cast<std::size_t>(retry)]; }
std::string_view sourceName(Source source) noexcept {
  return kSources[static_cast<std::size_t>(source)];
}
std::optional<Category> parseCategory(std::string_view text) noexcept {
  return parse<Category>(kCategories, text);
}
std::optional<Retry> parseRetry(std::string_view text) noexcept { return parse<Retry>(kRetries, text); }
std::optional<Source> parseSource(std::string_view text) noexcept {
  return parse<Source>(kSources, text);
}

std::expected<ModelError, Error> ModelError::init(const Description& d) {
  if (d.run_id == 0 || d.attempts == 0 || d.message.empty() || !fits(d.message, kMaxMessage) ||
      !fits(d.code, kMaxShortText) || !fits(d.type, kMaxShortText) ||
      !fits(d.request_id, kMaxShortText) ||
      static_cast<std::size_t>(d.category) >= kCategoryCount ||
      static_cast<std::size_t>(d.retry) >= kRetries.size() ||
      static_cast<std::size_t>(d.source) >= kSources.size()) {
    return std::unexpected(Error::InvalidModelError);
  }
  ModelError error;
  error.runId_ = d.run_id;
  store(error.code_, d.code);
  store(error.type_, d.type);
  store(error.message_, d.message);
  store(error.requestId_, d.request_id);
  error.retryAfterMs_ = d.retry_after_ms;
  error.attempts_ = d.attempts;
  error.category_ = d.category;
  error.retry_ = d.retry;
  error.source_ = d.source;
  error.truncated_ = d.truncated;
  return error;
}

View ModelError::view() const noexcept {
  View v;
  v.run_id = runId_;
  v.code = read(code_);
  v.type = read(type_);
  v.message = *read(message_);
  v.request_id = read(requestId_);
  v.retry_after_ms = retryAfterMs_;
  v.attempts = attempts_;
  v.category = category_;
  v.retry = retry_;
  v.source = source_;
  v.truncated = truncated_;
  return v;
}

}  // namespace session::model_error
