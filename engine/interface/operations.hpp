// The bodies of the function interface's operations, one per slot; api.cpp
// puts them into the tables.
#pragma once

#include <cstdint>

#include "engine/interface/varnell.h"

namespace varnell::abi::ops {

std::uint32_t setModel(VarnellSessionHandle* session, const std::uint8_t* model, std::uint64_t modelLen,
                       BytesV1* out_error);
std::uint32_t compact(VarnellSessionHandle* session, std::uint64_t operationId,
                      CompactResultV1* out_result, BytesV1* out_error);
std::uint32_t cancelOperation(VarnellSessionHandle* session, std::uint64_t operationId,
                              BytesV1* out_error);
std::uint32_t rewindToMessage(VarnellSessionHandle* session, std::uint64_t messagePosition,
                              BytesV1* out_error);

}  // namespace varnell::abi::ops

namespace varnell::abi::ops {

std::uint32_t runAbort(VarnellSessionHandle* session, std::uint64_t runId, std::uint32_t reason,
                       BytesV1* out_error);
std::uint32_t submitInput(VarnellSessionHandle* session, std::uint64_t runId,
                          const SubmittedInputV1* input, InputReceiptV1* out_receipt,
                          BytesV1* out_error);

}  // namespace varnell::abi::ops

namespace varnell::abi::ops {

std::uint32_t runtimeCreate(const RuntimeConfigV1* config, const RuntimeExtensionsV1* extensions,
                            VarnellRuntime** out_runtime, BytesV1* out_error);
std::uint32_t runtimeDestroy(VarnellRuntime* runtime, BytesV1* out_error);

}  // namespace varnell::abi::ops

namespace varnell::abi::ops {

std::uint32_t sessionCreate(VarnellRuntime* runtime, const SessionConfigV1* config,
                            const SessionCallbacksV1* callbacks, VarnellSessionHandle** out_session,
                            BytesV1* out_error);
std::uint32_t sessionDestroy(VarnellSessionHandle* session, BytesV1* out_error);
std::uint32_t setCredential(VarnellSessionHandle* session, const std::uint8_t* credential,
                            std::uint64_t length, BytesV1* out_error);

}  // namespace varnell::abi::ops

namespace varnell::abi::ops {

std::uint32_t runStart(VarnellSessionHandle* session, std::uint64_t runId, const RunInputV1* input,
                       const RunOptionsV1* options, RunResultV1* out_result, BytesV1* out_error);

}  // namespace varnell::abi::ops
