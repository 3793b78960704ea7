#include "engine/providers/credential.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>
#include <vector>

namespace varnell::model_http {
namespace {

// A self-signed certificate for 127.0.0.1, valid from `fromSeconds` to
// `toSeconds` relative to now, as DER.
std::string selfSignedDer(long fromSeconds, long toSeconds) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* certificate = X509_new();
  if (key == nullptr || certificate == nullptr) {
    ADD_FAILURE() << "OpenSSL could not make a key or certificate";
    return {};
  }
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), 7);
  X509_gmtime_adj(X509_getm_notBefore(certificate), fromSeconds);
  X509_gmtime_adj(X509_getm_notAfter(certificate), toSeconds);
  X509_set_pubkey(certificate, key);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("local peer"), -1, -1, 0);
  X509_set_issuer_name(certificate, name);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* san =
      X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "IP:127.0.0.1");
  X509_add_ext(certificate, san, -1);
  X509_EXTENSION_free(san);
  X509_sign(certificate, key, EVP_sha256());
  unsigned char* der = nullptr;
  const int length = i2d_X509(certificate, &der);
  std::string bytes = length > 0 ? std::string(reinterpret_cast<char*>(der), static_cast<std::size_t>(length))
                                 : std::string();
  OPENSSL_free(der);
  X509_free(certificate);
  EVP_PKEY_free(key);
  return bytes;
}

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::string peerToken(std::string_view encodedCertificate) {
  return "qmpeer-" + std::string(64, 'a') + "." + std::string(encodedCertificate);
}

http::Uri uriOf(std::string_view url) { return http::Uri::parse(url).value(); }

TEST(Credential, PlainTokenRules) {
  const std::string longest(kMaxTokenBytes, 'k');
  EXPECT_TRUE(checkPlainToken(longest));
  EXPECT_TRUE(checkPlainToken("!~"));
  struct Case {
    std::string token;
    Error error;
  };
  const std::vector<Case> refused = {
      {"", Error::EmptyCredential},
      {longest + "k", Error::CredentialTooLong},
      {"sk ant", Error::InvalidCredentialByte},
      {"sk\r\nX-Injected: 1", Error::InvalidCredentialByte},
      {"sk\x7f", Error::InvalidCredentialByte},
      {"sk\xc3\xa9", Error::InvalidCredentialByte},
      {std::string("sk\0x", 4), Error::InvalidCredentialByte},
  };
  for (const Case& c : refused) {
    auto checked = checkPlainToken(c.token);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), c.error);
  }
}

TEST(Credential, HeaderForEachScheme) {
  struct Case {
    AuthScheme scheme;
    std::string_view name;
    std::string_view value;
  };
  const std::vector<Case> cases = {
      {AuthScheme{}, "authorization", "Bearer tok-123"},
      {AuthScheme{"x-ignored", "P ", AuthScheme::Kind::prefixed, false}, "authorization", "Bearer tok-123"},
      {AuthScheme{"", "", AuthScheme::Kind::bearer, true}, "authorization", "Bearer tok-123"},
      {AuthScheme{"x-api-key", "", AuthScheme::Kind::header, true}, "x-api-key", "tok-123"},
      {AuthScheme{"api-key", "Token ", AuthScheme::Kind::prefixed, true}, "api-key", "Token tok-123"},
  };
  for (const Case& c : cases) {
    auto header = authorizationHeader(c.scheme, "tok-123");
    ASSERT_TRUE(header) << errorName(header.error());
    EXPECT_EQ(header->name, c.name);
    EXPECT_TRUE(header->value.equals(c.value));
  }
}

// Nothing a scheme or token holds can put a line break into the head.
TEST(Credential, HeaderRefusals) {
  struct Case {
    AuthScheme scheme;
    std::string token;
    Error error;
  };
  const std::vector<Case> cases = {
      {AuthScheme{"", "", AuthScheme::Kind::signedRequest, true}, "tok", Error::SignedAdapterRequired},
      {AuthScheme{"", "", AuthScheme::Kind::signedRequest, true}, "", Error::EmptyCredentialMaterial},
      {AuthScheme{}, "", Error::EmptyCredentialMaterial},
      {AuthScheme{}, "tok\r\nx-evil: 1", Error::InvalidCredentialByte},
      {AuthScheme{"x-api-key", "", AuthScheme::Kind::header, true}, "tok en", Error::InvalidCredentialByte},
      {AuthScheme{"", "", AuthScheme::Kind::header, true}, "tok", Error::InvalidHeader},
      {AuthScheme{"x-key\r\nx-evil", "", AuthScheme::Kind::header, true}, "tok", Error::InvalidHeader},
      {AuthScheme{"x key", "", AuthScheme::Kind::prefixed, true}, "tok", Error::InvalidHeader},
      {AuthScheme{"x-key", "Bearer\r\n", AuthScheme::Kind::prefixed, true}, "tok", Error::InvalidHeader},
      {AuthScheme{"x-key", "a\tb ", AuthScheme::Kind::prefixed, true}, "tok", Error::InvalidHeader},
  };
  for (const Case& c : cases) {
    auto header = authorizationHeader(c.scheme, c.token);
    ASSERT_FALSE(header);
    EXPECT_EQ(header.error(), c.error);
  }
}

TEST(Credential, Base64IsStrict) {
  EXPECT_EQ(decodeBase64("aGk="), "hi");
  EXPECT_EQ(decodeBase64("aGVsbG8h"), "hello!");
  EXPECT_EQ(decodeBase64("YQ=="), "a");
  EXPECT_EQ(decodeBase64(""), "");
  for (std::string_view bad : {"aGk", "aGk=\n", "a=Gk", "aG=k", "YR==", "aGk+/A=?", "====", "aGk= "}) {
    EXPECT_FALSE(decodeBase64(bad)) << bad;
  }
}

// Values that are not peer credentials go through the provider's own client.
TEST(Credential, OrdinaryTokensNeedNoDedicatedClient) {
  const http::Uri loopback = uriOf("https://127.0.0.1:8443/v1/messages");
  for (std::string_view value : {"", "sk-abc", "Bearer abc", "Bearer qmpee", "Bearer sk-ant-0123456789",
                                 "qmpeer", "x qmpeer-abc", "bearer qmpeer-abc"}) {
    auto prepared = prepareCredential("https://127.0.0.1:8443/v1/messages", loopback, value);
    ASSERT_TRUE(prepared) << value;
    EXPECT_FALSE(prepared->has_value()) << value;
  }
}

TEST(Credential, PeerCredentialGivesDedicatedClient) {
  const std::string encoded = base64(selfSignedDer(-3600, 86400));
  ASSERT_FALSE(encoded.empty());
  const std::string url = "https://127.0.0.1:8443/v1/messages";
  for (const std::string& value : {peerToken(encoded), "Bearer " + peerToken(encoded)}) {
    auto prepared = prepareCredential(url, uriOf(url), value);
    ASSERT_TRUE(prepared) << errorName(prepared.error());
    EXPECT_TRUE(prepared->has_value());
  }
}

TEST(Credential, PeerCredentialRefusals) {
  const std::string valid = base64(selfSignedDer(-3600, 86400));
  const std::string loopback = "https://127.0.0.1:8443/v1/messages";
  std::string misplacedDot = peerToken(valid);
  misplacedDot[71] = 'a';
  misplacedDot[72] = '.';
  struct Case {
    std::string url;
    std::string value;
    Error error;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8443/v1/messages", peerToken(valid), Error::InvalidManagerEndpoint},
      {"https://localhost:8443/v1/messages", peerToken(valid), Error::InvalidManagerEndpoint},
      {"HTTPS://127.0.0.1:8443/v1/messages", peerToken(valid), Error::InvalidManagerEndpoint},
      {"https://127.0.0.2/", "Bearer " + peerToken("garbage"), Error::InvalidManagerEndpoint},
      {loopback, misplacedDot, Error::InvalidManagerCertificate},
      {loopback, "qmpeer-" + std::string(64, 'a') + ".", Error::InvalidManagerCertificate},
      {loopback, "qmpeer-short.abcd", Error::InvalidManagerCertificate},
      {loopback, peerToken(valid.substr(0, valid.size() - 1)), Error::InvalidManagerCertificate},
      {loopback, peerToken(base64("not a certificate")), Error::InvalidManagerCertificate},
      {loopback, peerToken(base64(selfSignedDer(-2 * 86400, -86400))), Error::InvalidManagerCertificate},
      {loopback, peerToken(base64(selfSignedDer(86400, 2 * 86400))), Error::InvalidManagerCertificate},
      {loopback, peerToken(base64(selfSignedDer(-3600, 86400) + "x")), Error::InvalidManagerCertificate},
      {loopback, peerToken(base64(std::string(kMaxPeerCertificateBytes + 1, 'x'))),
       Error::InvalidManagerCertificate},
  };
  for (const Case& c : cases) {
    auto prepared = prepareCredential(c.url, uriOf(c.url), c.value);
    ASSERT_FALSE(prepared) << c.url << " " << c.value.substr(0, 80);
    EXPECT_EQ(prepared.error(), c.error) << c.url << " " << c.value.substr(0, 80);
  }
}

}  // namespace
}  // namespace varnell::model_http
