#include "app/execution_server/execution_mode.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace harrowby::execution_mode {

using execution_server::Exit;

std::expected<LinkDescriptors, Exit> moveLinkDescriptors() noexcept {
  LinkDescriptors link;
  link.input = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
  if (link.input < 0) return std::unexpected(Exit::transport_failed);
  link.output = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (link.output < 0) return std::unexpected(Exit::transport_failed);
  const int null = ::open("/dev/null", O_RDWR);
  if (null < 0) return std::unexpected(Exit::transport_failed);
  const bool moved = ::dup2(null, 0) == 0 && ::dup2(null, 1) == 1;
  if (null > 2) ::close(null);
  if (!moved) return std::unexpected(Exit::transport_failed);
  return link;
}

std::uint8_t run(const Configuration& configuration) {
  const auto descriptors = moveLinkDescriptors();
  if (!descriptors) return static_cast<std::uint8_t>(descriptors.error());
  link::frame::Reader reader(descriptors->input);

  const auto exchanged = link::exchangeIdentityDetailed(
      descriptors->output, reader, link::handshake::Role::execution, configuration.identity);
  if (!exchanged) return static_cast<std::uint8_t>(Exit::identity_refused);
  if (!*exchanged) {
    return static_cast<std::uint8_t>(exchanged->error().tag == link::handshake::Tag::transport_failed
                                         ? Exit::transport_failed
                                         : Exit::identity_refused);
  }
  return configuration.serve(execution_server::LinkDescription{
      .reader = &reader,
      .outputFd = descriptors->output,
      .inbound = configuration.inbound,
      .outbound = configuration.outbound,
  });
}

}  // namespace harrowby::execution_mode
