#include "vorn/tunnel_provider/pre_tunnel_resolver.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/ip/udp.hpp>
#include <cerrno>
#include <cstring>
#include <optional>
#include <sstream>

#include "vorn/dns/dns_message.h"
#include "vorn/file_io.h"
#include "vorn/network_extension/network_settings_applier.h"
#include "vorn/network_extension/socket_marker.h"
#include "vorn/unique_fd.h"

namespace vorn::tunnel_provider {

namespace {

// At most three nameserver entries are taken from a file; later ones are ignored.
constexpr std::size_t kMaxServers = 3;
// A longer datagram is cut to this size by recv.
constexpr std::size_t kAnswerBuffer = 1232;

// What one server said: an answer, a definite "no such name" that ends the lookup, or
// nothing usable (the next server is asked).
struct Outcome {
  enum class Kind { kAnswer, kFinal, kNothing } kind = Kind::kNothing;
  std::vector<asio::ip::address> ips;
  std::string reason;
};

// Time is bounded by s.timeout from the send. An invalid name, NXDOMAIN, or NOERROR without an
// IPv4 address give kFinal; socket errors, timeout, undecodable answers and other rcodes give
// kNothing.
Outcome ask(const PreTunnelResolverSettings& s, const asio::ip::address& server, const std::string& absolute) {
  auto query = vorn::dns::make_query(absolute, LDNS_RR_TYPE_A);
  if (!query) return {Outcome::Kind::kFinal, {}, "invalid name: " + query.error().reason};
  const std::uint16_t id = query->id;
  UniqueFd fd(::socket(server.is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return {Outcome::Kind::kNothing, {}, std::strerror(errno)};
  if (auto marked = ne::mark_socket(fd.get(), s.mark); !marked) {
    return {Outcome::Kind::kNothing, {}, "cannot mark the socket: " + marked.error().message()};
  }
  const asio::ip::udp::endpoint to(server, s.port);
  // A connected socket takes datagrams from the server alone.
  if (::connect(fd.get(), to.data(), static_cast<socklen_t>(to.size())) != 0 ||
      ::send(fd.get(), query->bytes.data(), query->bytes.size(), 0) < 0) {
    return {Outcome::Kind::kNothing, {}, std::strerror(errno)};
  }
  // One deadline covers the whole wait, so stray datagrams do not extend it.
  const auto deadline = std::chrono::steady_clock::now() + s.timeout;
  std::array<std::uint8_t, kAnswerBuffer> buf{};
  for (;;) {
    // Rounding up turns, for example, 0.4 ms left into a 1 ms poll rather than a 0 ms one that
    // would return at once and spin.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {Outcome::Kind::kNothing, {}, "timed out"};
    pollfd p{fd.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return {Outcome::Kind::kNothing, {}, std::strerror(errno)};
    // A poll timeout or EINTR loops back, and the deadline check above then ends the wait.
    if (ready <= 0) continue;
    const ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return {Outcome::Kind::kNothing, {}, std::strerror(errno)};  // e.g. the server's port is closed
    }
    // Not the answer to this query (a stale one, or not a response): keep waiting.
    if (n < 12 || ((buf[0] << 8) | buf[1]) != id || (buf[2] & 0x80) == 0) continue;
    auto answer = vorn::dns::read_answer(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
    if (!answer) return {Outcome::Kind::kNothing, {}, "undecodable answer: " + answer.error()};
    // NXDOMAIN is definite, so no other server is asked.
    if (answer->rcode == LDNS_RCODE_NXDOMAIN) return {Outcome::Kind::kFinal, {}, answer->rcode_text};
    // For example, SERVFAIL lets the next server be tried.
    if (answer->rcode != LDNS_RCODE_NOERROR) return {Outcome::Kind::kNothing, {}, answer->rcode_text};
    Outcome out{Outcome::Kind::kAnswer, {}, {}};
    for (const auto& ip : answer->ips) {
      if (ip.is_v4()) out.ips.push_back(ip);
    }
    // A NOERROR answer with no A record also ends the lookup.
    if (out.ips.empty()) return {Outcome::Kind::kFinal, {}, "no address"};
    return out;
  }
}

}  // namespace

std::vector<asio::ip::address> name_servers_of(std::string_view resolv_conf) {
  std::vector<asio::ip::address> out;
  std::istringstream lines{std::string(resolv_conf)};
  for (std::string line; std::getline(lines, line) && out.size() < kMaxServers;) {
    std::istringstream words(line);
    std::string keyword, value;
    if (!(words >> keyword >> value) || keyword != "nameserver") continue;
    std::error_code ec;
    const asio::ip::address ip = asio::ip::make_address(value, ec);
    if (!ec) out.push_back(ip);
  }
  return out;
}

namespace {

// A resolver file's text; none when nothing is there.
Result<std::optional<std::string>, std::string> resolver_file(const std::filesystem::path& path) {
  auto text = read_regular_file(path, ne::kResolvConfMaxSize, true);
  if (text) return std::optional<std::string>(std::move(*text));
  // A missing file is no text rather than an error; other read failures are returned.
  if (text.error().code == std::errc::no_such_file_or_directory) return std::optional<std::string>();
  return err(std::move(text).error().reason);
}

}  // namespace

Result<std::vector<asio::ip::address>, std::string> name_servers_in_force(
    const std::filesystem::path& resolv_conf, const std::filesystem::path& resolved_upstream) {
  auto text = resolver_file(resolv_conf);
  if (!text) return err(std::move(text).error());
  // A missing file reads as empty text, which gives no servers.
  auto servers = name_servers_of(text->value_or(""));
  const bool only_stub = !servers.empty() && std::all_of(servers.begin(), servers.end(), [](const auto& ip) {
    return ip == asio::ip::make_address("127.0.0.53") || ip == asio::ip::make_address("127.0.0.54");
  });
  if (only_stub) {
    auto upstream = resolver_file(resolved_upstream);
    if (!upstream) return err(std::move(upstream).error());
    // When the upstream file is missing or lists none, the stub addresses are kept.
    if (auto found = name_servers_of(upstream->value_or("")); !found.empty()) return found;
  }
  return servers;
}

Result<std::vector<asio::ip::address>, std::string> PreTunnelResolver::operator()(const std::string& host) const {
  if (settings_.servers.empty()) return err(std::string("no name servers"));
  std::string absolute = host;
  // A trailing dot makes the name absolute: "example.com" becomes "example.com.", and an empty
  // name becomes ".".
  if (absolute.empty() || absolute.back() != '.') absolute.push_back('.');
  std::string last = "timed out";
  // Attempts below 1 count as one round; with 2 attempts and servers s1, s2, the order is s1, s2,
  // s1, s2.
  for (int attempt = 0; attempt < std::max(settings_.attempts, 1); ++attempt) {
    for (const asio::ip::address& server : settings_.servers) {
      Outcome o = ask(settings_, server, absolute);
      if (o.kind == Outcome::Kind::kAnswer) return std::move(o.ips);
      if (o.kind == Outcome::Kind::kFinal) return err(std::move(o.reason));
      // Only the last failure is reported, prefixed with its server's address.
      last = server.to_string() + ": " + o.reason;
    }
  }
  return err(std::move(last));
}

}  // namespace vorn::tunnel_provider
