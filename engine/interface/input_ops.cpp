// Input to a running run and its abort; neither takes the facade guard.
#include <cstring>

#include "engine/interface/abi.hpp"
#include "engine/interface/operations.hpp"
#include "engine/interface/session.hpp"
#include "engine/base/text.hpp"

namespace varnell::abi::ops {
namespace {

constexpr std::uint64_t kMaxInputBytes = 16777216;

std::uint32_t statusFromSubmitError(Error error) noexcept {
  switch (error) {
    case Error::OutOfMemory: return 2;
    case Error::BudgetRequired: return 18;
    case Error::InvalidSessionState: return 6;
    case Error::StaleRun: return 4;
    case Error::InputTooLate: return 5;
    case Error::InvalidInput:
    case Error::DuplicateInputId: return 1;
    case Error::InputLimitExceeded: return 10;
    default: return 7;
  }
}

}  // namespace

std::uint32_t submitInput(VarnellSessionHandle* h, std::uint64_t runId, const SubmittedInputV1* input,
                          InputReceiptV1* out_receipt, BytesV1* out_error) {
  if (out_receipt != nullptr) std::memset(out_receipt, 0, sizeof *out_receipt);
  clearBytes(out_error);
  return guarded(out_error, [&]() -> std::uint32_t {
    SessionCall call;
    if (auto status = call.enter(h, kUnguardedCall, out_error)) return status;
    if (input == nullptr) return fail(Status::InvalidArgument, "SubmittedInputV1 is required", out_error);
    if (out_receipt == nullptr) return fail(Status::InvalidArgument, "out_receipt is required", out_error);
    if (runId == 0 || input->struct_size != sizeof(SubmittedInputV1) || input->reserved != 0 ||
        input->reserved_tail[0] != 0 || input->reserved_tail[1] != 0 || input->input_id == 0) {
      return fail(Status::InvalidArgument, "invalid run id, input id, or SubmittedInputV1", out_error);
    }
    if (input->text.len > kMaxInputBytes) {
      return fail(Status::ResourceLimit, "input exceeds Varnell ABI v1 limit", out_error);
    }
    if (input->text.len != 0 && input->text.ptr == nullptr) {
      return fail(Status::InvalidArgument, Error::InvalidArgument, out_error);
    }
    std::string_view text(reinterpret_cast<const char*>(input->text.ptr), input->text.len);
    if (!text::isValidUtf8(text)) {
      return fail(Status::InvalidArgument, Error::InvalidUtf8, out_error);
    }
    auto sequence = call.handle().session()->submitInput(runId, input->input_id, text);
    if (!sequence) return statusMessage(statusFromSubmitError(sequence.error()), sequence.error(), out_error);
    out_receipt->struct_size = sizeof(InputReceiptV1);
    out_receipt->sequence = *sequence;
    return 0;
  });
}

std::uint32_t runAbort(VarnellSessionHandle* h, std::uint64_t runId, std::uint32_t reason,
                       BytesV1* out_error) {
  clearBytes(out_error);
  return guarded(out_error, [&]() -> std::uint32_t {
    SessionCall call;
    if (auto status = call.enter(h, kUnguardedCall, out_error)) return status;
    if (reason != 1 && reason != 2) return fail(Status::InvalidArgument, "unknown abort reason", out_error);
    if (runId == 0) return fail(Status::InvalidArgument, "run_id must be nonzero", out_error);
    std::uint32_t status = call.handle().session()->abortRun(runId, reason);
    switch (status) {
      case 0: return 0;
      case 4: return statusMessage(4, Error::StaleRun, out_error);
      case 5: return statusMessage(5, Error::AbortTooLate, out_error);
      default: return statusMessage(6, Error::InvalidSessionState, out_error);
    }
  });
}

}  // namespace varnell::abi::ops
