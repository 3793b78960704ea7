// The model error of a run as the session binding keeps it: one fixed-size
// record with its texts held inline, built only through init, which is the
// one check a model error passes before anything stores or shows it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

namespace session::model_error {

enum class Error : std::uint8_t { InvalidModelError };

enum class Category : std::uint8_t {
  authentication,
  stream_interrupted,
  invalid_request,
  output_limit,
  timeout,
  payment_required,
  not_found,
  overloaded,
  permission,
  context_window,
  unknown,
  rate_limited,
  connection,
  server_error,
};
inline constexpr std::size_t kCategoryCount = 14;

enum class Retry : std::uint8_t { retryable, not_retryable, unknown };
enum class Source : std::uint8_t { custom_provider, velnor };

// Stored words of the three enumerations, in member order.
std::string_view categoryName(Category category) noexcept;
std::string_view retryName(Retry retry) noexcept;
std::string_view sourceName(Source source) noexcept;
std::optional<Category> parseCategory(std::string_view text) noexcept;
std::optional<Retry> parseRetry(std::string_view text) noexcept;
std::optional<Source> parseSource(std::string_view text) noexcept;

inline constexpr std::size_t kMaxShortText = 128;   // code, type, request id
inline constexpr std::size_t kMaxMessage = 1024;

struct Description {
  std::uint64_t run_id = 0;
  Category category = Category::unknown;
  std::optional<std::string_view> code;
  std::optional<std::string_view> type;
  std::string_view message;
  std::optional<std::string_view> request_id;
  Retry retry = Retry::unknown;
  std::optional<std::uint64_t> retry_after_ms;
  std::uint32_t attempts = 0;
  bool truncated = false;
  Source source = Source::custom_provider;
};

// What a model error shows: its texts as borrowed views bounded by their
// inline buffers, absent ones empty optionals.
struct View {
  std::uint64_t run_id = 0;
  std::optional<std::string_view> code;
  std::optional<std::string_view> type;
  std::string_view message;
  std::optional<std::string_view> request_id;
  std::optional<std::uint64_t> retry_after_ms;
  std::uint32_t attempts = 0;
  Category category = Category::unknown;  // 4 bits
  Retry retry = Retry::unknown;           // 2 bits
  Source source = Source::custom_provider;  // 1 bit
  bool truncated = false;
};

class ModelError {
 public:
  // InvalidModelError when the run id or attempts is 0, the message is empty
  // or longer than 1024 bytes, code, type or request id is longer than 128
  // bytes, or any text is not UTF-8.
  static std::expected<ModelError, Error> init(const Description& description);

  View view() const noexcept;

 private:
  ModelError() = default;

  template <std::size_t N>
  struct Inline {
    std::array<char, N> bytes{};
    std::uint16_t length = 0;
    bool present = false;
  };

  std::uint64_t runId_ = 0;
  Inline<kMaxShortText> code_;
  Inline<kMaxShortText> type_;
  Inline<kMaxMessage> message_;
  Inline<kMaxShortText> requestId_;
  std::optional<std::uint64_t> retryAfterMs_;
  std::uint32_t attempts_ = 0;
  Category category_ = Category::unknown;
  Retry retry_ = Retry::unknown;
  Source source_ = Source::custom_provider;
  bool truncated_ = false;
};

}  // namespace session::model_error
