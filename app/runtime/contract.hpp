// What the product runtime's contracts with the engine and the HTTP
// transport check of request headers a consumer supplies.
#pragma once

#include <string_view>

namespace contract {

// Not empty, and every byte an ASCII letter, a digit or one of
// ! # $ % & ' * + - . ^ _ ` | ~ (an HTTP token).
bool validHeaderName(std::string_view name) noexcept;

// One of the headers the HTTP client writes itself (compared ignoring ASCII
// case): host, content-length, transfer-encoding, connection, keep-alive,
// te, trailer, upgrade, proxy-connection, accept-encoding, user-agent.
bool isEngineManagedHeader(std::string_view name) noexcept;

// No leading or trailing space or tab, and every byte a tab or at least 0x20
// and not 0x7F; an empty value is valid.
bool validHeaderValue(std::string_view value) noexcept;

}  // namespace contract
