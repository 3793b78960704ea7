// The run model interface: the provider interface a run's agent calls to
// reach the model. Every model call reserves room in the run's durable budget
// first; streamed responses are counted event by event against that
// reservation and settled when the stream ends. The other operations forward
// to the session's provider, or answer fixed values where a run must not
// reach the provider directly.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <expected>
#include <string_view>

#include "engine/interface/durable_budget.hpp"
#include "engine/base/error.hpp"
#include "engine/providers/provider.hpp"

namespace varnell::run {

// What the run model interface works on; it must outlive the interface.
struct RunModelContext {
  DurableBudget* budget = nullptr;
  provider::ProviderInterface provider;  // copy of the session provider's interface
  bool releaseOnly = false;              // settle streamed responses without committing them
  bool softReservations = true;          // the compact operation reserves hard
};

// One model request as the estimate reads it.
struct ModelCall {
  provider::Messages messages;
  std::string_view system;
  provider::Tools tools;
  std::string_view modelOverride;  // empty: the provider's current model
  const provider::ToolChoice* toolChoice = nullptr;
  bool stream = true;
};

// Bytes an image block adds to the estimate beyond its media type and data.
inline constexpr std::uint64_t kImageEstimateOverhead = 64;

// The request's durable size estimate: the request body written for a copy
// with images replaced by placeholders, plus per image block its media type
// and data lengths and 64, plus (when the model takes image input) the
// length of every tool result that holds an image. Saturates at 2^64 - 1.
std::uint64_t estimateModelCall(const provider::ProviderInterface& provider, const ModelCall& call);

// Estimates and reserves a model call (soft or hard as the context says).
// A deferred soft reservation gives DurableCapacityExceeded, any other
// refusal CheckpointBudgetExhausted.
std::expected<Reservation, Error> reserveModelCall(const RunModelContext& context,
                                                   const ModelCall& call);
// The same for a request whose size is known: a prepared request reserves
// its body's length, the bytes it sends.
std::expected<Reservation, Error> reserveModelBytes(const RunModelContext& context,
                                                    std::uint64_t bytes);

// A provider stream whose events are counted against a reservation. Per
// event, payload / durable bytes: text and thinking n / n + 14; tool_use_start
// id + name + input / that + id + 48; web_search_result both texts / first
// + 14; web_search_query n / 0; reasoning_item n / n + 32; usage and done
// nothing. A payload total above the response cap (or a wrapping sum) ends
// the stream and overflows the budget; the inner stream's end settles the
// reservation with the totals; an inner failure or a failed budget releases
// it. Of the record's other slots, the stop query answers kStopAnswer once
// the budget has failed; the local request id and the answer-complete query
// forward; the rest answer 0 or empty.
class BudgetedStream {
 public:
  // Takes ownership of the open inner stream and the reservation. The
  // result's stream is closed with its ops->close like any other.
  static provider::ModelResult wrap(DurableBudget& budget, provider::ModelResult inner,
                                    Reservation reservation, bool releaseOnly);

  // Answer of the stop query once the budget has failed.
  static constexpr std::uint8_t kStopAnswer = 1;

 private:
  BudgetedStream(DurableBudget& budget, void* innerStream, const provider::StreamOps* innerOps,
                 Reservation reservation, bool releaseOnly)
      : budget_(budget),
        innerStream_(innerStream),
        innerOps_(innerOps),
        reservation_(reservation),
        releaseOnly_(releaseOnly) {}

  static provider::NextResult next(void* self);
  static void close(void* self);
  static std::uint8_t stopReason(void* self);
  static std::array<char, 12> localRequestId(void* self);
  static std::string serverRequestId(void* self);
  static std::uint16_t httpStatus(void* self);
  static std::uint32_t connectionAttempts(void* self);
  static provider::HttpFailure failureDetails(void* self);
  static std::uint8_t answerComplete(void* self);
  static bool toolInputStarted(void* self);
  static const provider::StreamOps kOps;

  provider::NextResult nextEvent();

  DurableBudget& budget_;
  void* innerStream_;
  const provider::StreamOps* innerOps_;
  Reservation reservation_;
  bool releaseOnly_;
  bool done_ = false;
  std::uint64_t payloadBytes_ = 0;
  std::uint64_t durableBytes_ = 0;
};

// Fills a provider interface over the context: the client is the context,
// the settings those of the provider.
provider::ProviderInterface makeRunModelInterface(RunModelContext& context);

}  // namespace varnell::run
