#include "app/history/run_input.hpp"

#include <algorithm>
#include <new>
#include <utility>

#include "engine/base/json.hpp"
#include "engine/base/text.hpp"
#include "engine/base/tool_digest.hpp"

namespace persistence {
namespace {

constexpr std::uint64_t kMaxTime = 8640000000000000;
constexpr std::array<std::string_view, 3> kFormats = {"png", "jpeg", "webp"};

std::string_view view(const std::array<char, 32>& name) { return {name.data(), name.size()}; }

OptText optional(const std::optional<state::Text>& text) {
  return text ? OptText(std::string_view(*text)) : std::nullopt;
}

void projectSkill(RunInputWire& out, const state::SkillSelection& skill) {
  out.skill_id = skill.skill_id;
  out.catalog_revision = skill.catalog_revision;
  out.invocation_name = skill.invocation_name;
  out.display_name = skill.display_name;
}

// ---- Restore helpers --------------------------------------------------------

std::unexpected<Error> corrupt() { return std::unexpected(Error::TaskStoreCorrupt); }

bool lowerHex32(std::string_view text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::array<char, 32> name32(std::string_view text) {
  std::array<char, 32> out{};
  std::copy(text.begin(), text.end(), out.begin());
  return out;
}

// Copies texts through the context and remembers them, so that a failed
// restore can give each back.
class Copier {
 public:
  explicit Copier(const Restore& context) : context_(context) {}

  std::expected<state::Text, Error> copy(std::string_view bytes, std::uint64_t limit) {
    return context_.copy(context_.self, bytes, limit);
  }
  void release(state::Text& text) { context_.free(context_.self, text); }
  void release(std::optional<state::Text>& text) {
    if (text) release(*text);
  }
  void release(state::SkillSelection& skill) {
    release(skill.skill_id);
    release(skill.catalog_revision);
    release(skill.invocation_name);
    release(skill.display_name);
  }

 private:
  const Restore& context_;
};

// Restored texts are moved into place by construction only: assignment
// between strings of different memory resources would copy them into the
// target's resource, past the context's accounting.
std::expected<state::SkillSelection, Error> restoreSkill(Copier& copier, const RunInputWire& in,
                                                         std::uint64_t limit) {
  if (!in.skill_id || !in.catalog_revision || !in.invocation_name || !in.display_name) {
    return corrupt();
  }
  const OptText* sources[] = {&in.skill_id, &in.catalog_revision, &in.invocation_name,
                              &in.display_name};
  std::array<std::optional<state::Text>, 4> texts;
  for (std::size_t i = 0; i < 4; ++i) {
    auto copied = copier.copy(**sources[i], limit);
    if (!copied) {
      for (std::size_t j = 0; j < i; ++j) copier.release(texts[j]);
      return std::unexpected(copied.error());
    }
    texts[i].emplace(std::move(*copied));
  }
  return state::SkillSelection{std::move(*texts[0]), std::move(*texts[1]), std::move(*texts[2]),
                               std::move(*texts[3])};
}

std::expected<void, Error> checkAttachment(const AttachmentWire& a) {
  if (a.kind != "file" && a.kind != "image") return corrupt();
  if (a.format && std::find(kFormats.begin(), kFormats.end(), *a.format) == kFormats.end()) {
    return corrupt();
  }
  bool image = a.kind == "image";
  if (image != a.format.has_value()) return corrupt();
  if (a.media) {
    const MediaWire& m = *a.media;
    if (!image || m.thumbnail_size_bytes < 1 || m.thumbnail_size_bytes > 163840 ||
        m.thumbnail_width < 1 || m.thumbnail_height < 1 ||
        std::max(m.thumbnail_width, m.thumbnail_height) > 256 || !lowerHex32(m.original_name) ||
        !lowerHex32(m.thumbnail_name)) {
      return corrupt();
    }
  }
  if (a.original_name && !lowerHex32(*a.original_name)) return corrupt();
  if (a.referenced && !*a.referenced) return corrupt();
  return {};
}

state::ImageFormat formatOf(std::string_view text) {
  return static_cast<state::ImageFormat>(std::find(kFormats.begin(), kFormats.end(), text) -
                                         kFormats.begin());
}

template <typename T>
void releaseVector(std::pmr::vector<T>& items) {
  items.clear();
  items.shrink_to_fit();
}

std::expected<state::RunInput, Error> restoreMultimodal(const Restore& context, Copier& copier,
                                                        const RunInputWire& in) {
  if (!in.attachments) return corrupt();
  state::MultimodalInput out{std::nullopt, std::pmr::vector<state::Attachment>(context.allocator),
                             std::nullopt, in.redacted};
  auto fail = [&](Error error) -> std::expected<state::RunInput, Error> {
    for (state::Attachment& a : out.attachments) copier.release(a.display_name);
    releaseVector(out.attachments);
    copier.release(out.text);
    return std::unexpected(error);
  };
  try {
    out.attachments.reserve(in.attachments->size());
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  } catch (const std::length_error&) {
    return fail(Error::OutOfMemory);
  }
  for (const AttachmentWire& a : *in.attachments) {
    if (auto ok = checkAttachment(a); !ok) return fail(ok.error());
    auto name = copier.copy(a.display_name, context.limits.max_field_bytes);
    if (!name) return fail(name.error());
    state::Attachment restored{.reference = 0,
                               .display_name = std::move(*name),
                               .size_bytes = a.size_bytes,
                               .is_file = a.kind == "file",
                               .format = std::nullopt,
                               .redacted = a.redacted,
                               .referenced = a.referenced.value_or(false),
                               .media = std::nullopt,
                               .accepted_original = std::nullopt};
    if (a.format) restored.format = formatOf(*a.format);
    if (a.media) {
      restored.media = state::MediaIdentity{a.media->thumbnail_size_bytes, a.media->thumbnail_width,
                                            a.media->thumbnail_height,
                                            name32(a.media->original_name),
                                            name32(a.media->thumbnail_name)};
    }
    if (a.original_name) restored.accepted_original = name32(*a.original_name);
    out.attachments.push_back(std::move(restored));  // capacity reserved above
  }
  if (in.text) {
    auto text = copier.copy(*in.text, context.limits.max_text_bytes);
    if (!text) return fail(text.error());
    out.text = std::move(*text);
  }
  if (!in.skill_id) {
    if (in.catalog_revision || in.invocation_name || in.display_name) return fail(Error::TaskStoreCorrupt);
  } else {
    auto skill = restoreSkill(copier, in, context.limits.max_field_bytes);
    if (!skill) return fail(skill.error());
    out.skill = std::move(*skill);
  }
  return state::RunInput(std::move(out));
}

std::expected<state::RunInput, Error> restoreSkillInput(const Restore& context, Copier& copier,
                                                        const RunInputWire& in) {
  if (!in.argument_values) return corrupt();
  std::pmr::vector<state::Text> values(context.allocator);
  auto fail = [&](Error error) -> std::expected<state::RunInput, Error> {
    for (state::Text& value : values) copier.release(value);
    releaseVector(values);
    return std::unexpected(error);
  };
  try {
    values.reserve(in.argument_values->size());
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  } catch (const std::length_error&) {
    return fail(Error::OutOfMemory);
  }
  for (Text value : *in.argument_values) {
    auto copied = copier.copy(value, context.limits.max_text_bytes);
    if (!copied) return fail(copied.error());
    values.push_back(std::move(*copied));  // capacity reserved above
  }
  auto skill = restoreSkill(copier, in, context.limits.max_field_bytes);
  if (!skill) return fail(skill.error());
  return state::RunInput(state::SkillInput{std::move(*skill), std::move(values), in.redacted});
}

// ---- JSON -------------------------------------------------------------------

void putKey(std::string& out, std::string_view key) {
  out += out.back() == '{' ? "\"" : ",\"";
  out += key;
  out += "\":";
}

void putText(std::string& out, std::string_view key, OptText value) {
  putKey(out, key);
  if (value) {
    varnell::json::appendQuoted(out, *value);
  } else {
    out += "null";
  }
}

void putNumber(std::string& out, std::string_view key, std::optional<std::uint64_t> value) {
  putKey(out, key);
  if (value) {
    varnell::text::appendDecimal(out, *value);
  } else {
    out += "null";
  }
}

// An array of the items, or null for an absent list.
template <typename T, typename F>
void putList(std::string& out, std::string_view key, const std::optional<List<T>>& items,
             F&& element) {
  putKey(out, key);
  if (!items) {
    out += "null";
    return;
  }
  out += '[';
  for (std::size_t i = 0; i < items->size(); ++i) {
    if (i != 0) out += ',';
    element(out, (*items)[i]);
  }
  out += ']';
}

void putBool(std::string& out, std::string_view key, bool value) {
  putKey(out, key);
  out += value ? "true" : "false";
}

void appendAttachment(std::string& out, const AttachmentWire& a) {
  out += '{';
  putText(out, "kind", a.kind);
  putText(out, "format", a.format);
  putText(out, "display_name", a.display_name);
  putNumber(out, "size_bytes", a.size_bytes);
  putBool(out, "redacted", a.redacted);
  putKey(out, "media");
  if (a.media) {
    out += '{';
    putText(out, "original_name", a.media->original_name);
    putText(out, "thumbnail_name", a.media->thumbnail_name);
    putNumber(out, "thumbnail_size_bytes", a.media->thumbnail_size_bytes);
    putNumber(out, "thumbnail_width", a.media->thumbnail_width);
    putNumber(out, "thumbnail_height", a.media->thumbnail_height);
    out += '}';
  } else {
    out += "null";
  }
  putKey(out, "referenced");
  out += !a.referenced ? "null" : *a.referenced ? "true" : "false";
  putText(out, "original_name", a.original_name);
  out += '}';
}

using varnell::tools::CanonicalValue;
using Kind = CanonicalValue::Kind;

// One JSON object read with exactly the given keys.
class ObjectReader {
 public:
  ObjectReader(Arena& arena, const CanonicalValue& object,
               std::initializer_list<std::string_view> keys)
      : arena_(arena), object_(object) {
    ok_ = object.kind == Kind::object && object.keys.size() == keys.size();
    for (std::string_view key : keys) {
      if (ok_ && std::count(object.keys.begin(), object.keys.end(), key) != 1) ok_ = false;
    }
  }

  bool ok() const { return ok_; }

  const CanonicalValue& at(std::string_view key) const {
    auto it = std::find(object_.keys.begin(), object_.keys.end(), key);
    return object_.items[static_cast<std::size_t>(it - object_.keys.begin())];
  }

  Text text(std::string_view key) {
    const CanonicalValue& v = at(key);
    if (v.kind != Kind::string) ok_ = false;
    return ok_ ? arena_.text(std::string_view(v.text)) : Text();
  }
  OptText optText(std::string_view key) {
    if (at(key).kind == Kind::null) return std::nullopt;
    return text(key);
  }
  std::optional<std::uint64_t> optU64(std::string_view key) {
    const CanonicalValue& v = at(key);
    if (v.kind == Kind::null) return std::nullopt;
    if (v.kind == Kind::integer && v.integer >= 0) return static_cast<std::uint64_t>(v.integer);
    if (v.kind == Kind::numberText && !v.text.empty() &&
        std::all_of(v.text.begin(), v.text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      std::uint64_t value = 0;
      for (char c : v.text) {
        auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) {
          ok_ = false;
          return 0;
        }
        value = value * 10 + digit;
      }
      return value;
    }
    ok_ = false;
    return 0;
  }
  std::uint64_t u64(std::string_view key) {
    auto value = optU64(key);
    if (!value) ok_ = false;
    return value.value_or(0);
  }
  std::uint32_t u32(std::string_view key) {
    std::uint64_t value = u64(key);
    if (value > UINT32_MAX) ok_ = false;
    return static_cast<std::uint32_t>(value);
  }
  std::optional<bool> optBool(std::string_view key) {
    const CanonicalValue& v = at(key);
    if (v.kind == Kind::null) return std::nullopt;
    if (v.kind != Kind::boolean) ok_ = false;
    return v.boolean;
  }
  bool boolean(std::string_view key) {
    auto value = optBool(key);
    if (!value) ok_ = false;
    return value.value_or(false);
  }
  void fail() { ok_ = false; }

 private:
  Arena& arena_;
  const CanonicalValue& object_;
  bool ok_;
};

std::optional<AttachmentWire> readAttachment(Arena& arena, const CanonicalValue& value) {
  ObjectReader r(arena, value, {"kind", "format", "display_name", "size_bytes", "redacted", "media",
                                "referenced", "original_name"});
  if (!r.ok()) return std::nullopt;
  AttachmentWire a;
  a.kind = r.text("kind");
  a.format = r.optText("format");
  a.display_name = r.text("display_name");
  a.size_bytes = r.u64("size_bytes");
  a.redacted = r.boolean("redacted");
  if (r.at("media").kind != Kind::null) {
    ObjectReader m(arena, r.at("media"), {"original_name", "thumbnail_name",
                                          "thumbnail_size_bytes", "thumbnail_width",
                                          "thumbnail_height"});
    if (!m.ok()) return std::nullopt;
    MediaWire media;
    media.original_name = m.text("original_name");
    media.thumbnail_name = m.text("thumbnail_name");
    media.thumbnail_size_bytes = m.u32("thumbnail_size_bytes");
    media.thumbnail_width = m.u32("thumbnail_width");
    media.thumbnail_height = m.u32("thumbnail_height");
    if (!m.ok()) return std::nullopt;
    a.media = media;
  }
  a.referenced = r.optBool("referenced");
  a.original_name = r.optText("original_name");
  if (!r.ok()) return std::nullopt;
  return a;
}

std::optional<RunInputWire> readRunInputValue(Arena& arena, const CanonicalValue& value) {
  ObjectReader r(arena, value, {"kind", "text", "skill_id", "catalog_revision", "invocation_name",
                                "display_name", "argument_values", "attachments", "redacted"});
  if (!r.ok()) return std::nullopt;
  RunInputWire in;
  in.kind = r.text("kind");
  in.text = r.optText("text");
  in.skill_id = r.optText("skill_id");
  in.catalog_revision = r.optText("catalog_revision");
  in.invocation_name = r.optText("invocation_name");
  in.display_name = r.optText("display_name");
  const CanonicalValue& args = r.at("argument_values");
  if (args.kind == Kind::array) {
    std::span<Text> values = arena.array<Text>(args.items.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (args.items[i].kind != Kind::string) return std::nullopt;
      values[i] = arena.text(std::string_view(args.items[i].text));
    }
    in.argument_values = List<Text>(values);
  } else if (args.kind != Kind::null) {
    return std::nullopt;
  }
  const CanonicalValue& attachments = r.at("attachments");
  if (attachments.kind == Kind::array) {
    std::span<AttachmentWire> items = arena.array<AttachmentWire>(attachments.items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      auto a = readAttachment(arena, attachments.items[i]);
      if (!a) return std::nullopt;
      items[i] = *a;
    }
    in.attachments = List<AttachmentWire>(items);
  } else if (attachments.kind != Kind::null) {
    return std::nullopt;
  }
  in.redacted = r.boolean("redacted");
  if (!r.ok()) return std::nullopt;
  return in;
}

template <typename T, typename F>
std::expected<T, Error> readDocument(Arena& arena, std::string_view json, F&& read) {
  std::size_t mark = arena.mark();
  try {
    auto document = varnell::tools::parseCanonicalJson(json);
    if (!document) {
      if (document.error() == varnell::Error::OutOfMemory) {
        return std::unexpected(Error::OutOfMemory);
      }
      return std::unexpected(Error::TaskStoreCorrupt);
    }
    std::optional<T> value;
    if (!document->overLimits) value = read(arena, document->root);
    if (!value) {
      arena.rollback(mark);
      return std::unexpected(Error::TaskStoreCorrupt);
    }
    return *value;
  } catch (const std::bad_alloc&) {
    arena.rollback(mark);
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace

// ---- Projection ---------------------------------------------------------------

std::expected<RunInputWire, Error> projectInput(Arena& arena, const state::RunInput& input) {
  std::size_t mark = arena.mark();
  try {
    RunInputWire out;
    if (const auto* text = std::get_if<state::TextInput>(&input)) {
      out.kind = "text";
      out.text = text->text;
      out.redacted = text->redacted;
    } else if (const auto* skill = std::get_if<state::SkillInput>(&input)) {
      out.kind = "skill";
      projectSkill(out, skill->skill);
      std::span<Text> values = arena.array<Text>(skill->argument_values.size());
      for (std::size_t i = 0; i < values.size(); ++i) values[i] = skill->argument_values[i];
      out.argument_values = List<Text>(values);
      out.redacted = skill->redacted;
    } else {
      const auto& multi = std::get<state::MultimodalInput>(input);
      out.kind = "multimodal";
      out.text = optional(multi.text);
      if (multi.skill) projectSkill(out, *multi.skill);
      std::span<AttachmentWire> items = arena.array<AttachmentWire>(multi.attachments.size());
      for (std::size_t i = 0; i < items.size(); ++i) {
        const state::Attachment& a = multi.attachments[i];
        AttachmentWire& w = items[i];
        w.kind = a.is_file ? "file" : "image";
        if (a.format) w.format = kFormats[static_cast<std::size_t>(*a.format)];
        w.display_name = a.display_name;
        w.size_bytes = a.size_bytes;
        w.redacted = a.redacted;
        if (a.media) {
          w.media = MediaWire{view(a.media->original_name), view(a.media->thumbnail_name),
                              a.media->thumbnail_size_bytes, a.media->thumbnail_width,
                              a.media->thumbnail_height};
        }
        if (a.referenced) w.referenced = true;
        if (a.accepted_original) w.original_name = view(*a.accepted_original);
      }
      out.attachments = List<AttachmentWire>(items);
      out.redacted = multi.redacted;
    }
    return out;
  } catch (const std::bad_alloc&) {
    arena.rollback(mark);
    return std::unexpected(Error::OutOfMemory);
  }
}

SubmissionWire projectSubmission(const state::Submission& s) noexcept {
  SubmissionWire out;
  out.presentation_state = s.presentation_order ? "anchored" : "legacy";
  out.presentation_order = s.presentation_order;
  out.operation_id = s.operation_id.view();
  out.received_at_unix_ms = s.received_at_unix_ms;
  out.anchor_run_id = s.anchor_run_id;
  out.after_output_count = s.after_output_count;
  return out;
}

// ---- Restore ------------------------------------------------------------------

std::expected<state::RunInput, Error> restoreRunInput(const Restore& context,
                                                      const RunInputWire& in) {
  Copier copier(context);
  if (in.kind == "text") {
    if (!in.text) return corrupt();
    auto text = copier.copy(*in.text, context.limits.max_text_bytes);
    if (!text) return std::unexpected(text.error());
    return state::RunInput(state::TextInput{std::move(*text), in.redacted});
  }
  if (in.kind == "skill") return restoreSkillInput(context, copier, in);
  if (in.kind == "multimodal") return restoreMultimodal(context, copier, in);
  return corrupt();
}

void deinitRestoredRunInput(const Restore& context, state::RunInput& input) {
  Copier copier(context);
  if (auto* text = std::get_if<state::TextInput>(&input)) {
    copier.release(text->text);
  } else if (auto* skill = std::get_if<state::SkillInput>(&input)) {
    copier.release(skill->skill);
    for (state::Text& value : skill->argument_values) copier.release(value);
    releaseVector(skill->argument_values);
  } else {
    auto& multi = std::get<state::MultimodalInput>(input);
    copier.release(multi.text);
    multi.text.reset();
    for (state::Attachment& a : multi.attachments) copier.release(a.display_name);
    releaseVector(multi.attachments);
    if (multi.skill) copier.release(*multi.skill);
    multi.skill.reset();
  }
}

std::expected<state::Submission, Error> restoreSubmission(const SubmissionWire& stored) {
  const Text id = stored.operation_id;
  if (id.empty() || id.size() > 64 || !std::all_of(id.begin(), id.end(), [](char c) {
        return static_cast<unsigned char>(c) >= 0x21 && static_cast<unsigned char>(c) <= 0x7E;
      })) {
    return corrupt();
  }
  if (stored.received_at_unix_ms &&
      (*stored.received_at_unix_ms < 1 ||
       static_cast<std::uint64_t>(*stored.received_at_unix_ms) > kMaxTime)) {
    return corrupt();
  }
  if (stored.anchor_run_id && *stored.anchor_run_id == 0) return corrupt();
  state::Submission out;
  out.presentation_order = stored.presentation_order;
  out.received_at_unix_ms = stored.received_at_unix_ms;
  out.anchor_run_id = stored.anchor_run_id;
  out.after_output_count = stored.after_output_count;
  out.operation_id = state::InlineText<64>::of(id);
  return out;
}

// ---- JSON ---------------------------------------------------------------------

std::string writeRunInputJson(const RunInputWire& in) {
  std::string out = "{";
  putText(out, "kind", in.kind);
  putText(out, "text", in.text);
  putText(out, "skill_id", in.skill_id);
  putText(out, "catalog_revision", in.catalog_revision);
  putText(out, "invocation_name", in.invocation_name);
  putText(out, "display_name", in.display_name);
  putList(out, "argument_values", in.argument_values,
          [](std::string& o, Text value) { varnell::json::appendQuoted(o, value); });
  putList(out, "attachments", in.attachments, appendAttachment);
  putBool(out, "redacted", in.redacted);
  out += '}';
  return out;
}

std::string writeSubmissionJson(const SubmissionWire& s) {
  std::string out = "{";
  putText(out, "presentation_state", s.presentation_state);
  putNumber(out, "presentation_order", s.presentation_order);
  putText(out, "operation_id", s.operation_id);
  putKey(out, "received_at_unix_ms");
  if (s.received_at_unix_ms && *s.received_at_unix_ms >= 0) {
    varnell::text::appendDecimal(out, static_cast<std::uint64_t>(*s.received_at_unix_ms));
  } else {
    out += "null";
  }
  putNumber(out, "anchor_run_id", s.anchor_run_id);
  putNumber(out, "after_output_count", s.after_output_count);
  out += '}';
  return out;
}

std::expected<RunInputWire, Error> readRunInputJson(Arena& arena, std::string_view json) {
  return readDocument<RunInputWire>(arena, json, readRunInputValue);
}

std::expected<SubmissionWire, Error> readSubmissionJson(Arena& arena, std::string_view json) {
  return readDocument<SubmissionWire>(
      arena, json, [](Arena& a, const CanonicalValue& value) -> std::optional<SubmissionWire> {
        ObjectReader r(a, value, {"presentation_state", "presentation_order", "operation_id",
                                  "received_at_unix_ms", "anchor_run_id", "after_output_count"});
        if (!r.ok()) return std::nullopt;
        SubmissionWire s;
        s.presentation_state = r.optText("presentation_state");
        if (s.presentation_state && *s.presentation_state != "anchored" &&
            *s.presentation_state != "legacy") {
          r.fail();
        }
        s.presentation_order = r.optU64("presentation_order");
        s.operation_id = r.text("operation_id");
        auto received = r.optU64("received_at_unix_ms");
        if (received) {
          if (*received > static_cast<std::uint64_t>(INT64_MAX)) r.fail();
          s.received_at_unix_ms = static_cast<std::int64_t>(*received);
        }
        s.anchor_run_id = r.optU64("anchor_run_id");
        s.after_output_count = r.u32("after_output_count");
        if (!r.ok()) return std::nullopt;
        return s;
      });
}

}  // namespace persistence
