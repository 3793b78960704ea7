#include "engine/providers/request_limiter.hpp"

#include <chrono>
#include <utility>

#include "engine/base/clock.hpp"
#include "engine/base/log.hpp"
#include "engine/base/panic.hpp"

namespace varnell::model_http {

namespace {

// How long a waiter sleeps before it looks at its cancel flag again.
constexpr std::chrono::milliseconds kCancelPoll{50};

bool cancelled(const std::atomic<std::uint8_t>* cancel) noexcept {
  return cancel != nullptr && (cancel->load(std::memory_order_relaxed) & 1u) != 0;
}

std::atomic<std::uint32_t> requestCounter{0};

}  // namespace

Permit::Permit(Permit&& other) noexcept : limiter_(std::exchange(other.limiter_, nullptr)) {}

Permit& Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    limiter_ = std::exchange(other.limiter_, nullptr);
  }
  return *this;
}

Permit::~Permit() { release(); }

void Permit::release() noexcept {
  RequestLimiter* limiter = std::exchange(limiter_, nullptr);
  if (limiter != nullptr) limiter->giveBack();
}

std::expected<Permit, Error> RequestLimiter::acquire(const std::atomic<std::uint8_t>* cancel) {
  std::unique_lock lock(mutex_);
  if (taken_ < maximum_) {
    if (cancelled(cancel)) return std::unexpected(Error::Aborted);
    ++taken_;
    return Permit(this);
  }
  ++waiting_;
  for (;;) {
    if (cancelled(cancel)) {
      --waiting_;
      return std::unexpected(Error::Aborted);
    }
    // A release wakes one waiter early; the steady clock keeps a wall-clock
    // step from stretching the wait.
    released_.wait_for(lock, kCancelPoll);
    if (taken_ < maximum_) {
      if (cancelled(cancel)) {
        --waiting_;
        return std::unexpected(Error::Aborted);
      }
      ++taken_;
      --waiting_;
      return Permit(this);
    }
  }
}

void RequestLimiter::giveBack() noexcept {
  std::lock_guard lock(mutex_);
  if (taken_ == 0) varnell::panic("request limiter: a permit was released that was never taken");
  --taken_;
  released_.notify_one();
}

std::uint64_t RequestLimiter::taken() const {
  std::lock_guard lock(mutex_);
  return taken_;
}

std::uint64_t RequestLimiter::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

RequestLimiter& modelRequestLimiter() noexcept {
  static RequestLimiter limiter(kModelRequestPermits);
  return limiter;
}

RequestLimiter& webSearchLimiter() noexcept {
  static RequestLimiter limiter(kWebSearchPermits);
  return limiter;
}

std::string formatLocalRequestId(std::uint32_t processValue, std::uint32_t counter) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string id(kLocalRequestIdLength, '0');
  for (std::size_t i = 0; i < 8; ++i) {
    id[7 - i] = kDigits[(processValue >> (4 * i)) & 0xfu];
  }
  const std::uint32_t low = counter & 0xffffu;
  for (std::size_t i = 0; i < 4; ++i) {
    id[11 - i] = kDigits[(low >> (4 * i)) & 0xfu];
  }
  return id;
}

std::string newLocalRequestId() {
  // The process tag is fixed when the logger initialises.
  const std::uint32_t processValue = util::log::processTag();
  const std::uint32_t counter = requestCounter.fetch_add(1, std::memory_order_relaxed);
  return formatLocalRequestId(processValue, counter);
}

std::uint64_t nowMillis() noexcept { return clock::monotonicMillis(); }

}  // namespace varnell::model_http
