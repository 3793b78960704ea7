// Engine-owned buffers (diagnostic texts, catalog documents, descriptions)
// go back to the engine's own release function, exactly once each.
#pragma once

#include "engine/interface/varnell.h"

namespace harrowby::catalog {

// The skill catalog a runtime handed out and the UI process still holds.
struct Lease;

// Hands `bytes` to the table's free_bytes and clears it. A buffer whose
// pointer and length are both 0 is left alone, and so is a null pointer
// with a length (the engine broke its contract; there is nothing to free).
void releaseOwned(const VarnellApi* api, BytesV1* bytes) noexcept;

}  // namespace harrowby::catalog
