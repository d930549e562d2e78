/*
 * Resolves a host name to one IPv4 address by sending a single A query over UDP to the configured
 * resolver and waiting for a matching reply until a fixed deadline. Datagrams from another
 * address, or with a wrong id or no response bit, are skipped so a stray packet does not end the
 * wait. The first matching reply decides the result: an error for a short, unparsable, failed or
 * answerless reply, otherwise its first IPv4 address.
 */
#include "link/dns_lookup.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <array>
#include <system_error>

#include "text.h"
#include "vorn/async/time.h"
#include "vorn/dns/dns_message.h"
#include "vorn/format.h"

namespace vorn::api {

namespace {

// The classic size limit of a DNS message over UDP.
constexpr std::size_t kAnswerBuffer = 512;
// The fixed DNS header: id, flags and four 16-bit counts.
constexpr std::size_t kHeaderSize = 12;

LinkError system_error(std::string text, const std::error_code& ec) {
  return LinkError(ec.message()).context(std::move(text));
}

// Whether a datagram is the answer to our query: right id, and the response bit where the
// datagram is long enough to carry it.
bool answers(std::span<const std::uint8_t> datagram, std::uint16_t id) {
  // The id is the first two bytes, big-endian, and the response bit is the top bit of byte 2: for
  // id 0x1234 the datagram must start 0x12 0x34. A datagram of 2 bytes passes on its id alone and
  // read_a_record then rejects it as too short.
  if (datagram.size() < 2) return false;
  if (((datagram[0] << 8) | datagram[1]) != id) return false;
  return datagram.size() < 3 || (datagram[2] & 0x80) != 0;
}

Result<asio::ip::address_v4, LinkError> read_a_record(std::span<const std::uint8_t> reply) {
  if (reply.size() < kHeaderSize) return err(LinkError(vorn::format("DNS 响应过短 ({}B)", reply.size())));
  auto answer = vorn::dns::read_answer(reply);
  if (!answer) return err(LinkError(vorn::format("DNS 响应无法解析: {}", answer.error())));
  if (answer->rcode != 0) return err(LinkError(vorn::format("DNS 响应错误: {}", answer->rcode_text)));
  // Bytes 6 and 7 are the answer count; zero answers gets its own error.
  if (((reply[6] << 8) | reply[7]) == 0) return err(LinkError("DNS 响应无应答记录"));
  // The first IPv4 address among the answers wins; other address kinds are skipped.
  for (const asio::ip::address& ip : answer->ips) {
    if (ip.is_v4()) return ip.to_v4();
  }
  return err(LinkError("DNS 响应中无 A 记录"));
}

}  // namespace

asio::awaitable<Result<asio::ip::address_v4, LinkError>> resolve_dns_via_udp(std::string host,
                                                                            LookupSettings settings) {
  std::string absolute = host;
  // A trailing dot makes the name absolute, so it is not resolved relative to any search domain.
  if (absolute.empty() || absolute.back() != '.') absolute.push_back('.');
  auto query = vorn::dns::make_query(absolute, LDNS_RR_TYPE_A);
  if (!query) co_return err(LinkError(query.error().reason).context(vorn::format("无效的域名: {}", host)));
  const std::uint16_t id = query->id;

  auto ex = co_await asio::this_coro::executor;
  asio::ip::udp::socket socket(ex);
  std::error_code ec;
  // Binds the wildcard address of the resolver's family with port 0, so the system picks a free
  // port and the socket can reach that resolver.
  const asio::ip::udp::endpoint local(settings.resolver.address().is_v4()
                                          ? asio::ip::address(asio::ip::address_v4::any())
                                          : asio::ip::address(asio::ip::address_v6::any()),
                                      0);
  socket.open(local.protocol(), ec);
  if (!ec) socket.bind(local, ec);
  if (ec) co_return err(system_error("创建 DNS UDP socket 失败", ec));

  auto [send_ec, sent] = co_await socket.async_send_to(asio::buffer(query->bytes), settings.resolver,
                                                       asio::experimental::as_tuple(asio::use_awaitable));
  (void)sent;
  if (send_ec) co_return err(system_error("发送 DNS 查询失败", send_ec));

  // Set once, so skipped datagrams do not extend the total wait.
  const auto deadline = vorn::async::Clock::now() + settings.timeout;
  std::array<std::uint8_t, kAnswerBuffer> buf{};
  for (;;) {
    asio::ip::udp::endpoint from;
    auto got = co_await vorn::async::timeout_at(
        deadline, socket.async_receive_from(asio::buffer(buf), from, asio::experimental::as_tuple(asio::use_awaitable)));
    // A receive cut short by the deadline completes as "aborted" rather than throwing.
    if (!got || std::get<0>(*got) == asio::error::operation_aborted) {
      co_return err(LinkError(vorn::format("DNS 查询超时 ({})", duration_text(settings.timeout))));
    }
    auto [recv_ec, n] = *got;
    if (recv_ec) co_return err(system_error("接收 DNS 响应失败", recv_ec));
    // Replies from any other address or port are ignored.
    if (from != settings.resolver) continue;
    const std::span<const std::uint8_t> datagram(buf.data(), n);
    if (!answers(datagram, id)) continue;
    co_return read_a_record(datagram);
  }
}

}  // namespace vorn::api
