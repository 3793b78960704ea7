// Test certificates: a fresh certificate authority and a server certificate
// signed by it, made in memory for loopback test servers. Clients trust the
// authority through its PEM text.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

struct ssl_ctx_st;

namespace varnell::testing {

struct ServerTls {
  ssl_ctx_st* context = nullptr;  // the caller frees it (SSL_CTX_free)
  std::string caPem;              // the authority that signed the leaf
};

// A server context (TLS 1.2 or later) holding a leaf for `names` (IP
// addresses become IP entries, other names DNS entries; the first name is
// the common name), signed by a new authority named `authorityName`.
// Failures carry OpenSSL's description.
std::expected<ServerTls, std::string> makeServerTls(std::span<const std::string> names,
                                                   std::string_view authorityName);

}  // namespace varnell::testing
