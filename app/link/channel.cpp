#include "app/link/channel.hpp"

#include <algorithm>
#include <array>
#include <new>

#include "engine/base/panic.hpp"

namespace harrowby::link::channel {

std::string_view errorName(Error error) noexcept {
  switch (error) {
    case Error::InvalidLimits: return "InvalidLimits";
    case Error::OutOfMemory: return "OutOfMemory";
    case Error::SystemResources: return "SystemResources";
    case Error::Unexpected: return "Unexpected";
  }
  return "unknown";
}

std::string_view endName(End end) noexcept {
  switch (end) {
    case End::ended: return "ended";
    case End::stopped: return "stopped";
    case End::read_failed: return "read_failed";
    case End::out_of_memory: return "out_of_memory";
    case End::violation: return "violation";
  }
  return "unknown";
}

std::string_view violationName(Violation violation) noexcept {
  switch (violation) {
    case Violation::frame_header: return "frame_header";
    case Violation::message_too_large: return "message_too_large";
    case Violation::interleaved_fragment: return "interleaved_fragment";
  }
  return "unknown";
}

void Outbound::Ring::push(Entry&& entry) {
  bytes += entry.payload.size();
  entries[write] = std::move(entry);
  write = (write + 1) % entries.size();
  ++count;
}

Outbound::Entry Outbound::Ring::pop() {
  Entry entry = std::move(entries[read]);
  read = (read + 1) % entries.size();
  --count;
  bytes -= entry.payload.size();
  return entry;
}

void Outbound::Ring::clear() noexcept {
  entries.clear();  // each payload wipes itself
  entries.shrink_to_fit();
  read = write = count = bytes = 0;
}

std::expected<void, Error> Outbound::start(int outputFd, const Config& config) {
  if (config.dataCapacity == 0 || config.dataBytes == 0 || config.controlCapacity == 0 ||
      config.controlBytes < frame::kMaxFragmentBytes) {
    return std::unexpected(Error::InvalidLimits);
  }
  std::lock_guard lock(mutex_);
  if (started_) varnell::panic("link channel: outbound started twice");
  try {
    data_.entries.resize(config.dataCapacity);
    control_.entries.resize(config.controlCapacity);
  } catch (const std::bad_alloc&) {
    data_.clear();
    control_.clear();
    return std::unexpected(Error::OutOfMemory);
  }
  fd_ = outputFd;
  config_ = config;
  stopping_ = false;
  failed_ = false;
  auto writer = varnell::thread::start(kWriterStackBytes, [this] { writerMain(); });
  if (!writer) {
    data_.clear();
    control_.clear();
    if (writer.error() == varnell::Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
    if (writer.error() == varnell::Error::SpawnFailed) {
      return std::unexpected(Error::SystemResources);
    }
    return std::unexpected(Error::Unexpected);
  }
  writer_ = std::move(*writer);
  started_ = true;
  return {};
}

std::expected<Submitted, Error> Outbound::submit(frame::Kind kind, std::uint64_t id,
                                                 std::span<const std::uint8_t> payload,
                                                 bool wait) {
  auto copy = payload::Buffer::copyOf(payload);
  if (!copy) return std::unexpected(Error::OutOfMemory);
  return submit(kind, id, std::move(*copy), wait);
}

Submitted Outbound::submit(frame::Kind kind, std::uint64_t id, payload::Buffer payload,
                           bool wait) {
  const bool empty = kind == frame::Kind::handshake || kind == frame::Kind::notice ||
                     kind == frame::Kind::stop;
  if (empty && !payload.empty()) varnell::panic("link channel: payload on a kind that has none");
  if (!frame::maySplit(kind) && payload.size() > frame::kMaxFragmentBytes) {
    varnell::panic("link channel: message of a kind that cannot be split is over 64 KiB");
  }
  std::unique_lock lock(mutex_);
  const bool isControl = kind == frame::Kind::control;
  Ring& ring = isControl ? control_ : data_;
  const std::size_t byteCapacity = isControl ? config_.controlBytes : config_.dataBytes;
  const std::size_t capacity = ring.entries.size();
  const std::size_t size = payload.size();
  if (started_ && size > byteCapacity) return Submitted::does_not_fit;
  for (;;) {
    if (!started_ || stopping_ || failed_) return Submitted::closed;
    if (ring.count < capacity && ring.bytes + size <= byteCapacity) {
      ring.push(Entry{id, kind, std::move(payload)});
      lock.unlock();  // the woken threads need the mutex
      changed_.notify_all();
      return Submitted::queued;
    }
    if (!wait) return Submitted::does_not_fit;
    changed_.wait(lock);
  }
}

void Outbound::stop() {
  {
    std::lock_guard lock(mutex_);
    if (!started_) return;
    stopping_ = true;
    changed_.notify_all();
  }
  writer_.join();
  std::lock_guard lock(mutex_);
  data_.clear();
  control_.clear();
}

void Outbound::writerMain() {
  std::unique_lock lock(mutex_);
  for (;;) {
    Entry entry;
    if (control_.count != 0) {
      entry = control_.pop();
    } else if (data_.count != 0) {
      entry = data_.pop();
    } else if (stopping_ || failed_) {
      return;
    } else {
      changed_.wait(lock);
      continue;
    }
    lock.unlock();
    changed_.notify_all();  // room for blocked submitters
    const bool written = writeMessage(entry);
    entry.payload.reset();
    lock.lock();
    if (!written) {
      failed_ = true;
      changed_.notify_all();
      return;
    }
  }
}

bool Outbound::writeMessage(const Entry& entry) {
  const std::span<const std::uint8_t> all = entry.payload.view();
  if (all.size() > frame::kMaxFragmentBytes && !frame::maySplit(entry.kind)) {
    varnell::panic("link channel: message of a kind that cannot be split is over 64 KiB");
  }
  std::size_t at = 0;
  for (;;) {
    const std::size_t length = std::min<std::size_t>(all.size() - at, frame::kMaxFragmentBytes);
    const bool last = at + length == all.size();
    const frame::Header header{entry.id, static_cast<std::uint32_t>(length), entry.kind, last};
    if (!frame::write(fd_, header, all.subspan(at, length))) return false;
    at += length;
    if (last) return true;
    // Control messages go out between the fragments of a long message.
    for (;;) {
      Entry control;
      {
        std::lock_guard lock(mutex_);
        if (control_.count == 0) break;
        control = control_.pop();
        changed_.notify_all();
      }
      const frame::Header controlHeader{control.id,
                                        static_cast<std::uint32_t>(control.payload.size()),
                                        control.kind, true};
      if (!frame::write(fd_, controlHeader, control.payload.view())) return false;
    }
  }
}

Inbound::~Inbound() = default;  // both buffers wipe themselves

std::expected<void, Error> Inbound::init(frame::Reader& reader, const Limits& limits,
                                         Deliver deliver) {
  if (limits.event == 0 || limits.call == 0 || limits.reply == 0 || limits.kind6 == 0 ||
      limits.kind7 == 0) {
    return std::unexpected(Error::InvalidLimits);
  }
  limits_ = limits;
  auto message = payload::Buffer::allocate(std::min<std::size_t>(largestLimit(), 65536));
  auto control = payload::Buffer::allocate(frame::kMaxFragmentBytes);
  if (!message || !control) return std::unexpected(Error::OutOfMemory);
  message_ = std::move(*message);
  control_ = std::move(*control);
  reader_ = &reader;
  deliver_ = std::move(deliver);
  assembling_ = false;
  have_ = 0;
  return {};
}

std::size_t Inbound::limitOf(frame::Kind kind) const noexcept {
  switch (kind) {
    case frame::Kind::event: return limits_.event;
    case frame::Kind::call: return limits_.call;
    case frame::Kind::reply: return limits_.reply;
    case frame::Kind::reserved6: return limits_.kind6;
    case frame::Kind::reserved7: return limits_.kind7;
    default: return 0;  // handshake and notice carry nothing after the exchange
  }
}

std::size_t Inbound::largestLimit() const noexcept {
  return std::max({limits_.event, limits_.call, limits_.reply, limits_.kind6, limits_.kind7});
}

bool Inbound::grow(std::size_t needed) noexcept {
  if (needed <= message_.size()) return true;
  const std::size_t size = std::min(std::max(message_.size() * 2, needed), largestLimit());
  auto bigger = payload::Buffer::allocate(size);
  if (!bigger) return false;
  std::copy_n(message_.data(), have_, bigger->data());
  message_ = std::move(*bigger);  // the old buffer is wiped as it goes
  return true;
}

EndReason Inbound::run() {
  if (reader_ == nullptr) varnell::panic("link channel: inbound run before init");
  auto endFor = [](frame::Reader::Status status) {
    return EndReason{status == frame::Reader::Status::ended ? End::ended : End::read_failed,
                     Violation::frame_header};
  };
  for (;;) {
    std::array<std::uint8_t, frame::kHeaderBytes> head{};
    if (auto status = reader_->readExact(head); status != frame::Reader::Status::ok) {
      return endFor(status);
    }
    const auto header = frame::decode(head);
    if (!header) return {End::violation, Violation::frame_header};
    if (header->kind == frame::Kind::stop) return {End::ended, Violation::frame_header};

    if (header->kind == frame::Kind::control) {
      auto bytes = control_.span().first(header->length);
      if (auto status = reader_->readExact(bytes); status != frame::Reader::Status::ok) {
        return endFor(status);
      }
      const bool stop = deliver_(frame::Kind::control, header->id, bytes);
      payload::wipe(bytes.data(), bytes.size());
      if (stop) return {End::stopped, Violation::frame_header};
      continue;
    }

    if (assembling_ && (header->kind != kind_ || header->id != id_)) {
      return {End::violation, Violation::interleaved_fragment};
    }
    if (!assembling_) {
      have_ = 0;
      kind_ = header->kind;
      id_ = header->id;
      assembling_ = !header->final;
    }
    if (have_ + header->length > limitOf(header->kind)) {
      return {End::violation, Violation::message_too_large};
    }
    if (!grow(have_ + header->length)) return {End::out_of_memory, Violation::frame_header};
    if (auto status = reader_->readExact(message_.span().subspan(have_, header->length));
        status != frame::Reader::Status::ok) {
      return endFor(status);
    }
    have_ += header->length;
    if (!header->final) continue;

    assembling_ = false;
    const bool stop = deliver_(kind_, id_, message_.view().first(have_));
    payload::wipe(message_.data(), have_);
    have_ = 0;
    if (message_.size() > kShrinkAbove) {
      auto smaller = payload::Buffer::allocate(std::min<std::size_t>(largestLimit(), 65536));
      if (smaller) message_ = std::move(*smaller);
    }
    if (stop) return {End::stopped, Violation::frame_header};
  }
}

}  // namespace harrowby::link::channel
