#include "engine/base/http_client.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>
// The custom allocator of a decompression stream (so its window can be
// wiped) is part of the advanced interface.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "engine/base/clock.hpp"
#include "engine/base/log.hpp"
#include "engine/base/panic.hpp"

namespace varnell::http {

namespace {

constexpr std::string_view kLogScope = "http";
constexpr std::size_t kReadBufferBytes = 16384;
constexpr std::size_t kWriteBufferBytes = 16384;
// How often a wait looks at the cancel flag.
constexpr int kCancelPollMillis = 100;
// Interim (1xx) heads accepted before the final one.
constexpr int kMaxInterimHeads = 32;

char lowerAscii(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool equalsIgnoreCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }
bool isAlpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// RFC 9110 tchar.
bool isTokenChar(char c) noexcept {
  if (isDigit(c) || isAlpha(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view text) noexcept {
  return !text.empty() && std::all_of(text.begin(), text.end(), isTokenChar);
}

// Nothing that could end a header line or the head early.
bool isSafeValue(std::string_view value) noexcept {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string_view trimBlanks(std::string_view text) noexcept {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Calls `visit` for every non-empty element of a comma-separated list.
template <typename Visit>
void forEachListElement(std::string_view list, Visit&& visit) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view element = trimBlanks(list.substr(0, comma));
    if (!element.empty()) visit(element);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

bool isHostChar(char c) noexcept {
  return isDigit(c) || isAlpha(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool isIpv4(const std::string& host) noexcept {
  in_addr address{};
  return ::inet_pton(AF_INET, host.c_str(), &address) == 1;
}

bool isIpv6(const std::string& host) noexcept {
  in6_addr address{};
  return ::inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

// A request target we can put on the request line as it is.
bool isSafeTarget(std::string_view target) noexcept {
  if (target.empty() || (target.front() != '/' && target != "*")) return false;
  return std::all_of(target.begin(), target.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

Error connectErrno(int error) noexcept {
  switch (error) {
    case ECONNREFUSED:
      return Error::ConnectionRefused;
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
      return Error::NetworkUnreachable;
    case ETIMEDOUT:
      return Error::ConnectionTimedOut;
    default:
      return Error::ConnectFailed;
  }
}

Error readErrno(int error) noexcept {
  switch (error) {
    case ECONNRESET:
      return Error::ConnectionResetByPeer;
    case ETIMEDOUT:
      return Error::ConnectionTimedOut;
    case EBADF:
    case EFAULT:
    case EINVAL:
    case ENOTSOCK:
      return Error::UnexpectedReadFailure;
    default:
      return Error::ReadFailed;
  }
}

Error writeErrno(int error) noexcept {
  switch (error) {
    case EPIPE:
      return Error::BrokenPipe;
    case ECONNRESET:
      return Error::ConnectionResetByPeer;
    case ETIMEDOUT:
      return Error::ConnectionTimedOut;
    case EBADF:
    case EFAULT:
    case EINVAL:
    case ENOTSOCK:
    case EDESTADDRREQ:
      return Error::UnexpectedWriteFailure;
    default:
      return Error::WriteFailed;
  }
}

std::unexpected<Error> fail(Error error) { return std::unexpected(error); }

// Loads every certificate of a PEM text into the store; the number loaded.
std::size_t addPemCertificates(X509_STORE* store, std::string_view pem) {
  if (pem.empty() || pem.size() > static_cast<std::size_t>(INT32_MAX)) return 0;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return 0;
  std::size_t loaded = 0;
  for (;;) {
    X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (certificate == nullptr) break;
    if (X509_STORE_add_cert(store, certificate) == 1) ++loaded;
    X509_free(certificate);
  }
  BIO_free(bio);
  ERR_clear_error();  // the end of the text reads as "no start line"
  return loaded;
}

// A fresh trust store from the settings: the system's (looked up lazily by
// OpenSSL from its default file and directory) and the extra certificates.
std::expected<X509_STORE*, Error> buildTrustStore(const TlsSettings& settings) {
  ERR_clear_error();
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) {
    ERR_clear_error();
    return fail(Error::TlsInitializationFailed);
  }
  // A machine without a system store still works with extra certificates.
  if (settings.trustSystemStore && X509_STORE_set_default_paths(store) != 1) {
    util::log::debug(kLogScope, "system trust store unavailable");
  }
  ERR_clear_error();
  for (const std::string& pem : settings.extraTrustedPem) {
    if (addPemCertificates(store, pem) == 0) {
      X509_STORE_free(store);
      return fail(Error::InvalidArgument);
    }
  }
  return store;
}

// Where every connection's peer check is decided. Today: the chain must
// verify against the trust store and the certificate must match the host
// name or IP address. A pinned peer certificate mode would branch here.
bool applyVerifyPolicy(SSL* ssl, const Uri& uri) {
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (uri.ipLiteral) {
    // No SNI for addresses; the certificate must name the address.
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), uri.host.c_str()) == 1;
  }
  if (SSL_set_tlsext_host_name(ssl, uri.host.c_str()) != 1) return false;
  return SSL_set1_host(ssl, uri.host.c_str()) == 1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Uri

std::expected<Uri, Error> Uri::parse(std::string_view text) {
  for (char c : text) {
    if (c <= 0x20 || c >= 0x7f) return fail(Error::InvalidUrl);
  }
  std::size_t schemeEnd = text.find("://");
  if (schemeEnd == std::string_view::npos) return fail(Error::InvalidUrl);
  Uri uri;
  std::string_view scheme = text.substr(0, schemeEnd);
  if (equalsIgnoreCase(scheme, "https")) {
    uri.scheme = Scheme::https;
  } else if (equalsIgnoreCase(scheme, "http")) {
    uri.scheme = Scheme::http;
  } else {
    return fail(Error::InvalidUrl);
  }
  std::string_view rest = text.substr(schemeEnd + 3);
  std::size_t authorityEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authorityEnd);
  std::string_view pathPart =
      authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
  if (authority.find('@') != std::string_view::npos) return fail(Error::InvalidUrl);

  std::string_view hostText;
  std::string_view portText;
  bool hasPort = false;
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail(Error::InvalidUrl);
    hostText = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail(Error::InvalidUrl);
      hasPort = true;
      portText = after.substr(1);
    }
    uri.host = std::string(hostText);
    if (hostText.empty() || !isIpv6(uri.host)) return fail(Error::InvalidUrl);
    uri.ipLiteral = true;
    uri.ipv6 = true;
  } else {
    std::size_t colon = authority.find(':');
    hostText = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      hasPort = true;
      portText = authority.substr(colon + 1);
    }
    if (hostText.empty() || !std::all_of(hostText.begin(), hostText.end(), isHostChar)) {
      return fail(Error::InvalidUrl);
    }
    uri.host = std::string(hostText);
    uri.ipLiteral = isIpv4(uri.host);
  }

  uri.port = uri.defaultPort();
  if (hasPort) {
    if (portText.empty() || portText.size() > 5 ||
        !std::all_of(portText.begin(), portText.end(), isDigit)) {
      return fail(Error::InvalidUrl);
    }
    unsigned value = 0;
    std::from_chars(portText.data(), portText.data() + portText.size(), value);
    if (value == 0 || value > 65535) return fail(Error::InvalidUrl);
    uri.port = static_cast<std::uint16_t>(value);
  }

  std::size_t fragment = pathPart.find('#');
  if (fragment != std::string_view::npos) pathPart = pathPart.substr(0, fragment);
  if (pathPart.empty()) {
    uri.target = "/";
  } else if (pathPart.front() == '?') {
    uri.target = "/" + std::string(pathPart);
  } else {
    uri.target = std::string(pathPart);
  }
  return uri;
}

std::string Uri::authority() const {
  std::string text = ipv6 ? "[" + host + "]" : host;
  if (port != defaultPort()) {
    text += ':';
    text += std::to_string(port);
  }
  return text;
}

// ---------------------------------------------------------------------------
// Request pieces

HeaderSetting HeaderSetting::omit() {
  HeaderSetting setting;
  setting.state_ = HeaderState::omitted;
  return setting;
}

HeaderSetting HeaderSetting::replace(std::string_view value) {
  HeaderSetting setting;
  setting.state_ = HeaderState::replaced;
  setting.value_ = Secret(value);
  return setting;
}

void Request::addHeader(std::string_view name, std::string_view value) {
  extraHeaders.push_back(Header{std::string(name), Secret(value)});
}

std::optional<std::string_view> ResponseHead::find(std::string_view name) const noexcept {
  for (const HeaderField& field : fields) {
    if (equalsIgnoreCase(field.name, name)) return std::string_view(field.value);
  }
  return std::nullopt;
}

namespace {

std::expected<void, Error> validateRequest(const Request& request) {
  if (!isToken(request.method)) return fail(Error::InvalidHeader);
  if (!isSafeTarget(request.uri.target)) return fail(Error::InvalidUrl);
  const std::string& host = request.uri.host;
  if (host.empty() ||
      !std::all_of(host.begin(), host.end(), [](char c) { return isHostChar(c) || c == ':'; })) {
    return fail(Error::InvalidUrl);
  }
  const HeaderSetting* standard[] = {
      &request.headers.host,       &request.headers.authorization,  &request.headers.userAgent,
      &request.headers.connection, &request.headers.acceptEncoding, &request.headers.contentType};
  for (const HeaderSetting* setting : standard) {
    if (setting->state() == HeaderState::replaced && !isSafeValue(setting->value())) {
      return fail(Error::InvalidHeader);
    }
  }
  for (const Header& header : request.extraHeaders) {
    if (!isToken(header.name) || !isSafeValue(header.value.reveal())) {
      return fail(Error::InvalidHeader);
    }
    // The framing of the body is the layer's; a second one would let the
    // server read the body differently from what was meant.
    if (equalsIgnoreCase(header.name, "content-length") ||
        equalsIgnoreCase(header.name, "transfer-encoding")) {
      return fail(Error::InvalidHeader);
    }
  }
  return {};
}

// Writes the request head into `head` (sized exactly beforehand, so the
// credential it holds lives in one allocation only).
void buildHead(const Request& request, const OutgoingBody& body, std::string& head) {
  std::string authority = request.uri.authority();
  std::string length = std::to_string(body.length);
  for (int pass = 0; pass < 2; ++pass) {
    std::size_t size = 0;
    auto put = [&](std::string_view piece) {
      if (pass == 0) {
        size += piece.size();
      } else {
        head.append(piece);
      }
    };
    auto line = [&](std::string_view name, std::string_view value) {
      put(name);
      put(": ");
      put(value);
      put("\r\n");
    };
    auto standard = [&](std::string_view name, const HeaderSetting& setting,
                        std::optional<std::string_view> layerDefault) {
      switch (setting.state()) {
        case HeaderState::defaulted:
          if (layerDefault) line(name, *layerDefault);
          break;
        case HeaderState::omitted:
          break;
        case HeaderState::replaced:
          line(name, setting.value());
          break;
      }
    };
    put(request.method);
    put(" ");
    put(request.uri.target);
    put(" HTTP/1.1\r\n");
    const StandardHeaders& headers = request.headers;
    standard("Host", headers.host, std::string_view(authority));
    standard("Authorization", headers.authorization, std::nullopt);
    standard("User-Agent", headers.userAgent, kDefaultUserAgent);
    standard("Connection", headers.connection, kDefaultConnection);
    standard("Accept-Encoding", headers.acceptEncoding, kDefaultAcceptEncoding);
    standard("Content-Type", headers.contentType, std::nullopt);
    if (body.kind == OutgoingBody::Kind::contentLength) line("Content-Length", length);
    if (body.kind == OutgoingBody::Kind::chunked) line("Transfer-Encoding", "chunked");
    for (const Header& header : request.extraHeaders) line(header.name, header.value.reveal());
    put("\r\n");
    if (pass == 0) head.reserve(size);
  }
}

struct ParsedHead {
  ResponseHead head;
  bool transferEncoding = false;
};

std::expected<ParsedHead, Error> parseHead(std::string_view bytes) {
  if (bytes.find('\0') != std::string_view::npos) return fail(Error::HttpHeadersInvalid);
  ParsedHead parsed;
  ResponseHead& head = parsed.head;
  head.bytes.assign(bytes);

  std::vector<std::string_view> lines;
  std::string_view rest = bytes;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) return fail(Error::HttpHeadersInvalid);
    std::string_view line = rest.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find('\r') != std::string_view::npos) return fail(Error::HttpHeadersInvalid);
    rest.remove_prefix(end + 1);
    if (line.empty()) break;
    lines.push_back(line);
  }
  if (lines.empty()) return fail(Error::HttpHeadersInvalid);

  // "HTTP/1.x SSS[ reason]"
  std::string_view status = lines.front();
  if (status.size() < 12 || status.substr(0, 7) != "HTTP/1." || !isDigit(status[7]) ||
      status[8] != ' ' || !isDigit(status[9]) || !isDigit(status[10]) || !isDigit(status[11])) {
    return fail(Error::HttpHeadersInvalid);
  }
  if (status.size() > 12 && status[12] != ' ') return fail(Error::HttpHeadersInvalid);
  head.versionMinor = static_cast<std::uint8_t>(status[7] - '0');
  head.status = static_cast<std::uint16_t>((status[9] - '0') * 100 + (status[10] - '0') * 10 +
                                           (status[11] - '0'));
  if (head.status < 100 || head.status > 599) return fail(Error::HttpHeadersInvalid);
  if (status.size() > 12) head.reason = std::string(status.substr(13));

  bool keepAlive = false;
  std::vector<std::string_view> codings;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    // A continuation line (obsolete folding) is refused rather than guessed.
    if (line.front() == ' ' || line.front() == '\t') return fail(Error::HttpHeadersInvalid);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return fail(Error::HttpHeadersInvalid);
    std::string_view name = line.substr(0, colon);
    if (!isToken(name)) return fail(Error::HttpHeadersInvalid);
    std::string_view value = trimBlanks(line.substr(colon + 1));
    head.fields.push_back(HeaderField{std::string(name), std::string(value)});

    if (equalsIgnoreCase(name, "content-length")) {
      bool bad = false;
      bool sawElement = false;
      forEachListElement(value, [&](std::string_view element) {
        sawElement = true;
        std::uint64_t length = 0;
        auto [end, error] =
            std::from_chars(element.data(), element.data() + element.size(), length);
        if (error != std::errc() || end != element.data() + element.size() ||
            !std::all_of(element.begin(), element.end(), isDigit)) {
          bad = true;
          return;
        }
        if (head.contentLength && *head.contentLength != length) bad = true;
        head.contentLength = length;
      });
      if (bad || !sawElement) return fail(Error::HttpHeadersInvalid);
    } else if (equalsIgnoreCase(name, "transfer-encoding")) {
      parsed.transferEncoding = true;
      forEachListElement(value, [&](std::string_view element) { codings.push_back(element); });
    } else if (equalsIgnoreCase(name, "connection")) {
      forEachListElement(value, [&](std::string_view element) {
        if (equalsIgnoreCase(element, "close")) head.connectionClose = true;
        if (equalsIgnoreCase(element, "keep-alive")) keepAlive = true;
      });
    }
  }
  head.chunked = !codings.empty() && equalsIgnoreCase(codings.back(), "chunked");
  if (head.versionMinor == 0 && !keepAlive) head.connectionClose = true;
  return parsed;
}

}  // namespace

namespace {

// The body's one content coding; a list of several, or compress, is not
// supported.
std::expected<ContentCoding, Error> contentCodingOf(const ResponseHead& head) {
  std::optional<std::string_view> value = head.find("content-encoding");
  if (!value) return ContentCoding::identity;
  std::vector<std::string_view> codings;
  forEachListElement(*value, [&](std::string_view element) { codings.push_back(element); });
  if (codings.empty()) return ContentCoding::identity;
  if (codings.size() > 1) return fail(Error::HttpHeadersInvalid);
  std::string_view name = codings.front();
  if (equalsIgnoreCase(name, "identity")) return ContentCoding::identity;
  if (equalsIgnoreCase(name, "gzip") || equalsIgnoreCase(name, "x-gzip")) return ContentCoding::gzip;
  if (equalsIgnoreCase(name, "deflate")) return ContentCoding::deflate;
  if (equalsIgnoreCase(name, "zstd")) return ContentCoding::zstd;
  return fail(Error::HttpHeadersInvalid);
}

}  // namespace

// ---------------------------------------------------------------------------
// Connection state

struct Client::Context {
  SSL_CTX* ctx = nullptr;
  // The trust store handshakes verify against, swapped whole by reloadTrust;
  // each handshake takes its own reference under the shared lock.
  std::shared_mutex trustMutex;
  X509_STORE* store = nullptr;
  std::optional<std::int64_t> verifyTime;

  ~Context() {
    if (store != nullptr) X509_STORE_free(store);
    if (ctx != nullptr) SSL_CTX_free(ctx);
  }
};

namespace {

// Decodes a gzip, deflate or zstd body. Its windows come from zlib and zstd;
// what they held is wiped through the allocation hooks below before release.
void* zeroingAlloc(void*, std::size_t size) {
  // The size sits in front of the block so that the free can wipe it.
  auto* block = static_cast<std::size_t*>(std::malloc(size + sizeof(std::max_align_t)));
  if (block == nullptr) return nullptr;
  *block = size;
  return reinterpret_cast<char*>(block) + sizeof(std::max_align_t);
}

void zeroingFree(void*, void* address) {
  if (address == nullptr) return;
  auto* block = reinterpret_cast<std::size_t*>(static_cast<char*>(address) - sizeof(std::max_align_t));
  OPENSSL_cleanse(address, *block);
  std::free(block);
}

voidpf zlibAlloc(voidpf opaque, uInt items, uInt size) {
  return zeroingAlloc(opaque, static_cast<std::size_t>(items) * size);
}
void zlibFree(voidpf opaque, voidpf address) { zeroingFree(opaque, address); }

// Windows of at most 8 MiB.
constexpr int kZstdWindowLogMax = 23;
constexpr std::size_t kEncodedChunkBytes = 16384;

class BodyDecoder {
 public:
  explicit BodyDecoder(ContentCoding coding) : coding_(coding), encoded_(kEncodedChunkBytes) {}
  ~BodyDecoder() {
    if (zlibStarted_) inflateEnd(&zlib_);
    if (zstd_ != nullptr) ZSTD_freeDStream(zstd_);
    OPENSSL_cleanse(encoded_.data(), encoded_.size());
  }
  BodyDecoder(const BodyDecoder&) = delete;
  BodyDecoder& operator=(const BodyDecoder&) = delete;

  // The next decoded bytes; 0 at the end of the encoded stream. `pull` reads
  // raw body bytes (0 at the end of the body).
  template <typename Pull>
  std::expected<std::size_t, Error> read(std::span<char> out, Pull&& pull) {
    for (;;) {
      if (finished_) return 0;
      // deflate decides between its two forms on the first two bytes.
      bool needByte = coding_ == ContentCoding::deflate && !zlibStarted_ && pending() < 2;
      if (pending() == 0 || needByte) {
        if (pending() == 0) begin_ = end_ = 0;
        auto got = pull(std::span<char>(encoded_.data() + end_, encoded_.size() - end_));
        if (!got) return fail(got.error());
        if (*got == 0) {
          // zstd frames may follow each other; the body may end after one.
          if (coding_ == ContentCoding::zstd && frameDone_ && pending() == 0) {
            finished_ = true;
            return 0;
          }
          return fail(Error::DecompressFailed);
        }
        end_ += *got;
        continue;
      }
      auto produced = coding_ == ContentCoding::zstd ? stepZstd(out) : stepZlib(out);
      if (!produced || *produced > 0) return produced;
    }
  }

 private:
  std::size_t pending() const noexcept { return end_ - begin_; }

  std::expected<std::size_t, Error> stepZlib(std::span<char> out) {
    if (!zlibStarted_) {
      int windowBits = 15 + 16;  // gzip
      if (coding_ == ContentCoding::deflate) {
        // The zlib wrapper when the first two bytes make one, else raw.
        unsigned byte0 = static_cast<unsigned char>(encoded_[begin_]);
        unsigned byte1 = static_cast<unsigned char>(encoded_[begin_ + 1]);
        bool wrapped = (byte0 & 0x0f) == 8 && (byte0 >> 4) <= 7 && ((byte0 << 8) | byte1) % 31 == 0;
        windowBits = wrapped ? 15 : -15;
      }
      zlib_.zalloc = zlibAlloc;
      zlib_.zfree = zlibFree;
      zlib_.opaque = nullptr;
      int started = inflateInit2(&zlib_, windowBits);
      if (started == Z_MEM_ERROR) return fail(Error::OutOfMemory);
      if (started != Z_OK) return fail(Error::DecompressFailed);
      zlibStarted_ = true;
    }
    zlib_.next_in = reinterpret_cast<Bytef*>(encoded_.data() + begin_);
    zlib_.avail_in = static_cast<uInt>(pending());
    zlib_.next_out = reinterpret_cast<Bytef*>(out.data());
    zlib_.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size(), UINT32_MAX));
    int result = inflate(&zlib_, Z_NO_FLUSH);
    std::size_t produced = out.size() - zlib_.avail_out;
    begin_ = end_ - zlib_.avail_in;
    if (result == Z_STREAM_END) {
      finished_ = true;
      return produced;
    }
    if (result == Z_MEM_ERROR) return fail(Error::OutOfMemory);
    if (result != Z_OK && result != Z_BUF_ERROR) return fail(Error::DecompressFailed);
    return produced;
  }

  std::expected<std::size_t, Error> stepZstd(std::span<char> out) {
    if (zstd_ == nullptr) {
      ZSTD_customMem memory{zeroingAlloc, zeroingFree, nullptr};
      zstd_ = ZSTD_createDStream_advanced(memory);
      if (zstd_ == nullptr) return fail(Error::OutOfMemory);
      if (ZSTD_isError(ZSTD_DCtx_setParameter(zstd_, ZSTD_d_windowLogMax, kZstdWindowLogMax))) {
        return fail(Error::DecompressFailed);
      }
    }
    ZSTD_inBuffer input{encoded_.data() + begin_, pending(), 0};
    ZSTD_outBuffer output{out.data(), out.size(), 0};
    std::size_t result = ZSTD_decompressStream(zstd_, &output, &input);
    begin_ += input.pos;
    if (ZSTD_isError(result)) return fail(Error::DecompressFailed);
    frameDone_ = result == 0;
    return output.pos;
  }

  ContentCoding coding_;
  std::vector<char> encoded_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool finished_ = false;
  bool frameDone_ = false;
  bool zlibStarted_ = false;
  z_stream zlib_{};
  ZSTD_DStream* zstd_ = nullptr;
};

}  // namespace

struct Connection::Impl {
  enum class SendState : std::uint8_t { head, body, done, failed };
  enum class ChunkState : std::uint8_t { size, data, dataEnd, trailers, done };

  std::shared_ptr<Client::Context> context;
  Request request;
  OpenOptions options;

  // The socket; closed only by the destructor, under the mutex, so that
  // shutdownSocket from another thread never touches a reused descriptor.
  mutable std::mutex fdMutex;
  int fd = -1;
  SSL* ssl = nullptr;
  bool handshakeDone = false;
  bool tlsFailed = false;  // no close_notify after a fatal TLS error

  std::atomic<bool> closingFlag{false};
  std::atomic<bool> shutDown{false};
  std::atomic<std::uint64_t> bytesReceived{0};
  std::atomic<std::uint64_t> lastByteMillis{0};

  // Set by the socket BIO for the TLS layer above it.
  int ioErrno = 0;
  bool peerEof = false;

  // Left by the reads for the report of a failed one (transportState).
  Error socketReadError = Error::None;
  Error tlsReadError = Error::None;
  bool closeNotifyReceived = false;

  SendState sendState = SendState::head;
  OutgoingBody outgoing;
  std::uint64_t bodyWritten = 0;
  std::vector<char> out;  // capacity fixed at kWriteBufferBytes; wiped after each flush

  std::vector<char> in;
  std::size_t inBegin = 0;
  std::size_t inEnd = 0;
  bool headReceived = false;
  ResponseHead head;
  BodyFraming framing = BodyFraming::none;
  std::uint64_t remaining = 0;  // Content-Length left, or bytes left of the chunk
  ChunkState chunkState = ChunkState::size;
  std::size_t trailerBytes = 0;
  Error readError = Error::None;  // sticky once a body read failed
  bool bodyEnded = false;         // readBody returned 0

  ContentCoding coding = ContentCoding::identity;
  std::unique_ptr<BodyDecoder> decoder;

  Impl() {
    out.reserve(kWriteBufferBytes);
    in.resize(kReadBufferBytes);
  }

  ~Impl() {
    if (ssl != nullptr) {
      if (handshakeDone && !tlsFailed && !shutDown.load()) {
        ERR_clear_error();
        SSL_shutdown(ssl);  // our close_notify, best effort, never waits
      }
      SSL_free(ssl);
      ERR_clear_error();
    }
    if (!out.empty()) OPENSSL_cleanse(out.data(), out.size());
    OPENSSL_cleanse(in.data(), in.size());
    std::lock_guard lock(fdMutex);
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  bool cancelled() const noexcept {
    return options.cancel != nullptr && (options.cancel->load(std::memory_order_relaxed) & 1U) != 0;
  }

  void noteBytes(std::size_t count) {
    bytesReceived.fetch_add(count, std::memory_order_relaxed);
    lastByteMillis.store(clock::monotonicMillis(), std::memory_order_relaxed);
    if (options.onTransportBytes) options.onTransportBytes(count);
  }

  // Waits until the socket is ready for `events`, watching the cancel flag,
  // a local shutdown and the deadline (monotonic ms, 0 = none).
  std::expected<void, Error> waitReady(short events, std::uint64_t deadline, Error pollFailure) {
    for (;;) {
      if (shutDown.load()) return fail(Error::HttpConnectionClosing);
      if (cancelled()) return fail(Error::Aborted);
      int timeout = -1;
      if (options.cancel != nullptr) timeout = kCancelPollMillis;
      if (deadline != 0) {
        std::uint64_t now = clock::monotonicMillis();
        if (now >= deadline) return fail(Error::ConnectionTimedOut);
        std::uint64_t left = deadline - now;
        if (timeout < 0 || left < static_cast<std::uint64_t>(timeout)) {
          timeout = static_cast<int>(std::min<std::uint64_t>(left, 1U << 30));
        }
      }
      pollfd entry{fd, events, 0};
      int ready = ::poll(&entry, 1, timeout);
      if (ready > 0) return {};
      if (ready < 0 && errno != EINTR) return fail(pollFailure);
    }
  }

  std::uint64_t ioDeadline() const noexcept {
    if (options.ioTimeoutMillis == 0) return 0;
    return clock::monotonicMillis() + options.ioTimeoutMillis;
  }

  // The TLS error of the last call, as an engine error.
  Error tlsIoError(int sslError, bool reading) {
    unsigned long code = ERR_peek_error();
    ERR_clear_error();
    tlsFailed = true;
    if (shutDown.load()) return Error::HttpConnectionClosing;
    if (sslError == SSL_ERROR_SYSCALL) {
      if (ioErrno != 0) return reading ? readErrno(ioErrno) : writeErrno(ioErrno);
      return reading ? Error::EndOfStream : Error::WriteFailed;
    }
    if (reading && ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
      return Error::EndOfStream;
    }
    return reading ? Error::ReadFailed : Error::WriteFailed;
  }

  // A read's wait for the socket that failed: a time-out or a failed poll
  // is the socket's own error; a cancel or a local shutdown is not.
  Error noteSocketWait(Error error) noexcept {
    if (error == Error::ConnectionTimedOut || error == Error::UnexpectedReadFailure) {
      socketReadError = error;
    }
    return error;
  }

  // Reads raw (decrypted, for TLS) bytes; 0 at a clean end of the stream.
  std::expected<std::size_t, Error> transportRead(char* buffer, std::size_t size) {
    for (;;) {
      if (shutDown.load()) return fail(Error::HttpConnectionClosing);
      if (cancelled()) return fail(Error::Aborted);
      if (ssl == nullptr) {
        ssize_t got = ::recv(fd, buffer, size, 0);
        if (got > 0) {
          noteBytes(static_cast<std::size_t>(got));
          return static_cast<std::size_t>(got);
        }
        if (got == 0) {
          if (shutDown.load()) return fail(Error::HttpConnectionClosing);
          return 0;
        }
        int error = errno;
        if (error == EINTR) continue;
        if (error == EAGAIN || error == EWOULDBLOCK) {
          auto ready = waitReady(POLLIN, ioDeadline(), Error::UnexpectedReadFailure);
          if (!ready) return fail(noteSocketWait(ready.error()));
          continue;
        }
        socketReadError = readErrno(error);
        if (shutDown.load()) return fail(Error::HttpConnectionClosing);
        return fail(socketReadError);
      }
      ERR_clear_error();
      ioErrno = 0;
      std::size_t got = 0;
      int ok = SSL_read_ex(ssl, buffer, size, &got);
      if (ok == 1) return got;
      int sslError = SSL_get_error(ssl, ok);
      if (sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE) {
        auto ready = waitReady(sslError == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, ioDeadline(),
                               Error::UnexpectedReadFailure);
        if (!ready) return fail(noteSocketWait(ready.error()));
        continue;
      }
      if (sslError == SSL_ERROR_ZERO_RETURN) {
        closeNotifyReceived = true;
        if (shutDown.load()) return fail(Error::HttpConnectionClosing);
        return 0;  // the peer's close_notify
      }
      tlsReadError = tlsIoError(sslError, true);
      return fail(tlsReadError);
    }
  }

  std::expected<void, Error> transportWrite(const char* data, std::size_t size) {
    while (size > 0) {
      if (shutDown.load()) return fail(Error::HttpConnectionClosing);
      if (cancelled()) return fail(Error::Aborted);
      if (ssl == nullptr) {
        ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent >= 0) {
          data += sent;
          size -= static_cast<std::size_t>(sent);
          continue;
        }
        int error = errno;
        if (error == EINTR) continue;
        if (error == EAGAIN || error == EWOULDBLOCK) {
          auto ready = waitReady(POLLOUT, ioDeadline(), Error::UnexpectedWriteFailure);
          if (!ready) return fail(ready.error());
          continue;
        }
        if (shutDown.load()) return fail(Error::HttpConnectionClosing);
        return fail(writeErrno(error));
      }
      ERR_clear_error();
      ioErrno = 0;
      std::size_t sent = 0;
      int ok = SSL_write_ex(ssl, data, size, &sent);
      if (ok == 1) {
        data += sent;
        size -= sent;
        continue;
      }
      int sslError = SSL_get_error(ssl, ok);
      if (sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE) {
        // A retry must repeat the same buffer and length, which it does.
        auto ready = waitReady(sslError == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, ioDeadline(),
                               Error::UnexpectedWriteFailure);
        if (!ready) return fail(ready.error());
        continue;
      }
      return fail(tlsIoError(sslError, false));
    }
    return {};
  }

  // ---- sending

  std::unexpected<Error> failSend(Error error) {
    sendState = SendState::failed;
    closingFlag.store(true);
    return std::unexpected(error);
  }

  std::expected<void, Error> flushOut() {
    if (out.empty()) return {};
    auto written = transportWrite(out.data(), out.size());
    OPENSSL_cleanse(out.data(), out.size());
    out.clear();
    return written;
  }

  std::expected<void, Error> appendOut(std::string_view bytes) {
    if (out.size() + bytes.size() > out.capacity()) {
      auto flushed = flushOut();
      if (!flushed) return flushed;
    }
    if (bytes.size() > out.capacity()) return transportWrite(bytes.data(), bytes.size());
    out.insert(out.end(), bytes.begin(), bytes.end());
    return {};
  }

  // ---- receiving

  std::size_t buffered() const noexcept { return inEnd - inBegin; }

  // Reads more bytes into the buffer, growing it up to kMaxHeadBytes when it
  // is full; 0 at the end of the stream.
  std::expected<std::size_t, Error> fillMore() {
    if (inBegin == inEnd) inBegin = inEnd = 0;
    if (inEnd == in.size()) {
      if (inBegin > 0) {
        std::memmove(in.data(), in.data() + inBegin, inEnd - inBegin);
        inEnd -= inBegin;
        inBegin = 0;
      } else if (in.size() < kMaxHeadBytes) {
        in.resize(std::min(in.size() * 2, kMaxHeadBytes));
      } else {
        panic("http: read buffer full beyond the head limit");
      }
    }
    auto got = transportRead(in.data() + inEnd, in.size() - inEnd);
    if (got) inEnd += *got;
    return got;
  }

  // Body bytes: first what is buffered, then straight from the transport.
  std::expected<std::size_t, Error> readSome(char* target, std::size_t want) {
    if (buffered() > 0) {
      std::size_t take = std::min(want, buffered());
      std::memcpy(target, in.data() + inBegin, take);
      inBegin += take;
      return take;
    }
    return transportRead(target, want);
  }

  // One line ending in LF (an optional CR before it is dropped) of at most
  // `maxBytes` bytes counting the line end; `tooLong` when longer, EndOfStream
  // when the stream ends first. The view is valid until the next read.
  std::expected<std::string_view, Error> readLine(std::size_t maxBytes, Error tooLong,
                                                  std::size_t* consumed) {
    std::size_t scanned = 0;
    for (;;) {
      const char* start = in.data() + inBegin;
      const void* found = std::memchr(start + scanned, '\n', buffered() - scanned);
      if (found != nullptr) {
        std::size_t length = static_cast<std::size_t>(static_cast<const char*>(found) - start) + 1;
        if (length > maxBytes) return fail(tooLong);
        std::string_view line(start, length - 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        inBegin += length;
        if (consumed != nullptr) *consumed = length;
        return line;
      }
      scanned = buffered();
      if (scanned >= maxBytes) return fail(tooLong);
      auto got = fillMore();
      if (!got) return fail(got.error());
      if (*got == 0) return fail(Error::EndOfStream);
    }
  }

  // Reads one head into the buffer; its length, counting the blank line.
  std::expected<std::size_t, Error> readHeadBytes() {
    std::size_t scanned = 0;    // bytes after inBegin already looked at
    std::size_t lineStart = 0;  // start of the current line, after inBegin
    for (;;) {
      while (scanned < buffered()) {
        char c = in[inBegin + scanned];
        ++scanned;
        if (c != '\n') continue;
        std::size_t lineLength = scanned - 1 - lineStart;
        bool blank = lineLength == 0 || (lineLength == 1 && in[inBegin + lineStart] == '\r');
        if (blank) {  // a blank first line fails as a head without a status line
          if (scanned > kMaxHeadBytes) return fail(Error::HttpHeadersOversize);
          return scanned;
        }
        lineStart = scanned;
      }
      if (scanned >= kMaxHeadBytes) return fail(Error::HttpHeadersOversize);
      auto got = fillMore();
      if (!got) return fail(got.error());
      if (*got == 0) return fail(Error::EndOfStream);
    }
  }

  std::unexpected<Error> failRead(Error error) {
    readError = error;
    closingFlag.store(true);
    return std::unexpected(error);
  }

  std::expected<std::size_t, Error> readChunked(std::span<char> target) {
    for (;;) {
      switch (chunkState) {
        case ChunkState::size: {
          auto line = readLine(kMaxChunkLineBytes, Error::HttpChunkInvalid, nullptr);
          if (!line) return fail(line.error());
          std::string_view text = *line;
          std::uint64_t size = 0;
          std::size_t digits = 0;
          for (; digits < text.size(); ++digits) {
            char c = lowerAscii(text[digits]);
            unsigned value = 0;
            if (isDigit(c)) {
              value = static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
              value = static_cast<unsigned>(c - 'a' + 10);
            } else {
              break;
            }
            if (size > (UINT64_MAX >> 4)) return fail(Error::HttpChunkInvalid);
            size = (size << 4) | value;
          }
          if (digits == 0) return fail(Error::HttpChunkInvalid);
          // Extensions (";name=value") carry nothing this client uses.
          std::string_view after = trimBlanks(text.substr(digits));
          if (!after.empty() && after.front() != ';') return fail(Error::HttpChunkInvalid);
          if (size == 0) {
            chunkState = ChunkState::trailers;
            trailerBytes = 0;
          } else {
            remaining = size;
            chunkState = ChunkState::data;
          }
          break;
        }
        case ChunkState::data: {
          std::size_t want =
              static_cast<std::size_t>(std::min<std::uint64_t>(target.size(), remaining));
          auto got = readSome(target.data(), want);
          if (!got) return fail(got.error());
          if (*got == 0) return fail(Error::EndOfStream);
          remaining -= *got;
          if (remaining == 0) chunkState = ChunkState::dataEnd;
          return *got;
        }
        case ChunkState::dataEnd: {
          auto line = readLine(2, Error::HttpChunkInvalid, nullptr);
          if (!line) return fail(line.error());
          if (!line->empty()) return fail(Error::HttpChunkInvalid);
          chunkState = ChunkState::size;
          break;
        }
        case ChunkState::trailers: {
          std::size_t consumed = 0;
          auto line =
              readLine(kMaxTrailerBytes - trailerBytes, Error::HttpHeadersOversize, &consumed);
          if (!line) return fail(line.error());
          trailerBytes += consumed;
          if (line->empty()) {
            chunkState = ChunkState::done;
            return 0;
          }
          break;
        }
        case ChunkState::done:
          return 0;
      }
    }
  }
};

// ---------------------------------------------------------------------------
// The socket BIO under TLS: send with MSG_NOSIGNAL (a dead peer gives EPIPE,
// never a signal) and a count of every raw byte that arrives.

namespace {

int bioWrite(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
  auto* impl = static_cast<Connection::Impl*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  for (;;) {
    ssize_t sent = ::send(impl->fd, data, size, MSG_NOSIGNAL);
    if (sent >= 0) {
      *written = static_cast<std::size_t>(sent);
      return 1;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      BIO_set_retry_write(bio);
      return 0;
    }
    impl->ioErrno = errno;
    return 0;
  }
}

int bioRead(BIO* bio, char* buffer, std::size_t size, std::size_t* got) {
  auto* impl = static_cast<Connection::Impl*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  for (;;) {
    ssize_t count = ::recv(impl->fd, buffer, size, 0);
    if (count > 0) {
      impl->noteBytes(static_cast<std::size_t>(count));
      *got = static_cast<std::size_t>(count);
      return 1;
    }
    if (count == 0) {
      impl->peerEof = true;
      *got = 0;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      BIO_set_retry_read(bio);
      return 0;
    }
    impl->ioErrno = errno;
    impl->socketReadError = readErrno(errno);
    return 0;
  }
}

long bioControl(BIO* bio, int command, long, void*) {
  auto* impl = static_cast<Connection::Impl*>(BIO_get_data(bio));
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return impl != nullptr && impl->peerEof ? 1 : 0;
    default:
      return 0;
  }
}

int bioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

int bioDestroy(BIO*) { return 1; }

// Made once, kept for the life of the process.
const BIO_METHOD* socketBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "varnell socket");
    if (made == nullptr) return made;
    BIO_meth_set_write_ex(made, bioWrite);
    BIO_meth_set_read_ex(made, bioRead);
    BIO_meth_set_ctrl(made, bioControl);
    BIO_meth_set_create(made, bioCreate);
    BIO_meth_set_destroy(made, bioDestroy);
    return made;
  }();
  return method;
}

Error lookupError(int code) noexcept {
  switch (code) {
    case EAI_AGAIN:
      return Error::TemporaryNameServerFailure;
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
      return Error::UnknownHostName;
    case EAI_MEMORY:
      return Error::OutOfMemory;
    case EAI_FAIL:
      return Error::NameServerFailure;
    default:
      return Error::ConnectFailed;
  }
}

// Connects to one address; the socket stays in the connection on success.
std::expected<void, Error> connectAddress(Connection::Impl& impl, const Address& address,
                                          std::uint64_t deadline) {
  if (impl.cancelled()) return fail(Error::Aborted);
  int fd = ::socket(address.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC,
                    0);
  if (fd < 0) return fail(Error::ConnectFailed);
  {
    std::lock_guard lock(impl.fdMutex);
    impl.fd = fd;
  }
  auto dropSocket = [&impl] {
    std::lock_guard lock(impl.fdMutex);
    ::close(impl.fd);
    impl.fd = -1;
  };
  int result = ::connect(fd, reinterpret_cast<const sockaddr*>(address.bytes.data()),
                         address.length);
  int error = result == 0 ? 0 : errno;
  if (error == EINPROGRESS || error == EINTR) {
    auto ready = impl.waitReady(POLLOUT, deadline, Error::ConnectFailed);
    if (!ready) {
      dropSocket();
      return fail(ready.error());
    }
    socklen_t length = sizeof(error);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  }
  if (error == 0) {
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    return {};
  }
  dropSocket();
  return fail(connectErrno(error));
}

// Connects to one of the host's addresses, in the resolver's order.
std::expected<void, Error> connectSocket(Connection::Impl& impl, std::uint64_t deadline) {
  const Uri& uri = impl.request.uri;
  std::vector<Address> addresses;
  if (uri.ipLiteral) {
    auto literal = Address::fromLiteral(uri.host, uri.port);
    if (!literal) return fail(Error::InvalidUrl);
    addresses.push_back(*literal);
  } else {
    auto found = resolve(uri.host, uri.port, SIZE_MAX);
    if (!found) return fail(found.error());
    addresses = std::move(*found);
  }
  Error last = Error::ConnectFailed;
  for (const Address& address : addresses) {
    auto connected = connectAddress(impl, address, deadline);
    if (connected) return {};
    last = connected.error();
    // Cancelled or out of time: no further address.
    if (last == Error::Aborted || last == Error::ConnectionTimedOut ||
        last == Error::HttpConnectionClosing) {
      return fail(last);
    }
  }
  return fail(last);
}

std::expected<void, Error> handshake(Connection::Impl& impl, std::uint64_t deadline) {
  const Uri& uri = impl.request.uri;
  const BIO_METHOD* method = socketBioMethod();
  ERR_clear_error();
  impl.ssl = method == nullptr ? nullptr : SSL_new(impl.context->ctx);
  if (impl.ssl == nullptr) {
    ERR_clear_error();
    return fail(Error::TlsInitializationFailed);
  }
  BIO* bio = BIO_new(method);
  if (bio == nullptr) {
    ERR_clear_error();
    return fail(Error::TlsInitializationFailed);
  }
  BIO_set_data(bio, &impl);
  SSL_set_bio(impl.ssl, bio, bio);
  {
    Client::Context& context = *impl.context;
    std::shared_lock lock(context.trustMutex);
    if (SSL_set1_verify_cert_store(impl.ssl, context.store) != 1) {
      ERR_clear_error();
      return fail(Error::TlsInitializationFailed);
    }
    if (context.verifyTime) {
      X509_VERIFY_PARAM_set_time(SSL_get0_param(impl.ssl), static_cast<time_t>(*context.verifyTime));
    }
  }
  if (!applyVerifyPolicy(impl.ssl, uri)) {
    ERR_clear_error();
    return fail(Error::TlsInitializationFailed);
  }
  SSL_set_connect_state(impl.ssl);
  for (;;) {
    ERR_clear_error();
    impl.ioErrno = 0;
    int result = SSL_connect(impl.ssl);
    if (result == 1) {
      impl.handshakeDone = true;
      return {};
    }
    int sslError = SSL_get_error(impl.ssl, result);
    if (sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE) {
      auto ready = impl.waitReady(sslError == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline,
                                  Error::TlsInitializationFailed);
      if (!ready) return fail(ready.error());
      continue;
    }
    impl.tlsFailed = true;
    ERR_clear_error();
    long verify = SSL_get_verify_result(impl.ssl);
    if (verify != X509_V_OK) {
      util::log::warn(kLogScope, "certificate verification failed for ", uri.host, ": ",
                      X509_verify_cert_error_string(verify));
      return fail(Error::TlsCertificateInvalid);
    }
    if (sslError == SSL_ERROR_SYSCALL && impl.ioErrno == ECONNRESET) {
      return fail(Error::ConnectionResetByPeer);
    }
    return fail(Error::TlsInitializationFailed);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Connection

Connection::Connection(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
Connection::~Connection() = default;

Request& Connection::request() noexcept { return impl_->request; }
const Request& Connection::request() const noexcept { return impl_->request; }

std::expected<void, Error> Connection::sendHead(OutgoingBody body) {
  Impl& c = *impl_;
  if (c.sendState == Impl::SendState::failed) return fail(Error::HttpConnectionClosing);
  if (c.sendState != Impl::SendState::head) panic("http: sendHead called twice");
  auto valid = validateRequest(c.request);
  if (!valid) return c.failSend(valid.error());
  std::string head;
  buildHead(c.request, body, head);
  auto appended = c.appendOut(head);
  OPENSSL_cleanse(head.data(), head.size());
  if (!appended) return c.failSend(appended.error());
  c.outgoing = body;
  c.bodyWritten = 0;
  bool complete = body.kind == OutgoingBody::Kind::none ||
                  (body.kind == OutgoingBody::Kind::contentLength && body.length == 0);
  if (!complete) {
    c.sendState = Impl::SendState::body;
    return {};
  }
  auto flushed = c.flushOut();
  if (!flushed) return c.failSend(flushed.error());
  c.sendState = Impl::SendState::done;
  return {};
}

std::expected<void, Error> Connection::writeBody(std::string_view bytes) {
  Impl& c = *impl_;
  if (c.sendState == Impl::SendState::failed) return fail(Error::HttpConnectionClosing);
  if (c.sendState != Impl::SendState::body) panic("http: writeBody outside a request body");
  if (bytes.empty()) return {};
  if (c.outgoing.kind == OutgoingBody::Kind::contentLength) {
    if (bytes.size() > c.outgoing.length - c.bodyWritten) return c.failSend(Error::InvalidArgument);
    auto appended = c.appendOut(bytes);
    if (!appended) return c.failSend(appended.error());
    c.bodyWritten += bytes.size();
    return {};
  }
  char sizeLine[24];
  auto [end, error] = std::to_chars(sizeLine, sizeLine + sizeof(sizeLine) - 2, bytes.size(), 16);
  (void)error;
  *end++ = '\r';
  *end++ = '\n';
  for (std::string_view piece :
       {std::string_view(sizeLine, static_cast<std::size_t>(end - sizeLine)), bytes,
        std::string_view("\r\n")}) {
    auto appended = c.appendOut(piece);
    if (!appended) return c.failSend(appended.error());
  }
  c.bodyWritten += bytes.size();
  return {};
}

std::expected<void, Error> Connection::finishBody() {
  Impl& c = *impl_;
  if (c.sendState == Impl::SendState::failed) return fail(Error::HttpConnectionClosing);
  if (c.sendState == Impl::SendState::done) return {};
  if (c.sendState != Impl::SendState::body) panic("http: finishBody before sendHead");
  if (c.outgoing.kind == OutgoingBody::Kind::contentLength) {
    if (c.bodyWritten != c.outgoing.length) return c.failSend(Error::InvalidArgument);
  } else {
    auto appended = c.appendOut("0\r\n\r\n");
    if (!appended) return c.failSend(appended.error());
  }
  auto flushed = c.flushOut();
  if (!flushed) return c.failSend(flushed.error());
  c.sendState = Impl::SendState::done;
  return {};
}

std::expected<void, Error> Connection::send(std::string_view body) {
  const std::string& method = impl_->request.method;
  bool declare = !body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  auto sent = sendHead(declare ? OutgoingBody::ofLength(body.size()) : OutgoingBody::none());
  if (!sent) return sent;
  if (!body.empty()) {
    auto written = writeBody(body);
    if (!written) return written;
  }
  return finishBody();
}

std::expected<ResponseHead, Error> Connection::receiveHead() {
  Impl& c = *impl_;
  if (c.headReceived) panic("http: receiveHead called twice");
  if (c.readError != Error::None) return fail(c.readError);
  for (int interim = 0;; ++interim) {
    auto length = c.readHeadBytes();
    if (!length) return c.failRead(length.error());
    auto parsed = parseHead(std::string_view(c.in.data() + c.inBegin, *length));
    c.inBegin += *length;
    if (!parsed) return c.failRead(parsed.error());
    std::uint16_t status = parsed->head.status;
    if (status >= 100 && status < 200 && status != 101) {
      if (interim + 1 >= kMaxInterimHeads) return c.failRead(Error::HttpHeadersInvalid);
      continue;
    }
    c.head = std::move(parsed->head);
    bool noBody = c.request.method == "HEAD" || status < 200 || status == 204 || status == 304;
    if (noBody) {
      c.framing = BodyFraming::none;
    } else if (parsed->transferEncoding) {
      c.framing = c.head.chunked ? BodyFraming::chunked : BodyFraming::untilClose;
    } else if (c.head.contentLength) {
      c.framing = BodyFraming::contentLength;
      c.remaining = *c.head.contentLength;
    } else {
      c.framing = BodyFraming::untilClose;
    }
    if (status < 200 || status == 204 || status == 304 || c.head.connectionClose ||
        c.framing == BodyFraming::untilClose) {
      c.closingFlag.store(true);
    }
    if (c.options.decodeContent) {
      auto coding = contentCodingOf(c.head);
      if (!coding) return c.failRead(coding.error());
      c.coding = *coding;
    }
    c.headReceived = true;
    return c.head;
  }
}

const ResponseHead& Connection::response() const noexcept { return impl_->head; }

ContentCoding Connection::contentCoding() const noexcept { return impl_->coding; }

std::expected<std::size_t, Error> Connection::readDecoded(std::span<char> out) {
  Impl& c = *impl_;
  if (!c.headReceived) panic("http: readDecoded before the response head");
  if (c.coding == ContentCoding::identity) return readBody(out);
  if (c.readError != Error::None) return fail(c.readError);
  if (c.decoder == nullptr) c.decoder = std::make_unique<BodyDecoder>(c.coding);
  auto got = c.decoder->read(out, [this](std::span<char> raw) { return readBody(raw); });
  if (!got) {
    c.decoder.reset();
    return c.failRead(got.error());
  }
  if (*got == 0) {
    c.decoder.reset();
    // Whatever follows the encoded stream in the body is dropped.
    char rest[512];
    for (;;) {
      auto more = readBody(rest);
      OPENSSL_cleanse(rest, sizeof(rest));
      if (!more) return more;
      if (*more == 0) break;
    }
  }
  return got;
}

bool Connection::reusable() const noexcept {
  const Impl& c = *impl_;
  if (c.closingFlag.load() || c.shutDown.load() || !c.headReceived || c.readError != Error::None ||
      c.sendState != Impl::SendState::done || c.decoder != nullptr) {
    return false;
  }
  bool ended = c.framing == BodyFraming::none || c.bodyEnded ||
               (c.framing == BodyFraming::contentLength && c.remaining == 0) ||
               (c.framing == BodyFraming::chunked && c.chunkState == Impl::ChunkState::done);
  return ended && bufferedReadBytes() == 0 && c.out.empty();
}

void Connection::next(Request request) {
  Impl& c = *impl_;
  if (!reusable()) panic("http: next request on a connection that cannot take one");
  OPENSSL_cleanse(c.in.data(), c.in.size());
  c.inBegin = c.inEnd = 0;
  c.request = std::move(request);
  c.sendState = Impl::SendState::head;
  c.outgoing = {};
  c.bodyWritten = 0;
  c.headReceived = false;
  c.head = {};
  c.framing = BodyFraming::none;
  c.remaining = 0;
  c.chunkState = Impl::ChunkState::size;
  c.trailerBytes = 0;
  c.bodyEnded = false;
  c.coding = ContentCoding::identity;
}

void Connection::setCancel(const std::atomic<std::uint8_t>* cancel) noexcept {
  impl_->options.cancel = cancel;
}

std::size_t Connection::bufferedReadBytes() const noexcept {
  const Impl& c = *impl_;
  std::size_t held = c.inEnd - c.inBegin;
  if (c.ssl != nullptr) held += static_cast<std::size_t>(std::max(SSL_pending(c.ssl), 0));
  return held;
}

std::size_t Connection::bufferedWriteBytes() const noexcept { return impl_->out.size(); }

int Connection::socketHandle() const noexcept {
  std::lock_guard lock(impl_->fdMutex);
  return impl_->fd;
}

const Uri& Connection::origin() const noexcept { return impl_->request.uri; }
BodyFraming Connection::bodyFraming() const noexcept { return impl_->framing; }

std::expected<std::size_t, Error> Connection::readBody(std::span<char> out) {
  Impl& c = *impl_;
  if (!c.headReceived) panic("http: readBody before the response head");
  if (out.empty()) panic("http: readBody with an empty buffer");
  if (c.readError != Error::None) return fail(c.readError);
  std::expected<std::size_t, Error> got = 0;
  switch (c.framing) {
    case BodyFraming::none:
      return 0;
    case BodyFraming::contentLength: {
      if (c.remaining == 0) return 0;
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), c.remaining));
      got = c.readSome(out.data(), want);
      if (got && *got == 0) return c.failRead(Error::EndOfStream);
      if (got) c.remaining -= *got;
      break;
    }
    case BodyFraming::chunked:
      got = c.readChunked(out);
      break;
    case BodyFraming::untilClose:
      got = c.readSome(out.data(), out.size());
      break;
  }
  if (!got) return c.failRead(got.error());
  if (*got == 0) c.bodyEnded = true;
  return got;
}

void Connection::markClosing() noexcept { impl_->closingFlag.store(true); }
bool Connection::closing() const noexcept { return impl_->closingFlag.load(); }

void Connection::shutdownSocket() noexcept {
  Impl& c = *impl_;
  c.closingFlag.store(true);
  c.shutDown.store(true);
  std::lock_guard lock(c.fdMutex);
  if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
}

TransportStats Connection::transportStats() const noexcept {
  return {impl_->bytesReceived.load(std::memory_order_relaxed),
          impl_->lastByteMillis.load(std::memory_order_relaxed)};
}

TransportState Connection::transportState() const noexcept {
  TransportState state;
  state.socketError = impl_->socketReadError;
  if (impl_->ssl != nullptr) {
    state.tls = true;
    state.tlsError = impl_->tlsReadError;
    state.tlsEnded = impl_->closeNotifyReceived || impl_->peerEof;
  }
  return state;
}

// ---------------------------------------------------------------------------
// Client

Client::Client(std::shared_ptr<Context> context) noexcept : context_(std::move(context)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

std::expected<Client, Error> Client::create(const TlsSettings& settings) {
  auto context = std::make_shared<Context>();
  ERR_clear_error();
  context->ctx = SSL_CTX_new(TLS_client_method());
  if (context->ctx == nullptr) {
    ERR_clear_error();
    return fail(Error::TlsInitializationFailed);
  }
  SSL_CTX* ctx = context->ctx;
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    ERR_clear_error();
    return fail(Error::TlsInitializationFailed);
  }
  auto store = buildTrustStore(settings);
  if (!store) return fail(store.error());
  context->store = *store;
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return Client(std::move(context));
}

std::expected<void, Error> Client::reloadTrust(const TlsSettings& settings) {
  auto store = buildTrustStore(settings);
  if (!store) return fail(store.error());
  X509_STORE* previous = nullptr;
  {
    std::unique_lock lock(context_->trustMutex);
    previous = context_->store;
    context_->store = *store;
  }
  if (previous != nullptr) X509_STORE_free(previous);
  return {};
}

void Client::setVerificationTime(std::optional<std::int64_t> unixSeconds) {
  std::unique_lock lock(context_->trustMutex);
  context_->verifyTime = unixSeconds;
}

namespace {

// Checks the request, then connects through `connect` (given the connection
// state and the connect deadline) and, for https, completes the handshake.
template <typename Connect>
std::expected<std::unique_ptr<Connection::Impl>, Error> openConnection(
    std::shared_ptr<Client::Context> context, Request request, OpenOptions options,
    Connect&& connect) {
  auto impl = std::make_unique<Connection::Impl>();
  impl->context = std::move(context);
  impl->request = std::move(request);
  impl->options = std::move(options);
  auto valid = validateRequest(impl->request);
  if (!valid) return fail(valid.error());
  if (impl->cancelled()) return fail(Error::Aborted);
  std::uint64_t deadline = 0;
  if (impl->options.connectTimeoutMillis != 0) {
    deadline = clock::monotonicMillis() + impl->options.connectTimeoutMillis;
  }
  auto connected = connect(*impl, deadline);
  if (!connected) return fail(connected.error());
  if (impl->request.uri.scheme == Scheme::https) {
    auto secured = handshake(*impl, deadline);
    if (!secured) return fail(secured.error());
  }
  return impl;
}

}  // namespace

std::expected<std::unique_ptr<Connection>, Error> Client::open(Request request,
                                                               OpenOptions options) const {
  auto impl = openConnection(context_, std::move(request), std::move(options), connectSocket);
  if (!impl) return fail(impl.error());
  return std::unique_ptr<Connection>(new Connection(std::move(*impl)));
}

std::expected<std::unique_ptr<Connection>, Error> Client::openAt(Request request,
                                                                 const Address& address,
                                                                 OpenOptions options) const {
  auto impl = openConnection(context_, std::move(request), std::move(options),
                             [&address](Connection::Impl& state, std::uint64_t deadline) {
                               return connectAddress(state, address, deadline);
                             });
  if (!impl) return fail(impl.error());
  return std::unique_ptr<Connection>(new Connection(std::move(*impl)));
}

// ---------------------------------------------------------------------------
// Addresses

std::optional<Address> Address::fromLiteral(std::string_view host, std::uint16_t port) {
  std::string text(host);
  Address address;
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    sockaddr_in socketAddress{};
    socketAddress.sin_family = AF_INET;
    socketAddress.sin_port = htons(port);
    socketAddress.sin_addr = v4;
    std::memcpy(address.bytes.data(), &socketAddress, sizeof(socketAddress));
    address.length = sizeof(socketAddress);
    return address;
  }
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    sockaddr_in6 socketAddress{};
    socketAddress.sin6_family = AF_INET6;
    socketAddress.sin6_port = htons(port);
    socketAddress.sin6_addr = v6;
    std::memcpy(address.bytes.data(), &socketAddress, sizeof(socketAddress));
    address.length = sizeof(socketAddress);
    address.ipv6 = true;
    return address;
  }
  return std::nullopt;
}

std::string Address::text() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  if (ipv6) {
    sockaddr_in6 socketAddress{};
    std::memcpy(&socketAddress, bytes.data(), sizeof(socketAddress));
    ::inet_ntop(AF_INET6, &socketAddress.sin6_addr, buffer, sizeof(buffer));
  } else {
    sockaddr_in socketAddress{};
    std::memcpy(&socketAddress, bytes.data(), sizeof(socketAddress));
    ::inet_ntop(AF_INET, &socketAddress.sin_addr, buffer, sizeof(buffer));
  }
  return buffer;
}

std::uint16_t Address::port() const noexcept {
  std::uint16_t networkPort = 0;
  // sin_port and sin6_port sit at the same offset.
  std::memcpy(&networkPort, bytes.data() + offsetof(sockaddr_in, sin_port), sizeof(networkPort));
  return ntohs(networkPort);
}

std::expected<std::vector<Address>, Error> resolve(std::string_view host, std::uint16_t port,
                                                   std::size_t limit) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
  std::string name(host);
  std::string service = std::to_string(port);
  addrinfo* found = nullptr;
  int resolved = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &found);
  if (resolved != 0) return fail(lookupError(resolved));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, ::freeaddrinfo);
  std::vector<Address> addresses;
  for (addrinfo* entry = found; entry != nullptr && addresses.size() < limit;
       entry = entry->ai_next) {
    if ((entry->ai_family != AF_INET && entry->ai_family != AF_INET6) ||
        entry->ai_addrlen > sizeof(Address::bytes)) {
      continue;
    }
    Address address;
    std::memcpy(address.bytes.data(), entry->ai_addr, entry->ai_addrlen);
    address.length = static_cast<std::uint8_t>(entry->ai_addrlen);
    address.ipv6 = entry->ai_family == AF_INET6;
    if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
      addresses.push_back(address);
    }
  }
  if (addresses.empty()) return fail(Error::UnknownHostName);
  return addresses;
}

}  // namespace varnell::http
