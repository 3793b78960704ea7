#include "engine/testing/test_tls.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <optional>

namespace varnell::testing {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct CertificateFree {
  void operator()(X509* certificate) const noexcept { X509_free(certificate); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Certificate = std::unique_ptr<X509, CertificateFree>;

std::string openSslProblem(std::string_view what) {
  std::string text(what);
  if (const unsigned long code = ERR_get_error(); code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof(buffer));
    text += ": ";
    text += buffer;
  }
  ERR_clear_error();
  return text;
}

bool isIpAddress(const std::string& name) {
  in_addr v4{};
  in6_addr v6{};
  return ::inet_pton(AF_INET, name.c_str(), &v4) == 1 ||
         ::inet_pton(AF_INET6, name.c_str(), &v6) == 1;
}

// A certificate for `key`, signed by the issuer (a self-signed authority
// when there is none). The leaf carries the subject alternative names.
Certificate makeCertificate(EVP_PKEY* key, const std::string& commonName, X509* issuer,
                            EVP_PKEY* issuerKey, const std::string& altNames, long serial) {
  Certificate certificate(X509_new());
  if (!certificate) return nullptr;
  X509* cert = certificate.get();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);

  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer != nullptr ? issuer : cert, cert, nullptr, nullptr, 0);
  auto add = [&](int nid, const std::string& value) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    if (extension == nullptr) return false;
    const bool added = X509_add_ext(cert, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return added;
  };
  bool ok = add(NID_subject_key_identifier, "hash");
  if (issuer == nullptr) {
    ok = ok && add(NID_basic_constraints, "critical,CA:TRUE") &&
         add(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = ok && add(NID_authority_key_identifier, "keyid:always") &&
         add(NID_basic_constraints, "critical,CA:FALSE") &&
         add(NID_key_usage, "critical,digitalSignature") && add(NID_ext_key_usage, "serverAuth") &&
         (altNames.empty() || add(NID_subject_alt_name, altNames));
  }
  if (!ok || X509_sign(cert, issuerKey != nullptr ? issuerKey : key, EVP_sha256()) == 0) {
    return nullptr;
  }
  return certificate;
}

std::optional<std::string> toPem(X509* certificate) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return std::nullopt;
  std::optional<std::string> pem;
  if (PEM_write_bio_X509(bio, certificate) == 1) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    if (size > 0) pem.emplace(data, static_cast<std::size_t>(size));
  }
  BIO_free(bio);
  return pem;
}

}  // namespace

std::expected<ServerTls, std::string> makeServerTls(std::span<const std::string> names,
                                                   std::string_view authorityName) {
  Key caKey(EVP_EC_gen("P-256"));
  Key leafKey(EVP_EC_gen("P-256"));
  if (!caKey || !leafKey) return std::unexpected(openSslProblem("key generation failed"));
  std::string altNames;
  for (const std::string& name : names) {
    if (!altNames.empty()) altNames += ',';
    altNames += (isIpAddress(name) ? "IP:" : "DNS:") + name;
  }
  const std::string commonName = names.empty() ? "nobody" : names.front();
  Certificate ca =
      makeCertificate(caKey.get(), std::string(authorityName), nullptr, nullptr, "", 1);
  Certificate leaf =
      ca ? makeCertificate(leafKey.get(), commonName, ca.get(), caKey.get(), altNames, 2) : nullptr;
  std::optional<std::string> pem = ca ? toPem(ca.get()) : std::nullopt;
  if (!leaf || !pem) return std::unexpected(openSslProblem("certificate creation failed"));
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr || SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1 ||
      SSL_CTX_use_certificate(context, leaf.get()) != 1 ||
      SSL_CTX_use_PrivateKey(context, leafKey.get()) != 1 ||
      SSL_CTX_check_private_key(context) != 1) {
    std::string problem = openSslProblem("server context setup failed");
    if (context != nullptr) SSL_CTX_free(context);
    return std::unexpected(std::move(problem));
  }
  return ServerTls{context, std::move(*pem)};
}

}  // namespace varnell::testing
