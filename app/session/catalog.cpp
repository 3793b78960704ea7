#include "app/session/catalog.hpp"

namespace harrowby::catalog {

void releaseOwned(const VarnellApi* api, BytesV1* bytes) noexcept {
  if (bytes == nullptr || bytes->ptr == nullptr) return;
  api->free_bytes(bytes);
  bytes->ptr = nullptr;
  bytes->len = 0;
}

}  // namespace harrowby::catalog
