#include "support/socket_descriptors.h"

#include <charconv>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace vorn::api::test {

namespace {

// The number in `text` as a whole, or nothing.
template <class T>
std::optional<T> number(std::string_view text) {
  T n{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// The inode of the socket that a descriptor's link names ("socket:[1234]"), or nothing when it
// names something else.
std::optional<ino_t> socket_named(std::string_view link) {
  constexpr std::string_view kPrefix = "socket:[";
  if (!link.starts_with(kPrefix) || !link.ends_with(']')) return std::nullopt;
  return number<ino_t>(link.substr(kPrefix.size(), link.size() - kPrefix.size() - 1));
}

}  // namespace

std::vector<SocketDescriptor> descriptors_on(const std::set<ino_t>& sockets) {
  // A listing that could not be made must not read as "none open".
  auto fail = [](const std::error_code& ec) { throw std::runtime_error("listing /proc/self/fd: " + ec.message()); };
  std::error_code ec;
  std::filesystem::directory_iterator listing("/proc/self/fd", ec);
  if (ec) fail(ec);
  std::vector<SocketDescriptor> found;
  for (const std::filesystem::directory_iterator end; listing != end;) {
    // The listing's own descriptor is among them, and a descriptor closed while it runs has no
    // link to read: neither is one of these sockets.
    std::error_code gone;
    const auto link = std::filesystem::read_symlink(listing->path(), gone);
    const auto socket = gone ? std::nullopt : socket_named(link.native());
    const auto fd = number<int>(listing->path().filename().native());
    if (socket && fd && sockets.contains(*socket)) found.push_back({*fd, *socket});
    listing.increment(ec);
    if (ec) fail(ec);
  }
  return found;
}

}  // namespace vorn::api::test
