// The identity exchange that opens the link. Each side writes one kind-1
// frame holding its 76-byte identity ("HBXL", link revision 3, role, engine
// interface revision, product version and the engine manifest digest), then
// reads the peer's and checks that it is a link, well formed, of the
// opposite role and of the very same build.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "app/link/frame.hpp"

namespace harrowby::link::handshake {

inline constexpr std::array<std::uint8_t, 4> magic = {'H', 'B', 'X', 'L'};
inline constexpr std::uint16_t kLinkRevision = 3;
inline constexpr std::size_t kIdentityBytes = 76;
inline constexpr std::size_t kMaxVersionBytes = 32;

enum class Role : std::uint8_t { ui = 1, execution = 2 };

using Digest = std::array<std::uint8_t, 32>;

// What a build sends and compares against: one constant record.
struct LocalIdentity {
  std::string_view productVersion;
  std::uint16_t interfaceRevision = 0;
  Digest manifestDigest{};
};

// This build's identity: product version "0.3.2", engine interface revision
// 30 and the digest of the engine's sources taken when the program was built.
const LocalIdentity& local() noexcept;

// A decoded identity body.
struct Identity {
  std::uint16_t linkRevision = 0;
  Role role = Role::ui;
  std::uint16_t interfaceRevision = 0;
  Digest manifestDigest{};
  std::uint16_t versionLength = 0;
  std::array<char, kMaxVersionBytes> version{};

  std::string_view productVersion() const noexcept { return {version.data(), versionLength}; }
};

enum class Error : std::uint8_t { NotALink, Malformed };

// The body as it is sent, for a version of at most 32 bytes (longer is a
// broken invariant: exchangeIdentityDetailed refuses it first).
std::array<std::uint8_t, kIdentityBytes> encode(const LocalIdentity& identity, Role role) noexcept;

// NotALink without the magic; Malformed for a reserved byte other than 0, a
// role other than 1 or 2, a version length above 32 or a byte other than 0
// after the version text. The link revision is left to accept.
std::expected<Identity, Error> decode(std::span<const std::uint8_t, kIdentityBytes> body) noexcept;

// Which field differed (values as on the wire of refusals).
enum class Field : std::uint8_t {
  link_revision = 0,
  role = 1,
  product_version = 2,
  core_manifest = 3,
  core_abi_revision = 4,
};

std::string_view fieldName(Field field) noexcept;

// The first mismatch in this order: link revision, role, engine interface
// revision, manifest digest, product version; nothing when all agree.
std::optional<Field> accept(const Identity& peer, Role expectedPeerRole,
                            const LocalIdentity& local) noexcept;

enum class Tag : std::uint8_t {
  not_a_link = 0,
  malformed_identity = 1,
  refused = 2,
  peer_closed_during_handshake = 3,
  transport_failed = 4,
};

std::string_view tagName(Tag tag) noexcept;

// Why an exchange failed; `field` is set for refused only.
struct Failure {
  Tag tag = Tag::not_a_link;
  std::optional<Field> field;

  friend bool operator==(const Failure&, const Failure&) = default;
};

// A local version text over 32 bytes: the exchange writes nothing.
enum class LocalError : std::uint8_t { VersionTooLong };

}  // namespace harrowby::link::handshake

namespace harrowby::link {

// The whole exchange on one side: writes the own identity to `outputFd`,
// then reads the peer's through `reader` (which the inbound channel keeps
// using afterwards) and checks it. The expected peer role is the other one.
// No time limit of its own: it returns once the peer's identity is complete,
// the input ends or an I/O call fails.
std::expected<std::expected<handshake::Identity, handshake::Failure>, handshake::LocalError>
exchangeIdentityDetailed(int outputFd, frame::Reader& reader, handshake::Role ownRole,
                         const handshake::LocalIdentity& local);

}  // namespace harrowby::link
