#include "engine/providers/credential.hpp"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <memory>

namespace varnell::model_http {
namespace {

constexpr std::string_view kBearerPrefix = "Bearer ";

bool isTokenChar(char c) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isHttpToken(std::string_view text) noexcept {
  return !text.empty() && std::all_of(text.begin(), text.end(), isTokenChar);
}

// Printable ASCII with the blank (a prefix such as "Token "): 32..126.
bool isPrefixText(std::string_view text) noexcept {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 32 && byte <= 126;
  });
}

// `first` then `second` as a secret; the scratch copy is wiped.
Secret concatSecret(std::string_view first, std::string_view second) {
  std::string joined;
  joined.reserve(first.size() + second.size());
  joined.append(first);
  joined.append(second);
  Secret value(joined);
  OPENSSL_cleanse(joined.data(), joined.size());
  return value;
}

struct X509Free {
  void operator()(X509* certificate) const noexcept { X509_free(certificate); }
};
struct BioFree {
  void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};

// The certificate as PEM text when the DER bytes are exactly one
// certificate that is valid now; nothing otherwise.
std::optional<std::string> validCertificatePem(const std::string& der) {
  ERR_clear_error();
  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509, X509Free> certificate(
      d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
  if (!certificate || cursor != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    ERR_clear_error();
    return std::nullopt;
  }
  // X509_cmp_current_time: -1 for a time before now, 1 after, 0 on error.
  if (X509_cmp_current_time(X509_get0_notBefore(certificate.get())) >= 0 ||
      X509_cmp_current_time(X509_get0_notAfter(certificate.get())) <= 0) {
    ERR_clear_error();
    return std::nullopt;
  }
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), certificate.get()) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  if (length <= 0 || data == nullptr) return std::nullopt;
  return std::string(data, static_cast<std::size_t>(length));
}

int base64Value(char c) noexcept {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The decoded size of standard base64 text, checked for length and padding
// only; nothing when those are wrong.
std::optional<std::size_t> base64DecodedSize(std::string_view text) noexcept {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') {
    padding = text[text.size() - 2] == '=' ? 2 : 1;
  }
  return text.size() / 4 * 3 - padding;
}

}  // namespace

bool isTokenText(std::string_view token) noexcept {
  return std::all_of(token.begin(), token.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 33 && byte <= 126;
  });
}

std::expected<void, Error> checkPlainToken(std::string_view token) noexcept {
  if (token.empty()) return std::unexpected(Error::EmptyCredential);
  if (token.size() > kMaxTokenBytes) return std::unexpected(Error::CredentialTooLong);
  if (!isTokenText(token)) return std::unexpected(Error::InvalidCredentialByte);
  return {};
}

std::expected<AuthorizationHeader, Error> authorizationHeader(const AuthScheme& scheme,
                                                              std::string_view token) {
  const AuthScheme::Kind kind = scheme.present ? scheme.kind : AuthScheme::Kind::bearer;
  if (token.empty()) return std::unexpected(Error::EmptyCredentialMaterial);
  if (kind == AuthScheme::Kind::signedRequest) return std::unexpected(Error::SignedAdapterRequired);
  if (!isTokenText(token)) return std::unexpected(Error::InvalidCredentialByte);
  switch (kind) {
    case AuthScheme::Kind::bearer:
      return AuthorizationHeader{"authorization", concatSecret(kBearerPrefix, token)};
    case AuthScheme::Kind::header:
      if (!isHttpToken(scheme.headerName)) return std::unexpected(Error::InvalidHeader);
      return AuthorizationHeader{scheme.headerName, Secret(token)};
    case AuthScheme::Kind::prefixed:
      if (!isHttpToken(scheme.headerName) || !isPrefixText(scheme.prefix)) {
        return std::unexpected(Error::InvalidHeader);
      }
      return AuthorizationHeader{scheme.headerName, concatSecret(scheme.prefix, token)};
    case AuthScheme::Kind::signedRequest:
      break;
  }
  return std::unexpected(Error::SignedAdapterRequired);
}

std::optional<std::string> decodeBase64(std::string_view text) {
  const auto size = base64DecodedSize(text);
  if (!size) return std::nullopt;
  std::string out;
  out.reserve(*size);
  for (std::size_t at = 0; at < text.size(); at += 4) {
    const bool last = at + 4 == text.size();
    std::array<int, 4> values{};
    std::size_t padding = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const char c = text[at + i];
      if (c == '=' && last && i >= 2) {
        values[i] = 0;
        ++padding;
        continue;
      }
      if (padding != 0) return std::nullopt;  // data after padding
      values[i] = base64Value(c);
      if (values[i] < 0) return std::nullopt;
    }
    const auto group = static_cast<std::uint32_t>(values[0] << 18 | values[1] << 12 |
                                                  values[2] << 6 | values[3]);
    // Bits that the padding leaves unused must be zero (one spelling per value).
    if ((padding == 1 && (group & 0xffu) != 0) || (padding == 2 && (group & 0xffffu) != 0)) {
      return std::nullopt;
    }
    out.push_back(static_cast<char>(group >> 16 & 0xffu));
    if (padding < 2) out.push_back(static_cast<char>(group >> 8 & 0xffu));
    if (padding < 1) out.push_back(static_cast<char>(group & 0xffu));
  }
  return out;
}

std::expected<std::optional<http::Client>, Error> prepareCredential(std::string_view endpointUrl,
                                                                    const http::Uri& endpoint,
                                                                    std::string_view authorization) {
  std::string_view value = authorization;
  if (value.size() < kBearerPrefix.size()) return std::nullopt;
  if (value.starts_with(kBearerPrefix)) {
    value.remove_prefix(kBearerPrefix.size());
    if (value.size() < kBearerPrefix.size()) return std::nullopt;
  }
  if (!value.starts_with(kPeerCredentialPrefix)) return std::nullopt;

  // A peer credential is never sent anywhere but the local peer over https
  // (the scheme spelled exactly so).
  if (!endpointUrl.starts_with("https://") || endpoint.scheme != http::Scheme::https ||
      endpoint.host != "127.0.0.1") {
    return std::unexpected(Error::InvalidManagerEndpoint);
  }
  if (value.size() < kPeerDotPosition + 2 || value[kPeerDotPosition] != '.') {
    return std::unexpected(Error::InvalidManagerCertificate);
  }
  const std::string_view encoded = value.substr(kPeerDotPosition + 1);
  const auto decodedSize = base64DecodedSize(encoded);
  if (!decodedSize || *decodedSize > kMaxPeerCertificateBytes) {
    return std::unexpected(Error::InvalidManagerCertificate);
  }
  const auto der = decodeBase64(encoded);
  if (!der) return std::unexpected(Error::InvalidManagerCertificate);
  // Judged at this moment: an expired or not yet valid certificate is not
  // taken, and then nothing would be trusted.
  const auto pem = validCertificatePem(*der);
  if (!pem) return std::unexpected(Error::InvalidManagerCertificate);

  http::TlsSettings settings;
  settings.extraTrustedPem.push_back(*pem);
  settings.trustSystemStore = false;  // this one certificate and nothing else
  auto client = http::Client::create(settings);
  if (!client) {
    return std::unexpected(client.error() == Error::OutOfMemory ? Error::OutOfMemory
                                                                : Error::InvalidManagerCertificate);
  }
  return std::optional<http::Client>(std::move(*client));
}

}  // namespace varnell::model_http
