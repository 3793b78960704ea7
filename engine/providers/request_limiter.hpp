// What every model request takes before it touches the network: a permit of
// the process-wide request limiter and a local request id.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <mutex>
#include <string>

#include "engine/base/error.hpp"

namespace varnell::model_http {

class RequestLimiter;

// A taken permit, or none. Releasing clears it, so releasing twice is
// harmless; a permit still held when it is destroyed is released then.
class Permit {
 public:
  Permit() noexcept = default;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  Permit(Permit&& other) noexcept;
  Permit& operator=(Permit&& other) noexcept;
  ~Permit();

  bool held() const noexcept { return limiter_ != nullptr; }
  // Gives the permit back to its limiter and wakes one waiting thread;
  // nothing for none.
  void release() noexcept;

 private:
  friend class RequestLimiter;
  explicit Permit(RequestLimiter* limiter) noexcept : limiter_(limiter) {}
  RequestLimiter* limiter_ = nullptr;
};

// A counting limiter: at most `maximum` permits are taken at a time.
class RequestLimiter {
 public:
  explicit RequestLimiter(std::uint64_t maximum) noexcept : maximum_(maximum) {}
  RequestLimiter(const RequestLimiter&) = delete;
  RequestLimiter& operator=(const RequestLimiter&) = delete;

  // Takes a permit, waiting while all are taken. The cancel flag (bit 0 set
  // means cancelled) is looked at before a permit is taken and at least every
  // 50 ms while waiting; when it is set the result is `Aborted` and nothing
  // is taken.
  std::expected<Permit, Error> acquire(const std::atomic<std::uint8_t>* cancel = nullptr);

  // Same as `permit.release()`.
  static void release(Permit& permit) noexcept { permit.release(); }

  std::uint64_t maximum() const noexcept { return maximum_; }
  std::uint64_t taken() const;
  std::uint64_t waiting() const;

 private:
  friend class Permit;
  void giveBack() noexcept;

  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::uint64_t taken_ = 0;
  std::uint64_t waiting_ = 0;
  const std::uint64_t maximum_;
};

inline constexpr std::uint64_t kModelRequestPermits = 8;
inline constexpr std::uint64_t kWebSearchPermits = 2;

// The two process-wide limiters: model requests over all providers and
// protocols (8), and web searches (2).
RequestLimiter& modelRequestLimiter() noexcept;
RequestLimiter& webSearchLimiter() noexcept;

inline constexpr std::size_t kLocalRequestIdLength = 12;

// 8 lowercase hex digits of the process value, then 4 of the counter's low 16
// bits, both padded with 0 on the left.
std::string formatLocalRequestId(std::uint32_t processValue, std::uint32_t counter);

// A new id for one request: the logger's process tag and the next value of a
// process-wide counter (the digits repeat after 65536 ids).
std::string newLocalRequestId();

// The monotonic clock in milliseconds; 0 when it cannot be read.
std::uint64_t nowMillis() noexcept;

}  // namespace varnell::model_http
