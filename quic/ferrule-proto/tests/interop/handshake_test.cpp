// Our client against an independent server (ngtcp2 with GnuTLS), in memory, on a virtual
// clock: handshakes, data, Retry, key updates, stateless resets, idle timeouts and TLS
// failures, also through a lossy, duplicating and reordering pipe.
#include <gtest/gtest.h>

#include "ferrule/proto/connection/streams/stream_handles.h"
#include "pipe.h"

namespace ferrule::proto::test {
namespace {

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Datagrams are unreliable: the sender repeats until the other side has one.
bool exchange_datagrams(Pipe& p, std::string_view to_server, std::string_view to_client) {
  // Counted before the loop, so only datagrams arriving from here on count as the server's copy.
  const size_t server_had = p.server->received_datagrams().size();
  bool client_got = false;
  for (int round = 0; round < 200; ++round) {
    // Each side stops resending on its own condition: the client once the server's count grows,
    // the server once the client has read the expected text.
    if (p.server->received_datagrams().size() == server_had) p.client_send_datagram(bytes_of(to_server));
    if (!client_got) p.server->send_datagram(bytes_of(to_client));
    // An always-false predicate makes run_until just advance the pipe by 400 ms of virtual time.
    p.run_until([&] { return false; }, 400ms);
    while (auto d = p.conn->recv_datagram()) {
      client_got |= d->as_string_view() == to_client;
    }
    const bool server_got = p.server->received_datagrams().size() > server_had;
    if (server_got && client_got) {
      // Duplicates may follow, so the first datagram received after the baseline is the one
      // compared.
      return std::string_view(reinterpret_cast<const char*>(p.server->received_datagrams()[server_had].data()),
                              p.server->received_datagrams()[server_had].size()) == to_server;
    }
    // A lost connection will never deliver, so this gives up at once rather than spinning through
    // the remaining rounds.
    if (p.lost()) return false;
  }
  return false;
}

TEST(Interop, HandshakeNegotiatesAlpnAndCarriesDatagrams) {
  Pipe p({});
  // Both sides must consider the handshake done, because the client being connected does not show
  // that the server finished.
  ASSERT_TRUE(p.run_until([&] { return p.connected() && p.server->handshake_completed(); }));
  EXPECT_FALSE(p.lost()) << p.lost()->to_string();
  auto hd = p.conn->handshake_data();
  ASSERT_TRUE(hd && hd->protocol);
  EXPECT_EQ(hd->protocol->as_string_view(), "vorn-test");
  auto chain = p.conn->peer_identity();
  ASSERT_TRUE(chain.has_value());
  EXPECT_FALSE(chain->empty());
  // Handshake confirmation is a separate event that can come after connected, so it is waited for
  // on its own.
  EXPECT_TRUE(p.run_until([&] { return p.has_event(Event(event::HandshakeConfirmed{}).index()); }));
  // The server's transport parameters were applied: its idle timeout and reset token.
  EXPECT_EQ(p.conn->idle_timeout(), std::optional<Duration>(30s));
  EXPECT_TRUE(p.conn->peer_reset_token().has_value());
  EXPECT_TRUE(exchange_datagrams(p, "ping from client", "pong from server"));
  EXPECT_FALSE(p.conn->is_closed()) << (p.lost() ? p.lost()->debug_string() : "?");
}

TEST(Interop, HandshakeAndDataSurviveAFaultyPipe) {
  struct Case {
    const char* name;
    Faults faults;
  };
  // Each case turns on the fault its name gives, and the last one mixes all three.
  const Case cases[] = {
      {"loss", {0.2, 0, 0, 11}},
      {"duplication", {0, 0.5, 0, 12}},
      {"reordering", {0, 0, 0.4, 13}},
      {"all three", {0.15, 0.2, 0.3, 14}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe::Options o;
    o.faults = c.faults;
    Pipe p(o);
    // Faults slow the handshake, so the wait is stretched to 120 s of virtual time.
    ASSERT_TRUE(p.run_until([&] { return p.connected() && p.server->handshake_completed(); }, 120s));
    EXPECT_TRUE(exchange_datagrams(p, "through the storm", "and back"));
    EXPECT_FALSE(p.lost().has_value()) << p.lost()->to_string();
    EXPECT_FALSE(p.server->failure().has_value());
  }
}

TEST(Interop, StreamDataArrivesWholeBothWaysThroughAFaultyPipe) {
  struct Case {
    const char* name;
    Faults faults;
  };
  const Case cases[] = {{"clean", {}}, {"lossy and reordered", {0.1, 0.1, 0.2, 21}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe::Options o;
    o.faults = c.faults;
    Pipe p(o);
    ASSERT_TRUE(p.run_until([&] { return p.connected() && p.server->handshake_completed(); }, 120s));
    std::string request(100'000, 'q');
    // A repeating a..z pattern, rather than one letter, makes any reordered or duplicated chunk
    // show up in the comparison.
    for (size_t i = 0; i < request.size(); ++i) request[i] = static_cast<char>('a' + i % 26);
    auto id = p.conn->open_stream(Dir::kBi);
    ASSERT_TRUE(id.has_value());
    size_t sent = 0;
    ASSERT_TRUE(p.run_until(
        [&] {
          if (sent < request.size()) {
            // write may accept only part of the span, so the remainder is offered again on each
            // evaluation of the predicate.
            auto n = p.conn->send_stream(*id).write(
                std::span(reinterpret_cast<const uint8_t*>(request.data()) + sent, request.size() - sent));
            if (n) sent += *n;
            // FIN is sent only once every byte has been accepted; the result of finish is ignored.
            if (sent == request.size()) (void)p.conn->send_stream(*id).finish();
          }
          const auto& fin = p.server->finished_streams();
          // The server records a stream ID when data carrying FIN arrives, so this waits for the
          // whole request.
          return std::find(fin.begin(), fin.end(), static_cast<int64_t>(id->value())) != fin.end();
        },
        120s));
    const auto& got = p.server->stream_data().at(static_cast<int64_t>(id->value()));
    EXPECT_EQ(std::string(got.begin(), got.end()), request);

    const std::string answer(50'000, 'r');
    // The reply is queued with FIN set, so the stream ends after the 50 000 bytes.
    p.server->write_stream(static_cast<int64_t>(id->value()), {answer.begin(), answer.end()}, true);
    std::string received;
    EXPECT_TRUE(p.run_until([&] { return read_stream(*p.conn, *id, received); }, 120s));
    EXPECT_EQ(received, answer);
    EXPECT_FALSE(p.lost().has_value()) << p.lost()->to_string();
  }
}

TEST(Interop, RetryIsFollowedAndAuthenticated) {
  Pipe::Options o;
  o.server.retry = true;
  Pipe p(o);
  ASSERT_TRUE(p.run_until([&] { return p.connected() && p.server->handshake_completed(); }));
  // Exactly one Retry is sent, because the client's second Initial carries the token and is
  // accepted.
  EXPECT_EQ(p.server->retries_sent(), 1u);
  EXPECT_FALSE(p.lost().has_value()) << p.lost()->to_string();
  EXPECT_TRUE(exchange_datagrams(p, "after retry", "ok"));
}

TEST(Interop, KeyUpdatesFromEitherSideKeepDataFlowing) {
  Pipe p({});
  ASSERT_TRUE(p.run_until([&] { return p.has_event(Event(event::HandshakeConfirmed{}).index()); }));
  ASSERT_TRUE(exchange_datagrams(p, "before", "before"));

  // The server starts the first key update, and data must keep flowing both ways under the new
  // keys.
  p.server->initiate_key_update(p.now);
  EXPECT_TRUE(exchange_datagrams(p, "server updated", "server updated"));
  // Let the old keys go before the next update.
  p.run_until([&] { return false; }, 5s);

  // Then the client starts one, so an update begun from either side is covered.
  p.conn->force_key_update();
  EXPECT_TRUE(exchange_datagrams(p, "client updated", "client updated"));
  EXPECT_FALSE(p.lost().has_value()) << p.lost()->to_string();
  EXPECT_FALSE(p.server->failure().has_value());
}

TEST(Interop, StatelessResetFromTheServerDrainsTheConnection) {
  Pipe p({});
  ASSERT_TRUE(p.run_until([&] { return p.connected() && p.server->handshake_completed(); }));
  // A 60-byte stateless reset goes straight to the client, bypassing the pipe's run loop. The
  // client must match the server's reset token and end the connection without any further running.
  p.deliver_to_client(p.server->stateless_reset(60));
  auto lost = p.lost();
  ASSERT_TRUE(lost.has_value());
  EXPECT_TRUE(lost->is<ConnectionError::Reset>());
  EXPECT_TRUE(p.conn->is_drained());
  // The endpoint forgot the connection and answers nothing for it.
  EXPECT_EQ(p.endpoint->open_connections(), 0u);
}

TEST(Interop, IdleTimeoutIsNegotiatedAndEndsASilentConnection) {
  Pipe::Options o;
  o.server.idle_timeout_ms = 2000;
  Pipe p(o);
  ASSERT_TRUE(p.run_until([&] { return p.connected(); }));
  EXPECT_EQ(p.conn->idle_timeout(), std::optional<Duration>(2s));
  // From here on the server is gone: only the client's timers run.
  const Instant start = p.now;
  // Only the client is driven: it sends whatever it has, then the clock jumps to its next timer,
  // for at most 1000 steps.
  for (int i = 0; i < 1000 && !p.lost(); ++i) {
    p.client_transmit();
    auto t = p.conn->poll_timeout();
    if (!t) break;
    // max keeps virtual time from moving backwards when a timer is already due.
    p.now = std::max(p.now, *t);
    p.conn->handle_timeout(p.now);
    p.pump_events();
  }
  auto lost = p.lost();
  ASSERT_TRUE(lost.has_value());
  EXPECT_TRUE(lost->is<ConnectionError::TimedOut>());
  // The timeout cannot fire before the 2 s the server advertised.
  EXPECT_GE(p.now - start, 2s);
  EXPECT_TRUE(p.conn->is_drained());
}

TEST(Interop, ServerSelectingNoProtocolIsRefused) {
  Pipe::Options o;
  o.server.alpn = "something-else";
  // With ALPN not mandatory the server carries on without a protocol, so the client is the side
  // that must refuse.
  o.server.alpn_mandatory = false;
  Pipe p(o);
  p.run_until([&] { return p.lost().has_value(); });
  auto lost = p.lost();
  ASSERT_TRUE(lost.has_value());
  const auto* e = lost->get_if<TransportError>();
  ASSERT_NE(e, nullptr) << lost->to_string();
  // 0x178 is in the crypto error range (0x100 + 0x78), which is what the client reports for this
  // handshake failure.
  EXPECT_EQ(e->code, Code(0x178));
  EXPECT_FALSE(p.connected());
}

TEST(Interop, CertificateForAnotherNameIsRefused) {
  struct Case {
    const char* name;
    const vorn::peers::CertFiles* cert;
    std::string server_name;
  };
  const Case cases[] = {
      {"wrong IP", &certs().wrong_name, "127.0.0.1"},
      {"wrong host", &certs().wrong_name, "api.vorn.test"},
      {"expired", &certs().expired, "127.0.0.1"},
      {"self-signed", &certs().self_signed, "api.vorn.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe::Options o;
    o.server.cert_file = c.cert->cert_file;
    o.server.key_file = c.cert->key_file;
    o.server_name = c.server_name;
    Pipe p(o);
    p.run_until([&] { return p.lost().has_value(); });
    auto lost = p.lost();
    ASSERT_TRUE(lost.has_value());
    const auto* e = lost->get_if<TransportError>();
    ASSERT_NE(e, nullptr) << lost->to_string();
    // Every certificate failure must surface as a crypto-range code from 0x100 to 0x1ff, with a
    // reason naming the certificate.
    EXPECT_GE(e->code.value(), 0x100u);
    EXPECT_LT(e->code.value(), 0x200u);
    EXPECT_NE(e->reason.find("invalid peer certificate"), std::string::npos) << e->reason;
    EXPECT_FALSE(p.connected());
  }
}

TEST(Interop, HostNameIsVerifiedAgainstDnsNames) {
  Pipe::Options o;
  o.server_name = "api.vorn.test";
  Pipe p(o);
  // The default certificate is accepted for this host name.
  ASSERT_TRUE(p.run_until([&] { return p.connected() && p.server->handshake_completed(); }));
  EXPECT_FALSE(p.lost().has_value());
}

TEST(Interop, ApplicationCloseFromTheServerIsReported) {
  Pipe p({});
  ASSERT_TRUE(p.run_until([&] { return p.connected() && p.server->handshake_completed(); }));
  p.server->close(7, "bye");
  p.run_until([&] { return p.lost().has_value(); });
  auto lost = p.lost();
  ASSERT_TRUE(lost.has_value());
  // The peer's application code 7 and its reason both appear in the close text.
  EXPECT_EQ(lost->to_string(), "closed by peer: bye (code 7)");
  EXPECT_TRUE(p.conn->state().is_draining());
  // Draining ends in Drained after three probe timeouts.
  p.run_until([&] { return p.conn->is_drained(); });
  EXPECT_TRUE(p.conn->is_drained());
}

TEST(Interop, LocalCloseReachesTheServer) {
  Pipe p({});
  ASSERT_TRUE(p.run_until([&] { return p.connected() && p.server->handshake_completed(); }));
  // Closing with code 3 must make the server enter draining once it reads the close.
  p.conn->close(p.now, VarInt::from_u32(3), Bytes::copy_from("done"));
  p.run_until([&] { return p.server->draining(); });
  EXPECT_TRUE(p.server->draining());
}

}  // namespace
}  // namespace ferrule::proto::test
