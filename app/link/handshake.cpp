#include "app/link/handshake.hpp"

#include <algorithm>
#include <cstring>

#include "app/logging/contract.hpp"
#include "engine/base/panic.hpp"
#include "engine/interface/varnell.h"

namespace harrowby::link::handshake {
namespace {

// Generated at build time from the engine's sources.
constexpr Digest kManifestDigest = {
#include "link_manifest_digest.inc"
};

static_assert(VARNELL_ABI_REVISION <= 0xffff);

void putU16(std::uint8_t* at, std::uint16_t value) noexcept {
  at[0] = static_cast<std::uint8_t>(value);
  at[1] = static_cast<std::uint8_t>(value >> 8);
}

std::uint16_t getU16(const std::uint8_t* at) noexcept {
  return static_cast<std::uint16_t>(at[0] | at[1] << 8);
}

}  // namespace

const LocalIdentity& local() noexcept {
  static const LocalIdentity identity{contract::kProductVersion,
                                      static_cast<std::uint16_t>(VARNELL_ABI_REVISION),
                                      kManifestDigest};
  return identity;
}

std::array<std::uint8_t, kIdentityBytes> encode(const LocalIdentity& identity, Role role) noexcept {
  if (identity.productVersion.size() > kMaxVersionBytes) {
    varnell::panic("link handshake: product version longer than 32 bytes");
  }
  std::array<std::uint8_t, kIdentityBytes> body{};
  std::copy(magic.begin(), magic.end(), body.begin());
  putU16(body.data() + 4, kLinkRevision);
  body[6] = static_cast<std::uint8_t>(role);
  body[7] = 0;
  putU16(body.data() + 8, identity.interfaceRevision);
  putU16(body.data() + 10, static_cast<std::uint16_t>(identity.productVersion.size()));
  std::copy(identity.manifestDigest.begin(), identity.manifestDigest.end(), body.begin() + 12);
  std::memcpy(body.data() + 44, identity.productVersion.data(), identity.productVersion.size());
  return body;
}

std::expected<Identity, Error> decode(std::span<const std::uint8_t, kIdentityBytes> body) noexcept {
  if (!std::equal(magic.begin(), magic.end(), body.begin())) return std::unexpected(Error::NotALink);
  Identity identity;
  identity.linkRevision = getU16(body.data() + 4);
  const std::uint8_t role = body[6];
  if (body[7] != 0 || (role != 1 && role != 2)) return std::unexpected(Error::Malformed);
  identity.role = static_cast<Role>(role);
  identity.interfaceRevision = getU16(body.data() + 8);
  identity.versionLength = getU16(body.data() + 10);
  if (identity.versionLength > kMaxVersionBytes) return std::unexpected(Error::Malformed);
  std::copy(body.begin() + 12, body.begin() + 44, identity.manifestDigest.begin());
  const std::uint8_t* version = body.data() + 44;
  for (std::size_t i = identity.versionLength; i < kMaxVersionBytes; ++i) {
    if (version[i] != 0) return std::unexpected(Error::Malformed);
  }
  std::memcpy(identity.version.data(), version, identity.versionLength);
  return identity;
}

std::string_view fieldName(Field field) noexcept {
  switch (field) {
    case Field::link_revision: return "link_revision";
    case Field::role: return "role";
    case Field::product_version: return "product_version";
    case Field::core_manifest: return "core_manifest";
    case Field::core_abi_revision: return "core_abi_revision";
  }
  return "unknown";
}

std::optional<Field> accept(const Identity& peer, Role expectedPeerRole,
                            const LocalIdentity& local) noexcept {
  if (peer.linkRevision != kLinkRevision) return Field::link_revision;
  if (peer.role != expectedPeerRole) return Field::role;
  if (peer.interfaceRevision != local.interfaceRevision) return Field::core_abi_revision;
  if (peer.manifestDigest != local.manifestDigest) return Field::core_manifest;
  if (peer.productVersion() != local.productVersion) return Field::product_version;
  return std::nullopt;
}

std::string_view tagName(Tag tag) noexcept {
  switch (tag) {
    case Tag::not_a_link: return "not_a_link";
    case Tag::malformed_identity: return "malformed_identity";
    case Tag::refused: return "refused";
    case Tag::peer_closed_during_handshake: return "peer_closed_during_handshake";
    case Tag::transport_failed: return "transport_failed";
  }
  return "unknown";
}

}  // namespace harrowby::link::handshake

namespace harrowby::link {

std::expected<std::expected<handshake::Identity, handshake::Failure>, handshake::LocalError>
exchangeIdentityDetailed(int outputFd, frame::Reader& reader, handshake::Role ownRole,
                         const handshake::LocalIdentity& local) {
  using handshake::Failure;
  using handshake::Tag;
  using Outcome = std::expected<handshake::Identity, Failure>;
  if (local.productVersion.size() > handshake::kMaxVersionBytes) {
    return std::unexpected(handshake::LocalError::VersionTooLong);
  }
  const auto body = handshake::encode(local, ownRole);
  const frame::Header own{0, handshake::kIdentityBytes, frame::Kind::handshake, true};
  if (!frame::write(outputFd, own, body)) {
    return Outcome(std::unexpected(Failure{Tag::transport_failed, std::nullopt}));
  }

  auto readFailure = [](frame::Reader::Status status) {
    return Failure{status == frame::Reader::Status::ended ? Tag::peer_closed_during_handshake
                                                           : Tag::transport_failed,
                   std::nullopt};
  };
  std::array<std::uint8_t, frame::kHeaderBytes> head{};
  if (auto status = reader.readExact(head); status != frame::Reader::Status::ok) {
    return Outcome(std::unexpected(readFailure(status)));
  }
  const auto header = frame::decode(head);
  if (!header || header->kind != frame::Kind::handshake ||
      header->length != handshake::kIdentityBytes) {
    return Outcome(std::unexpected(Failure{Tag::not_a_link, std::nullopt}));
  }
  std::array<std::uint8_t, handshake::kIdentityBytes> peerBody{};
  if (auto status = reader.readExact(peerBody); status != frame::Reader::Status::ok) {
    return Outcome(std::unexpected(readFailure(status)));
  }
  const auto peer = handshake::decode(peerBody);
  if (!peer) {
    const Tag tag =
        peer.error() == handshake::Error::NotALink ? Tag::not_a_link : Tag::malformed_identity;
    return Outcome(std::unexpected(Failure{tag, std::nullopt}));
  }
  const auto expected =
      ownRole == handshake::Role::ui ? handshake::Role::execution : handshake::Role::ui;
  if (auto field = handshake::accept(*peer, expected, local)) {
    return Outcome(std::unexpected(Failure{Tag::refused, field}));
  }
  return Outcome(*peer);
}

}  // namespace harrowby::link
