// What one model request makes of a provider's credential: the validity
// rules of a token, the authorization header in one of four schemes, and,
// for a local peer reached over https on the loopback address, a dedicated
// HTTP client that trusts exactly the one certificate the credential carries.
//
// Header values are Secrets: their bytes are wiped when they are released.
// Nothing here logs or reports a credential.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/error.hpp"
#include "engine/base/secret.hpp"
#include "engine/base/http_client.hpp"

namespace varnell::model_http {

// How the token travels. Kind and header form:
//   bearer         "authorization: Bearer <token>"
//   header         "<headerName>: <token>"
//   prefixed       "<headerName>: <prefix><token>"
//   signedRequest  none: such a provider signs its requests in its own
//                  adapter, and this path refuses with SignedAdapterRequired
struct AuthScheme {
  enum class Kind : std::uint8_t { bearer = 0, header = 1, prefixed = 2, signedRequest = 3 };
  std::string headerName;
  std::string prefix;
  Kind kind = Kind::bearer;
  bool present = false;  // absent: bearer
};

// A credential cell its owner (the host's set-credential operation) may
// replace at any time from another thread. Readers copy the token out while
// holding the mutex.
struct SharedCredential {
  mutable std::mutex mutex;
  Secret token;

  void replace(std::string_view value) {
    Secret fresh(value);
    std::lock_guard lock(mutex);
    token = std::move(fresh);
  }
  Secret copy() const {
    std::lock_guard lock(mutex);
    return token;
  }
};

inline constexpr std::size_t kMaxTokenBytes = 16384;

// Every byte of a token that may reach a request head lies in 33..126: no
// blank, no control character (so no CR or LF), nothing above 126.
bool isTokenText(std::string_view token) noexcept;

// The rules for a plain token, in this order: EmptyCredential,
// CredentialTooLong (more than 16384 bytes), InvalidCredentialByte (a byte
// outside 33..126).
std::expected<void, Error> checkPlainToken(std::string_view token) noexcept;

struct AuthorizationHeader {
  std::string name;
  Secret value;
};

// The header for `token` under `scheme` (bearer when absent). Fails with
// EmptyCredentialMaterial for an empty token, SignedAdapterRequired for the
// signed kind, InvalidCredentialByte for a token with a byte outside
// 33..126, and InvalidHeader for a scheme whose header name is not an HTTP
// token or whose prefix holds a byte outside 32..126.
std::expected<AuthorizationHeader, Error> authorizationHeader(const AuthScheme& scheme,
                                                              std::string_view token);

// The local peer credential: "qmpeer-", 64 characters of access token, ".",
// and the peer's DER certificate in standard base64 (at most 3072 bytes
// decoded), optionally after "Bearer ".
inline constexpr std::string_view kPeerCredentialPrefix = "qmpeer-";
inline constexpr std::size_t kPeerDotPosition = 71;
inline constexpr std::size_t kMaxPeerCertificateBytes = 3072;

// The client a request with the authorization value `authorization` must go
// through: none (use the provider's own) unless the value is a peer
// credential. For a peer credential the endpoint must be "https://" on the
// host 127.0.0.1 (else InvalidManagerEndpoint), and the certificate must be
// well-formed, decode to at most 3072 bytes, parse as one X.509 certificate
// and be valid now (else InvalidManagerCertificate); the client then trusts
// that certificate alone, never the system's roots.
std::expected<std::optional<http::Client>, Error> prepareCredential(std::string_view endpointUrl,
                                                                    const http::Uri& endpoint,
                                                                    std::string_view authorization);

// Standard base64 (padding required, no blanks, unused bits zero) decoded;
// nothing when the text is not that.
std::optional<std::string> decodeBase64(std::string_view text);

}  // namespace varnell::model_http
