#include "engine/base/tool_digest.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "engine/base/panic.hpp"

namespace varnell::tools {

// ---------------------------------------------------------------------------
// Sha256

std::expected<Sha256, Error> Sha256::create() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return std::unexpected(Error::OutOfMemory);
  if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    return std::unexpected(Error::OutOfMemory);
  }
  return Sha256(ctx);
}

Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  if (this != &other) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

std::expected<Sha256, Error> Sha256::clone() const {
  if (ctx_ == nullptr) panic("Sha256::clone of a spent hasher");
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return std::unexpected(Error::OutOfMemory);
  if (EVP_MD_CTX_copy_ex(ctx, ctx_) != 1) {
    EVP_MD_CTX_free(ctx);
    return std::unexpected(Error::OutOfMemory);
  }
  return Sha256(ctx);
}

void Sha256::update(std::string_view bytes) {
  if (ctx_ == nullptr) panic("Sha256::update on a spent hasher");
  if (bytes.empty()) return;
  if (EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1) panic("SHA-256 update failed");
}

void Sha256::updateU64(std::uint64_t value) {
  char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFFu);
  update(std::string_view(bytes, sizeof bytes));
}

Digest Sha256::finish() {
  if (ctx_ == nullptr) panic("Sha256::finish on a spent hasher");
  Digest out{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx_, out.data(), &length) != 1 || length != out.size()) {
    panic("SHA-256 final failed");
  }
  EVP_MD_CTX_free(ctx_);
  ctx_ = nullptr;
  return out;
}

// ---------------------------------------------------------------------------
// Parsing

namespace {

using Kind = CanonicalValue::Kind;
using nlohmann::json;

// nlohmann refuses a number whose double is not finite and cannot go on
// after it. Such numbers are valid JSON and are read as their literal, so
// they are swapped for "0" in a copy of the text before it is parsed and told
// apart by their place among the number tokens.
struct OverflowNumber {
  std::size_t ordinal;  // among all number tokens of the text
  std::string literal;
};

// The largest double is below 1e309: a number written without an exponent in
// fewer characters than this is finite.
constexpr std::size_t kLongestFiniteWithoutExponent = 309;

bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// A number token exactly as JSON writes it.
bool isJsonNumber(std::string_view s) noexcept {
  std::size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size()) return false;
  if (s[i] == '0') {
    ++i;
  } else if (isDigit(s[i])) {
    while (i < s.size() && isDigit(s[i])) ++i;
  } else {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (i >= s.size() || !isDigit(s[i])) return false;
    while (i < s.size() && isDigit(s[i])) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !isDigit(s[i])) return false;
    while (i < s.size() && isDigit(s[i])) ++i;
  }
  return i == s.size();
}

// True when a valid JSON number literal has no finite double: its magnitude
// is beyond the largest double (an underflow gives a finite zero).
bool overflowsDouble(std::string_view s) noexcept {
  double value = 0.0;
  std::string_view body = s.front() == '-' ? s.substr(1) : s;
  if (std::from_chars(body.data(), body.data() + body.size(), value).ec !=
      std::errc::result_out_of_range) {
    return false;
  }
  // Decimal magnitude of the first significant digit decides overflow versus
  // underflow.
  std::size_t i = 0;
  std::int64_t magnitude = 0;
  bool found = false;
  while (i < body.size() && isDigit(body[i])) {
    if (!found && body[i] != '0') {
      found = true;
      magnitude = -1;  // counts the digits after the first significant one
    }
    if (found) ++magnitude;
    ++i;
  }
  if (i < body.size() && body[i] == '.') {
    ++i;
    std::int64_t position = 0;
    while (i < body.size() && isDigit(body[i])) {
      ++position;
      if (!found && body[i] != '0') {
        found = true;
        magnitude = -position;
      }
      ++i;
    }
  }
  if (!found) return false;
  std::int64_t exponent = 0;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) negative = body[i++] == '-';
    constexpr std::int64_t kCap = std::int64_t{1} << 40;
    while (i < body.size() && isDigit(body[i])) {
      if (exponent < kCap) exponent = exponent * 10 + (body[i] - '0');
      ++i;
    }
    if (negative) exponent = -exponent;
  }
  return magnitude + exponent > 0;
}

// The text with every number that overflows a double replaced by "0", and
// those numbers; nothing when there is none. Only a valid text is parsed
// afterwards, and there a '-' or a digit outside strings always starts a
// number token, so the ordinals match the parser's numbers.
std::optional<std::pair<std::string, std::vector<OverflowNumber>>> replaceOverflowingNumbers(
    std::string_view text) {
  std::string out;
  std::vector<OverflowNumber> found;
  std::size_t copied = 0;  // text before this is in out
  std::size_t ordinal = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      ++i;
      while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
      ++i;
      continue;
    }
    if (c == '-' || isDigit(c)) {
      std::size_t start = i;
      bool exponent = false;
      while (i < text.size() && (isDigit(text[i]) || text[i] == '-' || text[i] == '+' ||
                                 text[i] == '.' || text[i] == 'e' || text[i] == 'E')) {
        exponent = exponent || text[i] == 'e' || text[i] == 'E';
        ++i;
      }
      std::string_view token = text.substr(start, i - start);
      if ((exponent || token.size() >= kLongestFiniteWithoutExponent) && isJsonNumber(token) &&
          overflowsDouble(token)) {
        out.append(text.substr(copied, start - copied));
        out.push_back('0');
        copied = i;
        found.push_back({ordinal, std::string(token)});
      }
      ++ordinal;
      continue;
    }
    ++i;
  }
  if (found.empty()) return std::nullopt;
  out.append(text.substr(copied));
  return std::make_pair(std::move(out), std::move(found));
}

// Turns nlohmann's SAX calls into JsonEvents: numbers with their text, each
// object's keys checked for a repeat when it closes.
class SaxReader {
 public:
  SaxReader(JsonEvents& events, const std::vector<OverflowNumber>* overflows)
      : events_(events), overflows_(overflows) {}

  bool null() { return scalar(Kind::null); }
  bool boolean(bool value) {
    CanonicalValue v;
    v.kind = Kind::boolean;
    v.boolean = value;
    return events_.scalar(v);
  }
  bool number_integer(json::number_integer_t value) {
    if (const std::string* literal = takeOverflow()) return numberText(*literal);
    return integer(value);
  }
  bool number_unsigned(json::number_unsigned_t value) {
    if (const std::string* literal = takeOverflow()) return numberText(*literal);
    if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return integer(static_cast<std::int64_t>(value));
    }
    // A JSON integer without sign or leading zeros: its literal is its
    // decimal form.
    return numberText(std::to_string(value));
  }
  bool number_float(json::number_float_t value, const json::string_t& literal) {
    if (const std::string* overflow = takeOverflow()) return numberText(*overflow);
    bool integerLiteral =
        std::all_of(literal.begin(), literal.end(), [](char c) { return c == '-' || isDigit(c); });
    if (integerLiteral || !std::isfinite(value)) return numberText(literal);
    CanonicalValue v;
    v.kind = Kind::floating;
    v.floating = value;
    v.text = literal;
    return events_.scalar(v);
  }
  bool string(json::string_t& value) {
    CanonicalValue v;
    v.kind = Kind::string;
    v.text = std::move(value);
    return events_.scalar(v);
  }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) {
    keys_.emplace_back();
    return events_.startObject();
  }
  bool key(json::string_t& value) {
    keys_.back().push_back(std::move(value));
    return events_.key(keys_.back().back());
  }
  bool end_object() {
    std::vector<std::string>& keys = keys_.back();
    if (keys.size() > 1) {
      std::vector<std::string_view> sorted(keys.begin(), keys.end());
      std::sort(sorted.begin(), sorted.end());
      if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
        duplicateKey_ = true;
        return false;
      }
    }
    const bool go = events_.endObject(keys);
    keys_.pop_back();
    return go;
  }
  bool start_array(std::size_t) { return events_.startArray(); }
  bool end_array() { return events_.endArray(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  bool duplicateKey() const noexcept { return duplicateKey_; }

 private:
  bool scalar(Kind kind) {
    CanonicalValue v;
    v.kind = kind;
    return events_.scalar(v);
  }
  bool integer(std::int64_t value) {
    CanonicalValue v;
    v.kind = Kind::integer;
    v.integer = value;
    v.text = std::to_string(value);
    return events_.scalar(v);
  }
  bool numberText(std::string_view literal) {
    CanonicalValue v;
    v.kind = Kind::numberText;
    v.text = literal;
    return events_.scalar(v);
  }

  // Numbers that overflowed in the original text arrive as "0": the literal
  // of the next one when this number is it.
  const std::string* takeOverflow() {
    std::size_t ordinal = numbers_++;
    if (overflows_ == nullptr || nextOverflow_ >= overflows_->size()) return nullptr;
    const OverflowNumber& next = (*overflows_)[nextOverflow_];
    if (next.ordinal != ordinal) return nullptr;
    ++nextOverflow_;
    return &next.literal;
  }

  JsonEvents& events_;
  const std::vector<OverflowNumber>* overflows_;
  std::size_t nextOverflow_ = 0;
  std::size_t numbers_ = 0;
  std::vector<std::vector<std::string>> keys_;  // of each open object
  bool duplicateKey_ = false;
};

// Builds the canonical tree. Past the depth or value limit nothing more is
// built; the reading goes on so that every refusal still counts.
class Builder final : public JsonEvents {
 public:
  bool scalar(CanonicalValue& value) override {
    if (CanonicalValue* v = add(value.kind)) *v = std::move(value);
    return true;
  }
  bool startObject() override {
    frames_.push_back(add(Kind::object));
    return true;
  }
  bool key(const std::string&) override { return true; }
  bool endObject(std::vector<std::string>& keys) override {
    if (frames_.back() != nullptr) frames_.back()->keys = std::move(keys);
    frames_.pop_back();
    return true;
  }
  bool startArray() override {
    frames_.push_back(add(Kind::array));
    return true;
  }
  bool endArray() override {
    frames_.pop_back();
    return true;
  }

  CanonicalDocument take() { return CanonicalDocument{std::move(root_), overLimits_}; }

 private:
  // The next value of the document; null when it is not built.
  CanonicalValue* add(Kind kind) {
    std::size_t depth = frames_.size() + 1;
    if (values_ < std::numeric_limits<std::uint64_t>::max()) ++values_;
    if (depth >= kCanonicalDepthLimit || values_ > kCanonicalValueLimit) overLimits_ = true;
    if (frames_.empty()) {
      root_.kind = kind;
      return &root_;
    }
    CanonicalValue* parent = frames_.back();
    if (overLimits_ || parent == nullptr) return nullptr;
    CanonicalValue& child = parent->items.emplace_back();
    child.kind = kind;
    return &child;
  }

  std::vector<CanonicalValue*> frames_;  // the open containers; null when not built
  CanonicalValue root_;
  std::uint64_t values_ = 0;
  bool overLimits_ = false;
};

void putLittleEndian(Sha256& hasher, std::uint64_t value) { hasher.updateU64(value); }

}  // namespace

std::expected<void, Error> readJson(std::string_view text, JsonEvents& events) {
  // nlohmann stops at a NUL byte as at the end of the text, and skips a byte
  // order mark: both would let bytes pass that the value does not hold.
  if (text.find('\0') != std::string_view::npos || text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(Error::InvalidArguments);
  }
  try {
    auto replaced = replaceOverflowingNumbers(text);
    const std::string_view input = replaced ? std::string_view(replaced->first) : text;
    SaxReader reader(events, replaced ? &replaced->second : nullptr);
    if (json::sax_parse(input.begin(), input.end(), &reader, json::input_format_t::json,
                        /*strict=*/true, /*ignore_comments=*/false)) {
      return {};
    }
    return std::unexpected(reader.duplicateKey() ? Error::DuplicateArgumentKey
                                                 : Error::InvalidArguments);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<CanonicalValue::Kind, Error> jsonKind(std::string_view text) {
  // Keeps the kind of the first value, which is the top one.
  class FirstKind final : public JsonEvents {
   public:
    bool scalar(CanonicalValue& value) override { return note(value.kind); }
    bool startObject() override { return note(Kind::object); }
    bool key(const std::string&) override { return true; }
    bool endObject(std::vector<std::string>&) override { return true; }
    bool startArray() override { return note(Kind::array); }
    bool endArray() override { return true; }
    std::optional<Kind> kind;

   private:
    bool note(Kind k) {
      if (!kind) kind = k;
      return true;
    }
  };
  FirstKind first;
  if (auto read = readJson(text, first); !read) return std::unexpected(read.error());
  if (!first.kind) panic("a JSON text read without a value");
  return *first.kind;
}

std::expected<CanonicalDocument, Error> parseCanonicalJson(std::string_view text) {
  Builder builder;
  if (auto read = readJson(text, builder); !read) {
    return std::unexpected(read.error() == Error::OutOfMemory ? Error::OutOfMemory
                                                              : Error::InvalidArguments);
  }
  return builder.take();
}

const CanonicalValue* findMember(const CanonicalValue& object, std::string_view key) noexcept {
  if (object.kind != Kind::object) return nullptr;
  for (std::size_t i = 0; i < object.keys.size() && i < object.items.size(); ++i) {
    if (object.keys[i] == key) return &object.items[i];
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Encoding

void hashLengthPrefixed(Sha256& hasher, std::string_view bytes) {
  putLittleEndian(hasher, bytes.size());
  hasher.update(bytes);
}

std::expected<void, Error> canonicalJsonHash(Sha256& hasher, const CanonicalValue& value,
                                             std::uint32_t depth, std::uint32_t& valueCount) {
  if (depth >= kCanonicalDepthLimit || valueCount >= kCanonicalValueLimit) {
    return std::unexpected(Error::ResourceLimit);
  }
  ++valueCount;
  switch (value.kind) {
    case Kind::null:
      hasher.update("n");
      return {};
    case Kind::boolean:
      hasher.update(value.boolean ? "t" : "f");
      return {};
    case Kind::integer:
      hasher.update("i");
      putLittleEndian(hasher, static_cast<std::uint64_t>(value.integer));
      return {};
    case Kind::floating: {
      double d = value.floating == 0.0 ? 0.0 : value.floating;
      hasher.update("d");
      putLittleEndian(hasher, std::bit_cast<std::uint64_t>(d));
      return {};
    }
    case Kind::numberText:
      hasher.update("q");
      hashLengthPrefixed(hasher, value.text);
      return {};
    case Kind::string:
      hasher.update("s");
      hashLengthPrefixed(hasher, value.text);
      return {};
    case Kind::array:
      hasher.update("a");
      putLittleEndian(hasher, value.items.size());
      for (const CanonicalValue& item : value.items) {
        if (auto r = canonicalJsonHash(hasher, item, depth + 1, valueCount); !r) return r;
      }
      return {};
    case Kind::object: {
      if (value.keys.size() != value.items.size()) panic("canonical object with unpaired keys");
      std::vector<std::size_t> order(value.keys.size());
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return std::string_view(value.keys[a]) < std::string_view(value.keys[b]);
      });
      hasher.update("o");
      putLittleEndian(hasher, value.keys.size());
      for (std::size_t i : order) {
        hashLengthPrefixed(hasher, value.keys[i]);
        if (auto r = canonicalJsonHash(hasher, value.items[i], depth + 1, valueCount); !r) {
          return r;
        }
      }
      return {};
    }
  }
  panic("canonical value of unknown kind");
}

std::expected<Digest, Error> canonicalArgumentsDigest(std::string_view json) {
  if (json.empty() || json.size() > kMaxCanonicalArgumentsBytes) {
    return std::unexpected(Error::InvalidArguments);
  }
  auto document = parseCanonicalJson(json);
  if (!document) return std::unexpected(document.error());
  if (document->root.kind != Kind::object) return std::unexpected(Error::InvalidArguments);
  if (document->overLimits) return std::unexpected(Error::ResourceLimit);
  auto hasher = Sha256::create();
  if (!hasher) return std::unexpected(hasher.error());
  try {
    std::uint32_t count = 0;
    if (auto r = canonicalJsonHash(*hasher, document->root, 1, count); !r) {
      return std::unexpected(r.error());
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  return hasher->finish();
}

std::expected<Digest, Error> hostToolBindingDigest(std::string_view name,
                                                   std::string_view inputSchema) {
  if (name.empty() || name.size() > kMaxBindingNameBytes) {
    return std::unexpected(Error::InvalidIdentity);
  }
  auto schemaDigest = canonicalArgumentsDigest(inputSchema);
  if (!schemaDigest) return std::unexpected(schemaDigest.error());
  auto hasher = Sha256::create();
  if (!hasher) return std::unexpected(hasher.error());
  static constexpr char kLabel[] = "varnell-r6-host-tool-binding";
  hasher->update(std::string_view(kLabel, sizeof kLabel));  // with its NUL
  hashLengthPrefixed(*hasher, name);
  hasher->update(
      std::string_view(reinterpret_cast<const char*>(schemaDigest->data()), schemaDigest->size()));
  Digest out = hasher->finish();
  if (std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0; })) out[0] = 1;
  return out;
}

}  // namespace varnell::tools
