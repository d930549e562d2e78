/*
 * Resolves a host to a single IPv4 address with one A query over UDP. resolve_dns_via_udp sends
 * the query, receive_reply waits under a time limit for the resolver's datagram carrying the
 * query's id, and parse_a_reply returns the first answer that is an A record stating length four.
 * Each reply is read twice: once by ldns, and once by answer_lengths, which walks the wire bytes
 * for each record's stated length.
 */
#include "dns_query.h"

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <array>
#include <optional>
#include <vector>

#include "brimlet/proxy/direct_socket.h"
#include "time_text.h"
#include "vorn/async/time.h"
#include "vorn/dns/dns_message.h"
#include "vorn/format.h"

namespace brimlet::hysteria::simple_vorn_quic_client {

namespace {

// The reply to query `id` from `resolver`, skipping whatever else arrives.
asio::awaitable<vorn::Result<std::size_t, ApiError>> receive_reply(asio::ip::udp::socket& socket,
                                                                    std::span<std::uint8_t> buf,
                                                                    std::uint16_t id,
                                                                    const asio::ip::udp::endpoint& resolver) {
  for (;;) {
    asio::ip::udp::endpoint from;
    std::error_code ec;
    const std::size_t n = co_await socket.async_receive_from(asio::buffer(buf.data(), buf.size()), from,
                                                             asio::redirect_error(asio::use_awaitable, ec));
    rethrow_if_cancelled(ec);
    if (ec) co_return vorn::err(ApiError("接收 DNS 响应失败", ec.message()));
    // Datagrams from other endpoints, datagrams too short to hold an id, and replies to other ids
    // are all dropped. The wait then continues, bounded only by the caller's time limit.
    if (from != resolver || n < 2) continue;
    if ((std::uint16_t{buf[0]} << 8 | buf[1]) != id) continue;
    co_return n;
  }
}

// The data lengths of the answer records as the reply states them. ldns reads an A record's
// first four bytes whatever its stated length; a record that states another length is no
// address. Runs only on a reply ldns has read, and still bounds every offset.
std::optional<std::vector<std::uint16_t>> answer_lengths(std::span<const std::uint8_t> wire,
                                                          std::size_t questions, std::size_t answers) {
  // Reading starts after the 12-byte header.
  std::size_t at = 12;
  const auto skip_name = [&]() -> bool {
    while (at < wire.size()) {
      const std::uint8_t b = wire[at];
      if (b == 0) return ++at, true;
      // A byte of 0xC0 or more starts a two-byte compression pointer, which ends the name. The
      // pointer's target is not followed, because only the position after the name is needed.
      if (b >= 0xC0) return (at += 2) <= wire.size();
      // Any other byte is a label length, and the label is skipped together with its length byte.
      // For example, a label byte of 3 moves `at` forward by 4.
      at += std::size_t{b} + 1;
    }
    return false;
  };
  for (std::size_t i = 0; i < questions; ++i) {
    if (!skip_name() || (at += 4) > wire.size()) return std::nullopt;
  }
  std::vector<std::uint16_t> lengths;
  for (std::size_t i = 0; i < answers; ++i) {
    // After each answer's name come type, class, TTL and data length, ten bytes in all, with the
    // length at offsets 8 and 9. For example, the bytes 00 04 give a length of 4.
    if (!skip_name() || at + 10 > wire.size()) return std::nullopt;
    const auto length = static_cast<std::uint16_t>(wire[at + 8] << 8 | wire[at + 9]);
    lengths.push_back(length);
    at += 10 + std::size_t{length};
  }
  return lengths;
}

}  // namespace

vorn::Result<asio::ip::address_v4, std::string> parse_a_reply(std::span<const std::uint8_t> reply) {
  if (reply.size() < 12) return vorn::err(vorn::format("DNS 响应过短 ({}B)", reply.size()));
  // Bytes 6 and 7 hold the answer count, so a reply with zero answers is refused before ldns runs.
  if ((reply[6] << 8 | reply[7]) == 0) return vorn::err(std::string("DNS 响应无应答记录"));
  // ldns bounds every offset by the reply's length; a reply it cannot read has no A record
  // that could be trusted.
  auto pkt = vorn::dns::decode(reply);
  if (!pkt) return vorn::err(std::string("DNS 响应中无 A 记录"));
  const ldns_rr_list* answers = ldns_pkt_answer(pkt->get());
  const std::size_t count = answers ? ldns_rr_list_rr_count(answers) : 0;
  // answer_lengths receives ldns's question count and answer count, so its entry i describes the
  // same record as ldns's record i.
  const auto lengths = answer_lengths(reply, ldns_pkt_qdcount(pkt->get()), count);
  if (!lengths) return vorn::err(std::string("DNS 响应中无 A 记录"));
  for (std::size_t i = 0; i < count; ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(answers, i);
    // Other record types, and A records whose stated length is not 4, are skipped; the first
    // record that fits is returned.
    if (ldns_rr_get_type(rr) != LDNS_RR_TYPE_A || (*lengths)[i] != 4 || ldns_rr_rd_count(rr) < 1) continue;
    const ldns_rdf* rdf = ldns_rr_rdf(rr, 0);
    if (ldns_rdf_size(rdf) != 4) continue;
    asio::ip::address_v4::bytes_type b{};
    std::copy_n(ldns_rdf_data(rdf), 4, b.begin());
    return asio::ip::address_v4(b);
  }
  return vorn::err(std::string("DNS 响应中无 A 记录"));
}

asio::awaitable<vorn::Result<SocketAddr, ApiError>> resolve_dns_via_udp(
    std::string host, std::uint16_t port, SocketAddr resolver, std::chrono::steady_clock::duration limit) {
  // Checked before anything is sent: a name no resolver could be asked for.
  auto query = vorn::dns::make_query(host + ".", LDNS_RR_TYPE_A);
  if (!query) co_return vorn::err(ApiError(vorn::format("invalid domain name [{}]: {}", host, query.error().reason)));

  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  IoResult<asio::ip::udp::socket> socket = new_udp_socket(ex, resolver);
  if (!socket) co_return vorn::err(ApiError("创建 DNS UDP socket 失败", socket.error().message()));

  std::error_code ec;
  co_await socket->async_send_to(asio::buffer(query->bytes), resolver.udp(),
                                 asio::redirect_error(asio::use_awaitable, ec));
  rethrow_if_cancelled(ec);
  if (ec) co_return vorn::err(ApiError("发送 DNS 查询失败", ec.message()));

  std::array<std::uint8_t, 512> buf{};
  // The time limit covers only the wait for the reply. An elapsed limit gives an empty outer
  // result, while a failed receive gives an inner error.
  auto got = co_await vorn::async::timeout(limit, receive_reply(*socket, buf, query->id, resolver.udp()));
  if (!got) co_return vorn::err(ApiError(vorn::format("DNS 查询超时 ({}s)", seconds_text(limit))));
  if (!*got) co_return vorn::err(std::move(*got).error());
  auto ip = parse_a_reply(std::span<const std::uint8_t>(buf.data(), **got));
  if (!ip) co_return vorn::err(ApiError(std::move(ip).error()));
  co_return SocketAddr(*ip, port);
}

}  // namespace brimlet::hysteria::simple_vorn_quic_client
