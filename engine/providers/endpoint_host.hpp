// Two adjustments of a provider being built for a session: the host's
// per-model request dialects, chosen before the built-in selection, and a
// lower request limit for an endpoint named by an IP address literal.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/providers/dialect.hpp"
#include "engine/providers/provider.hpp"

namespace varnell::dialect {

// A dialect the host declared for the models of one protocol whose names
// begin with the prefix (ASCII case folded; empty: every model).
struct DialectOverride {
  std::uint8_t protocol = 0;  // low 3 bits
  std::string modelPrefix;
  Dialect table;
};

// The longest matching prefix's dialect (the first declared among equals),
// else the built-in selection.
Dialect selectWithOverrides(std::span<const DialectOverride> declarations, Protocol protocol,
                            std::optional<ModelFamily> family, std::string_view model);

// A resolver over the declarations (which must outlive it).
provider::DialectResolver overrideResolver(const std::vector<DialectOverride>* declarations);

}  // namespace varnell::dialect

namespace varnell::provider {

// 16 address bytes: hexadecimal groups with at most one "::", optionally
// ending in a dotted IPv4 part.
std::optional<std::array<std::uint8_t, 16>> parseIpv6Literal(std::string_view text) noexcept;

// A base URL whose host is an IPv4 literal or an IPv6 literal (not an
// IPv4-mapped one) lowers the limit to at most 2; anything else, or no URL,
// leaves it.
void checkEndpointHost(EndpointLimit& limit, std::optional<std::string_view> baseUrl);

}  // namespace varnell::provider
